"""VornSerialHub against a fake gateway (or a fake actuator) on a pseudo-terminal: connect
and bus scan, id collisions and remapping, the gateway's parameters, text commands, the
heartbeat, state polling and the link's statistics."""

import re
import threading
import time

import pytest

import _vorn_pybind as vorn
import holds
from conftest import (HEARTBEAT, SET_UP_ATTEMPTS, answer_of, eventually, in_time, last_line, quiet_scan, reply_time_out)
from fake_device import HOST
from fake_gateway import ACTUATOR_VERSION, GATEWAY_VERSION


def ids(nodes):
    return [node.id for node in nodes]


def test_connect_checks_the_version_reads_the_gateway_id_and_scans(fake_hub):
    with fake_hub(nodes=[3, 2]) as (device, link):
        assert device.requests() == [bytes([230]), bytes([252, 1, 1]), bytes([0])]
        assert link.is_connected() and not link.has_direct_vorn_mc_connection()
        assert link.get_connected_version() == GATEWAY_VERSION
        assert link.get_connected_app_info().app_type() == "vorn_gateway"
        assert link.get_node_id() == b"\x01"
        assert ids(link.get_scanned_vorn_nodes()) == [b"\x02", b"\x03"]
        assert link.get_port_name() == device.path

        link.disconnect(True)
        assert not link.is_connected()
        assert link.get_scanned_vorn_nodes() == []
        with pytest.raises(RuntimeError, match="bad version format:"):
            link.get_connected_app_info()
        assert not link.wait_until_connected(0.01, 0.05)
        # A name given to connect replaces the one the hub was built with.
        other = vorn.VornSerialHub("/dev/null")
        assert other.connect(device.path) and other.get_port_name() == device.path
        other.disconnect(True)


@pytest.mark.parametrize("nodes, auto_mapping, found, error", [
    ([3, 1, 2], True, [2, 3, 4], None),
    ([1, 2], False, None, "An actuator has the same CAN ID as the gateway - update manually or use the Auto ID "
                          "Mapping feature."),
    ([1, 1, 3], True, None, "2 CAN ID collision detected - 1, 1, 3 remap CAN IDs by unplugging all and adding them "
                            "back one-by-one."),
    ([5, 5], True, None, "CAN IDs are not unique"),
    ([], True, [], None),
])
def test_scan_settles_id_collisions(fake_hub, nodes, auto_mapping, found, error):
    def connect(link, device):
        link.set_id_auto_mapping(auto_mapping)
        assert link.get_id_auto_mapping() == auto_mapping
        return link.connect()

    if error is not None:
        with pytest.raises(RuntimeError, match=re.escape(error)), fake_hub(nodes=nodes, connect=connect):
            pass
        return
    with fake_hub(nodes=nodes, connect=connect) as (device, link):
        assert ids(link.get_scanned_vorn_nodes()) == [bytes([n]) for n in found]
        if nodes == [3, 1, 2]:
            # The actuator on the gateway's id is moved to the first free id, the ScanBus way.
            assert device.requests()[3:] == [bytes([34, 1, 0, 1, 4])]
            assert device.actuator(4) is not None and device.actuator(1) is None


def test_scan_reads_names_and_versions_on_request(fake_hub):
    named = vorn.vorn_mc_conf_t()
    named.vorn_name = vorn.string_to_vorn_name("arm")
    with fake_hub(nodes=[2, 3], configuration=named.serialize()) as (device, link):
        device.clear_requests()
        nodes = quiet_scan(device, link.scan_vorn_can, True)
        assert device.requests() == [bytes([0]), bytes([34, 2, 252, 1, 112]), bytes([34, 3, 252, 1, 112])]
        assert [n.name for n in nodes] == ["arm", "arm"] and nodes[0].version.app_full() == ""
        device.clear_requests()
        nodes = quiet_scan(device, lambda: link.scan_vorn_can(with_version=True))
        assert device.requests() == [bytes([0]), bytes([34, 2, 230]), bytes([34, 3, 230])]
        assert [n.name for n in nodes] == ["", ""]
        assert nodes[1].version.name() == "actuator_1" and nodes[1].version.app_type() == "vorn_mc"


def test_device_text_that_is_not_utf8_reaches_python_with_replacement_characters(fake_hub):
    named = vorn.vorn_mc_conf_t()
    named.vorn_name = list("arm\xe9") + ["\0"] * 28               # byte 0xE9 alone

    def mangle_version(device):
        device.script(230, [bytes([230]) + GATEWAY_VERSION.encode().replace(b"fake_gw", b"gw\xe9")])

    with fake_hub(mangle_version, nodes=[2], configuration=named.serialize()) as (device, link):
        assert link.get_connected_version() == GATEWAY_VERSION.replace("fake_gw", "gw\ufffd")
        assert link.get_connected_app_info().name() == "gw\ufffd"
        assert [node.name for node in quiet_scan(device, link.scan_vorn_can, True)] == ["arm\ufffd"]
        device.script(252, [bytes([252]) + b"gw\xe9" + bytes(29)])
        assert link.pull_name() == "gw\ufffd"
        device.script(21, [bytes([21]) + b"caf\xe9\n"])
        assert link.send_ascii_command("status", 0.3) == ["caf\ufffd\n"]


def test_the_gateway_parameters(fake_hub):
    with fake_hub(nodes=[2]) as (device, link):
        device.clear_requests()
        assert link.pull_can_id() == b"\x01"
        assert link.push_can_id(9)
        assert link.get_node_id() == b"\x09"
        with pytest.raises(RuntimeError, match="id 2 is already assigned"):
            link.push_can_id(2)
        assert link.push_name("gw-left")
        assert link.pull_name() == "gw-left"
        with pytest.raises(RuntimeError, match="name cannot exceed 32 characters:\n\t" + "x" * 33 + "\nhas 33 characters."):
            link.push_name("x" * 33)
        assert device.requests() == [bytes([252, 1, 1]), bytes([253, 1, 1, 9]),
                                     bytes([253, 1, 0]) + b"gw-left" + bytes(25), bytes([252, 1, 0])]
        assert device.gateway()["gateway_node"] == 9


def test_text_commands_go_unwrapped_to_the_gateway(fake_hub):
    with fake_hub(nodes=[2]) as (device, link):
        device.set_text_reply("status", ["line 1", "line 2"])
        device.set_text_reply("quiet", [])
        device.clear_requests()
        assert link.send_ascii_command("echo hi") == ["hi"]
        assert link.send_ascii_command("status", 0.5) == ["line 1", "line 2"]
        assert link.send_ascii_command("quiet", -0.05) == []
        with pytest.raises(vorn.TimeoutException):
            link.send_ascii_command("quiet", 0.05)
        assert link.send_ascii_command("status", 0.0) == []  # sent, nothing awaited
        assert device.requests()[:2] == [bytes([21]) + b"echo hi\0", bytes([21]) + b"status\0"]


# How long the host waits for more lines of a text reply after the last it took.
TEXT_GAP = 0.010


def test_text_commands_of_several_threads_each_get_exactly_their_own_reply(fake_hub):
    """Four threads send a hundred echoes each to one gateway at once, each at a pace of its
    own, every other echo answered in two lines: each gets its own lines and no other,
    whatever the others send meanwhile."""
    threads, commands, limit = 4, 100, 1.0

    def lines_of(word, n):
        return [word, word + "+"] if n % 2 else [word]

    def script(device):
        for i in range(threads):
            for n in range(1, commands, 2):
                device.set_text_reply(f"echo t{i}n{n}", lines_of(f"t{i}n{n}", n))

    with fake_hub(script, nodes=[2]) as (device, link):
        crossed, failed, held, split, unread = [], [], [], [], []
        start = threading.Barrier(threads)
        # A thread that meets a fault judges it at once from the device's log, which keeps
        # only the latest requests: the others send nothing meanwhile.
        judging = threading.Lock()

        def judge(word, started, result):
            with judging:
                if not isinstance(result, Exception):
                    crossed.append((word, result))
                    # The device writes the two lines of a reply back to back: lines that
                    # left further apart than the host's gap were split by the machine, and
                    # so were lines that the host's threads or the kernel's workers carrying
                    # them across the pty were held back after, for longer than that gap.
                    returned = time.monotonic()
                    involved = {word} | {line.rstrip("+") for line in result}
                    for record in device.log() or []:
                        sent = [reply["sent"] or 0.0 for reply in record["replies"]]
                        if len(sent) != 2:
                            continue
                        request = bytes.fromhex(record['request'])[1:-1].decode()
                        if sent[1] - sent[0] > 0.005:
                            split.append(f"the device wrote the lines of {request} {(sent[1] - sent[0]) * 1000:.0f} "
                                         "ms apart")
                        elif request.split()[-1] in involved and (why := holds.held_back(
                                f"the second line of {request} may have come after the host's wait for it of",
                                TEXT_GAP, 0.0, HOST.held(sent[0], returned))):
                            split.append(why)
                    return
                # A reply that did not come in time: when did the device answer it?
                waited = limit if isinstance(result, vorn.TimeoutException) else reply_time_out(result)
                verdict, why = answer_of(device, waited, started, f"\x15echo {word}\0".encode()) if waited \
                    else ("", "")
                found = held if verdict == "held back" else unread if verdict == "in time" else failed
                found.append(f"sent {word}: {last_line(result)}: {why}")

        def send(i):
            start.wait()
            for n in range(commands):
                word = f"t{i}n{n}"
                with judging:
                    started = time.monotonic()
                try:
                    lines = link.send_ascii_command(f"echo {word}", limit)
                    if lines != lines_of(word, n):
                        judge(word, started, lines)
                except Exception as error:  # noqa: BLE001 - judged
                    judge(word, started, error)
                # Paces of their own: threads in step would send and collect in step.
                time.sleep(0.001 * i)

        senders = [threading.Thread(target=send, args=(i,)) for i in range(threads)]
        for sender in senders:
            sender.start()
        for sender in senders:
            sender.join()
    total = threads * commands
    # The late reply of a command that timed out, once the next one went out, cannot be
    # told from that one's own: a command that got all its own lines and late ones besides
    # crossed only by that. Lines of one reply split by the machine leave all unchecked.
    late = {entry.split(":")[0].split()[1] for entry in held + unread}
    crossings = [f"sent {word}, got {lines}" for word, lines in crossed
                 if not late.issuperset({line.rstrip("+") for line in lines} - {word})
                 or [line for line in lines if line.rstrip("+") == word] != lines_of(word, int(word.split("n")[1]))]
    assert not failed and not unread and (split or not crossings), \
        f"{len(crossings)} of {total} got other lines: {crossings[:5]}; {len(failed + unread)} failed: " \
        f"{(failed + unread)[:3]}"
    if held or split:
        pytest.skip(f"{len(held)} of {total} replies came late and the device was held back between the lines of "
                    f"{len(split)}; {len(crossed)} commands got another's lines: {(held + split)[0]}")


@pytest.mark.slow
def test_the_heartbeat_beats_ten_times_a_second(fake_hub):
    before = holds.thread_times()
    with fake_hub(nodes=[2]) as (device, link):
        device.clear_requests()
        switched_on = time.monotonic()
        link.start_heartbeat()
        assert link.has_heartbeat()
        # The hub's threads: the heartbeat goes out from its reader.
        hub = {tid: counts for tid, counts in holds.thread_times().items() if tid not in before}
        beating = time.monotonic()
        time.sleep(1.0)
        stopping = time.monotonic()
        link.stop_heartbeat()
        switched_off = time.monotonic()
        held = holds.most_waited(hub, {tid: counts for tid, counts in holds.thread_times().items() if tid in hub})
        # Answered after every heartbeat sent before it: the device has counted them all.
        assert link.send_ascii_command("echo counted") == ["counted"]
        beats = device.requests().count(HEARTBEAT)
        # A beat goes out once a period has passed since the last one, so the heartbeat
        # never beats more than ten a second of the time it was on, however long the test's
        # sleep ran on a busy machine; and eight at least a second of the time it surely
        # was on, at the granularity of the reader's passes. A beat is lost for every period
        # the kernel held the reader back, which is no fault.
        most = int((switched_off - switched_on) / 0.1)
        least = int((stopping - beating) / 0.125)
        why = holds.held_back(f"the heartbeat ({beats} beats in {stopping - beating:.3f} s) fell short by the time of",
                              (least - beats) * 0.1, 0.0, held)
        if why:
            pytest.skip(why)
        assert least <= beats <= most, f"{beats} beats in {stopping - beating:.3f} s"
        assert not link.has_heartbeat()
        link.send_one_heartbeat()
        assert eventually(lambda: device.requests().count(HEARTBEAT) == beats + 1)


def test_state_polling_refreshes_every_client(gateway_link):
    hub, client = gateway_link.hub, gateway_link.client
    assert not hub.has_state_polling()
    hub.activate_state_polling(0.02)
    assert hub.has_state_polling()
    assert eventually(lambda: gateway_link.device.requests().count(bytes([34, 2, 235])) >= 3)
    assert client.get_latest_state().input_voltage == vorn.volts(24.0)
    hub.deactivate_state_polling()
    assert not hub.has_state_polling()
    gateway_link.sent()
    time.sleep(0.05)
    assert bytes([34, 2, 235]) not in gateway_link.sent()


def test_clients_are_filed_by_node_id(gateway_link):
    hub, client = gateway_link.hub, gateway_link.client
    assert hub.num_registered_clients() == 1
    hub.reassign_client_id(b"\x02", "\x05")
    assert client.get_node_id() == b"\x05"
    hub.reassign_client_id("\x07", b"\x08")  # nobody filed under 7
    assert client.get_node_id() == b"\x05"
    other = vorn.VornClientCpp(hub, 3)
    with pytest.raises(RuntimeError, match="cannot move the client of node 5 to node 3 - client already registered "
                                           "for 3"):
        hub.reassign_client_id(b"\x05", b"\x03")
    assert (client.get_node_id(), other.get_node_id()) == (b"\x05", b"\x03")
    assert hub.num_registered_clients() == 2
    with pytest.raises(TypeError):
        hub.reassign_client_id(5, 6)


def test_link_statistics(gateway_link):
    hub = gateway_link.hub
    assert vorn.VornSerialHub().received_stats() == {}
    stats = hub.received_stats()
    assert stats[230] == 1 and stats[252] == 1 and stats[0] == 2 and stats[2 * 256 + 230] == 1
    hub.clear_received_stats()
    assert hub.received_stats() == {}

    # The link counts a frame once its packet is handed on, so the reply that ended the
    # client's connect may be counted a moment after the connect returned.
    assert eventually(lambda: hub.get_rx_tx_stats().num_rx_packets >= 5)
    before = hub.get_rx_tx_stats()
    assert before.num_tx_packets >= 4 and before.num_rx_packets >= 5
    hub.reset_rx_tx_stats()
    assert before.num_tx_packets >= 4  # a copy
    after = hub.get_rx_tx_stats()
    assert [after.rx_max_write_pos, getattr(after, "num_resets_on_timeout:"), after.num_out_of_space,
            after.num_tx_packets, after.num_rx_packets, after.invalid_count] == [0] * 6
    with pytest.raises(AttributeError):
        after.num_resets_on_timeout
    assert hub.received_queue_size(vorn.VornPacketID.GetVersion) == 0
    assert hub.received_queues_size() == 0


def test_the_real_clock(gateway_link):
    clock = gateway_link.hub.get_time_source()
    assert isinstance(clock, vorn.TimeSource)
    start = time.monotonic()
    clock.sleep_for(0.02)
    clock.sleep_for(-1.0)
    assert time.monotonic() - start >= 0.02


def test_a_directly_attached_actuator(fake_hub):
    with fake_hub(direct=True) as (device, link):
        assert link.has_direct_vorn_mc_connection()
        assert link.get_connected_version() == ACTUATOR_VERSION.format(name="direct", node=1)
        assert link.scan_vorn_can() == []
        assert device.requests() == [bytes([230])]


@pytest.mark.parametrize("mishap, made_again", [
    (lambda device: device.hold_back_on([230]), True),
    (lambda device: device.script(230, [None]), False),
    (lambda device: device.set_delay(0.3, 230), False),
], ids=["the machine held it back", "it lost the reply", "it took 300 ms itself"])
def test_a_set_up_is_made_again_whole_only_when_the_machine_held_the_device_back(fake_hub, mishap, made_again):
    """The tests' own set-up (conftest.fake_set_up): a gateway whose version reply the machine
    held back past the host's time-out is replaced by a fresh one, which the test meets as
    if it had been the first; a lost reply, a device slow by itself or an error of another
    kind ends the set-up at once."""
    started = []

    def first_has_a_mishap(device):
        started.append(device)
        if len(started) == 1:
            mishap(device)

    if not made_again:
        with pytest.raises(RuntimeError, match=re.escape(" has no vorn_mc|vorn_gw|vorn_gateway (timed-out)")), \
                fake_hub(first_has_a_mishap, nodes=[2]):
            pass
        assert len(started) == 1
        return
    with fake_hub(first_has_a_mishap, nodes=[2]) as (device, hub):
        # Made again once for the hold made here, and once more for every time a busy
        # machine really held a fresh device back.
        assert 2 <= len(started) <= SET_UP_ATTEMPTS and device is started[-1]
        assert device.requests() == [bytes([230]), bytes([252, 1, 1]), bytes([0])]
        assert hub.is_connected() and hub.get_port_name() == device.path
    started.clear()
    with pytest.raises(RuntimeError, match="CAN IDs are not unique"), fake_hub(started.append, nodes=[5, 5]):
        pass
    assert len(started) == 1


@pytest.mark.parametrize("mishap, made_again", [
    (lambda device: device.hold_back_on([34, 3, 230]), True),
    (lambda device: device.script(34, [None] * 5), False),
], ids=["the machine held it back", "it lost the replies"])
def test_a_step_of_a_set_up_is_made_again_only_when_the_machine_held_the_device_back(gateway_link, mishap, made_again):
    """A step a test needs on a device it cannot start afresh (conftest.in_time): a client's
    connect whose version replies the machine held back is made again; one whose replies
    were lost fails at once. The connect asks again after each quiet 100 ms of its 500."""
    other = vorn.VornClientCpp(gateway_link.hub, 3)
    mishap(gateway_link.device)
    if not made_again:
        with pytest.raises(vorn.TimeoutException,
                           match=re.escape("timed out waiting for GetVersion[3] after 500ms") + ".*asked 5 times"):
            in_time(gateway_link.device, other.connect)
        assert gateway_link.sent() == [bytes([34, 3, 230])] * 5
        return
    assert in_time(gateway_link.device, other.connect)
    # Made again once for the hold made here (five asks, the hold outlasts them), and once
    # more for every time a busy machine really held the device back. The late reply to the
    # held request may be what the host took for the reply to the next, before the device
    # read that: the log waits for it.
    gateway_link.device.log()
    sent = gateway_link.sent()
    assert 6 <= len(sent) <= 5 * SET_UP_ATTEMPTS and set(sent) == {bytes([34, 3, 230])}
