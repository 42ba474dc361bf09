"""VornClientCpp end to end against a fake actuator behind a fake gateway and alone on the
link: the bytes of every operation, the acknowledgement rule, configurations, the state
feed, samples and their futures, faults and text commands."""

import copy
import datetime
import gc
import queue
import re
import threading

import pytest

import _vorn_pybind as vorn
from conftest import HEARTBEAT, eventually, f32, in_time, quiet_reply
from fake_gateway import make_sample

MS = datetime.timedelta(milliseconds=1)
# The time-out a user gives an acknowledged command (the README's command_speed(..., 0.1)):
# an acknowledgement a test checks comes within it. When the machine held the fake device
# back past it, the test is skipped (conftest.held_back), never given a longer wait.
ACKNOWLEDGED = 100 * MS

# method, argument, packet id, value on the wire
SETPOINTS = [
    ("command_current", vorn.amperes(1.0), 241, 1.0),
    ("command_brake_current", vorn.amperes(2.0), 250, 2.0),
    ("command_speed", vorn.revolutions_per_minute(100.0), 232, 100.0),
    ("command_dutycycle", 0.1, 231, 0.1),
    ("command_position", vorn.degrees(90.0), 240, 90.0),
    ("set_torque", vorn.newton_meters(0.5), 242, 0.5),
]


def conf_mask(*kept):
    """The 17 mask bytes that leave out every member but `kept`."""
    bits = (1 << 129) - 1
    for index in kept:
        bits &= ~(1 << index)
    return bits.to_bytes(17, "little")


def record(cls, data):
    result = cls()
    result.deserialize(data)
    return result


@pytest.mark.parametrize("args, node", [
    ((), b"\xff"),
    ((None,), b"\xff"),
    ((44,), b","),
    ((None, 5), b"\x05"),
    (("hub", 5), b"\x05"),
    (("hub", "5"), b"5"),
    (("hub", b"\x05"), b"\x05"),
])
def test_construction_takes_the_node_id(args, node):
    hub = vorn.VornSerialHub()
    client = vorn.VornClientCpp(*[hub if a == "hub" else a for a in args])
    assert client.get_node_id() == node
    assert client.is_vorn_id_assigned() == (node != b"\xff")
    assert client.get_name() == "" and client.get_connected_version() == ""
    if "hub" in args:
        assert client.get_vorn_hub() is hub and hub.num_registered_clients() == 1
    client.set_node_id(255)
    assert client.get_node_id() == b"\xff"


@pytest.mark.parametrize("bad", [-1, 256, 258, 300, 2**40])
def test_node_ids_outside_a_byte_are_refused_everywhere(bad):
    """No id wraps around to another node: 258 would drive node 2, -1 would unassign."""
    hub = vorn.VornSerialHub()
    client = vorn.VornClientCpp(hub, 2)
    message = re.escape("node id must be in [0, 255], not %d" % bad)
    for call in (lambda: vorn.VornClientCpp(bad), lambda: vorn.VornClientCpp(hub, bad),
                 lambda: client.set_node_id(bad), lambda: hub.push_can_id(bad)):
        with pytest.raises(ValueError, match=message):
            call()
    # push_node_id refuses with the library's own error.
    with pytest.raises(RuntimeError) as caught:
        client.push_node_id(bad)
    assert str(caught.value).endswith("():\n node id must be in [0, 255]")
    assert client.get_node_id() == b"\x02" and hub.num_registered_clients() == 1


def test_client_basics_without_a_device():
    client = vorn.VornClientCpp()
    assert vorn.VornClientCpp.default_reply_timeout == 100 * MS
    assert vorn.VornClientCpp.get_client_version() == vorn.get_version()
    with pytest.raises(RuntimeError, match="ICMU encoder feature is not present in this build"):
        client.calibrate_icmu_encoder()
    with pytest.raises(TypeError):
        client.configure_state_feed(5.0)
    with pytest.raises(TypeError):
        client.command_current(1.0, 0.1)
    with pytest.raises(RuntimeError, match="bad version format:"):
        client.get_connected_app_info()  # nothing read before a connect


def test_connect_picks_a_free_scanned_node(fake_hub):
    clients = []

    def connect_two_clients(hub, device):
        # The first connects the hub as well.
        clients.clear()
        for _ in range(2):
            clients.append(vorn.VornClientCpp(hub))
            assert clients[-1].connect()
        return True

    with fake_hub(connect=connect_two_clients, nodes=[2, 3]) as (_, hub):
        first, second = clients
        assert first.get_node_id() == b"\x02" and first.get_connected_app_info().name() == "actuator_0"
        assert second.get_node_id() == b"\x03"
        third = vorn.VornClientCpp(hub)
        with pytest.raises(RuntimeError, match="no available vorn instance"):
            third.connect()
    with pytest.raises(RuntimeError, match="no vorn instance found"), \
            fake_hub(connect=lambda hub, device: vorn.VornClientCpp(hub, 5).connect(), nodes=[], name="ttyEMPTY"):
        pass


@pytest.mark.parametrize("direct", [False, True], ids=["gateway", "direct"])
def test_connect_asks_an_actuator_for_its_version_and_for_nothing_else_on_every_link(fake_hub, direct):
    """On a direct link too: the version the hub read as its link came up says nothing of
    an actuator reset or rebooted since."""
    clients = []

    def connect_client(hub, device):
        assert hub.connect()
        device.clear_requests()
        clients[:] = [vorn.VornClientCpp(hub, 1 if direct else 2)]
        return clients[0].connect()

    with fake_hub(connect=connect_client, nodes=[2], direct=direct) as (device, _):
        client = clients[0]
        # A request answered after the connect: whatever the connect sent, the device has
        # read it before this one.
        client.pull_vorn_version()
        version = bytes([230]) if direct else bytes([34, 2, 230])
        assert [r for r in device.requests() if r != HEARTBEAT] == [version, version]


def test_setpoints_and_their_acknowledgement(link):
    client, wrap = link.client, link.wrap
    expected = []
    for method, value, packet_id, wire in SETPOINTS:
        assert getattr(client, method)(value, 0.0)
        assert getattr(client, method)(value, ACKNOWLEDGED)
        expected += [wrap + bytes([packet_id]) + f32(wire), wrap + bytes([packet_id]) + f32(wire) + b"\x01"]
    assert client.release_motor(0.0) and client.release_motor(ACKNOWLEDGED)
    assert client.stop(ACKNOWLEDGED)
    expected += [wrap + bytes([233]), wrap + bytes([233, 1]), wrap + bytes([241]) + f32(0.0) + b"\x01"]
    assert link.sent() == expected
    assert eventually(lambda: len(link.device.setpoints(link.node)) == 2 * len(SETPOINTS) + 3)
    assert link.hub.has_heartbeat()  # started by the first command

    # Status 1 is a refusal; silence raises within a positive time-out, not a negative one.
    link.device.script(link.reply_key() or 241, [wrap + bytes([241, 1])])
    assert not client.command_current(vorn.amperes(1.0), ACKNOWLEDGED)
    link.device.silence(link.node, 241)
    with pytest.raises(vorn.TimeoutException):
        client.command_current(vorn.amperes(1.0), 0.05)
    assert not client.command_current(vorn.amperes(1.0), -0.05)


def test_values_that_are_no_finite_float_are_refused_before_anything_is_sent(link):
    """NaN, infinities and numbers beyond a 32-bit float would reach the actuator as its
    setpoint: refused, and not even the heartbeat starts."""
    units = {"command_current": vorn.amperes, "command_brake_current": vorn.amperes,
             "command_speed": vorn.revolutions_per_minute, "command_dutycycle": float,
             "command_position": vorn.degrees, "set_torque": vorn.newton_meters}
    for method, _, _, _ in SETPOINTS:
        for bad in (float("nan"), float("inf"), -float("inf"), 1e39):
            with pytest.raises(ValueError, match="must be a finite number"):
                getattr(link.client, method)(units[method](bad), 100 * MS)
    for bad in (float("nan"), 1e39):
        with pytest.raises(ValueError, match="must be a finite number"):
            link.client.push_max_current(vorn.amperes(bad))
        with pytest.raises(ValueError, match="must be a finite number"):
            link.client.push_position_zero(vorn.degrees(bad))
    assert link.device.requests() == []
    assert not link.hub.has_heartbeat()


def test_a_feed_rate_that_is_no_number_is_refused_before_anything_is_sent(link):
    for bad in (float("nan"), float("inf"), -float("inf")):
        with pytest.raises(ValueError, match=r"state feed rate must be a finite number .*, not -?(nan|inf)$"):
            link.client.configure_state_feed(vorn.hertz(bad))
    assert link.sent() == []


def test_a_sample_count_or_step_the_request_cannot_carry_is_refused_before_anything_is_sent(link):
    """The request carries the count in 16 signed bits and the step in 8: 40000 would ask for
    a capture with history and 257 for a step of 1. The ring holds 2000 samples."""
    client = link.client
    for num_samples, step, text in [(40000, 1, r"num_samples must be in \[1, 2000\], not 40000"),
                                    (10**6, 1, r"num_samples must be in \[1, 2000\], not 1000000"),
                                    (2001, 1, r"num_samples must be in \[1, 2000\], not 2001"),
                                    (0, 1, r"num_samples must be in \[1, 2000\], not 0"),
                                    (100, 257, r"step must be in \[0, 255\], not 257")]:
        for collect in (client.collect_samples, client.collect_samples_async):
            with pytest.raises(ValueError, match=text):
                collect(num_samples, step)
    assert link.sent() == []


# Gains, filter constants, speed limits and fault levels: a NaN in any of them turns a loop
# or a protection off at the actuator rather than failing a comparison.
NO_NUMBER_MEMBERS = ["speed_kp", "speed_ki", "speed_kd", "speed_kd_filter", "current_kp", "current_ki",
                     "e_speed_obs_ki", "d_gain_scale_max_mod", "speed_limit_start", "motor_speed_min",
                     "supply_voltage_max", "supply_voltage_min", "phase_current_fault"]


def test_a_configuration_member_that_is_no_finite_number_is_refused_before_anything_is_sent(link):
    client = link.client
    pulled = client.pull_configuration()
    link.sent()
    for member in NO_NUMBER_MEMBERS:
        for bad in (float("nan"), float("inf"), -float("inf")):
            conf = copy.deepcopy(pulled)
            conf[member] = type(conf[member])(bad)
            for store_it in (False, True):
                with pytest.raises(ValueError, match=rf"^push_configuration: configuration member {member} "
                                                     rf"must be a finite number, not -?(nan|inf)\b"):
                    client.push_configuration(conf, store_it)
    assert link.sent() == []


def test_a_time_out_of_centuries_waits_instead_of_expiring(link):
    link.device.silence(link.node, 232)
    outcome = []

    def command():
        try:
            link.client.command_speed(vorn.revolutions_per_minute(1.0), datetime.timedelta(days=90000))
        except RuntimeError as error:
            outcome.append(str(error))

    waiting = threading.Thread(target=command)
    waiting.start()
    waiting.join(0.3)
    assert waiting.is_alive() and outcome == []
    link.hub.disconnect(True)  # the only way it ends
    waiting.join(5.0)
    assert "connection was lost while waiting for SetSpeed" in outcome[0]


def test_release_does_not_start_the_heartbeat(gateway_link):
    assert gateway_link.client.release_motor(0.0)
    assert not gateway_link.hub.has_heartbeat()
    gateway_link.hub.set_auto_heartbeat(False)
    assert gateway_link.client.command_speed(vorn.revolutions_per_minute(10.0), 0.0)
    assert not gateway_link.hub.has_heartbeat()


def test_configuration_push_pull_and_persist(link, tmp_path):
    client, wrap, device = link.client, link.wrap, link.device
    pulled = client.pull_configuration()
    assert pulled == record(vorn.vorn_mc_conf_t, device.configuration(link.node))
    assert client.pull_configuration(True) == pulled
    assert link.sent() == [wrap + bytes([14, 0]), wrap + bytes([14, 1])]

    pulled.phase_current_max = vorn.amperes(7.5)
    assert client.push_configuration(pulled, False) is True
    assert device.configuration(link.node) == pulled.serialize()
    assert device.configuration(link.node, stored=True) != pulled.serialize()
    # The question waits 100 ms and says False quietly when no answer came.
    assert quiet_reply(device, 0.1, client.vorn_has_volatile_changes)
    assert client.persist_vorn_local_configuration()
    assert device.configuration(link.node, stored=True) == pulled.serialize()
    assert not quiet_reply(device, 0.1, client.vorn_has_volatile_changes)
    # A full push: 13, store flag, mask length 0, the 484 member bytes and one spare zero.
    full_push = bytes([13, 0, 0]) + pulled.serialize() + b"\0"
    assert len(full_push) == 488
    assert link.sent() == [wrap + full_push, wrap + bytes([244]), wrap + bytes([13, 1]), wrap + bytes([244])]

    # A file round trip.
    path = str(tmp_path / "arm.yaml")
    vorn.save_configuration_to_file(pulled, path)
    loaded = vorn.load_configuration_from_file(path)
    assert loaded == pulled
    loaded.speed_kp = 0.25
    client.push_configuration(loaded)
    assert link.sent() == [wrap + bytes([13, 1, 0]) + loaded.serialize() + b"\0"]
    assert client.pull_configuration(True) == loaded

    assert client.clear_configuration()
    assert link.sent()[-1] == wrap + bytes([245])


def test_a_full_push_never_moves_the_actuator_onto_a_taken_id(gateway_link):
    # The default record carries the gateway's own id.
    with pytest.raises(RuntimeError, match="id 1 is already assigned to the gateway"):
        gateway_link.client.push_configuration(vorn.vorn_mc_conf_t())
    moved = gateway_link.client.pull_configuration()
    moved.can_bus_id = b"\x03"
    with pytest.raises(RuntimeError, match="id 3 is already assigned"):
        gateway_link.client.push_configuration(moved)
    assert gateway_link.sent() == [bytes([34, 2, 14, 0])]


def test_single_parameters(link):
    client, wrap = link.client, link.wrap
    assert client.push_speed_pid(kp=0.05, ki=vorn.hertz(0.021), kd=vorn.seconds(0.0001))
    assert client.pull_speed_pid() == (pytest.approx(0.05), vorn.hertz(0.021), vorn.seconds(0.0001))
    assert client.push_position_pid(0.5, vorn.hertz(2.0), vorn.seconds(0.01))
    assert client.pull_position_pid() == (0.5, vorn.hertz(2.0), vorn.seconds(0.01))
    assert client.push_max_current(vorn.amperes(3.0))
    assert client.pull_max_current() == vorn.amperes(3.0)
    assert client.push_multi_turn_position(True)
    assert client.reset_position_zero()
    assert client.push_position_zero(vorn.degrees(10.0), store_to_flash=True)
    assert client.push_name("arm-1")
    assert client.pull_name() == "arm-1" and client.get_name() == "arm-1"
    assert client.pull_vorn_version() == client.get_connected_version()
    assert link.sent() == [
        wrap + bytes([13, 0, 17]) + conf_mask(76, 77, 78) + f32(0.05) + f32(0.021) + f32(0.0001),
        wrap + bytes([14, 0, 17]) + conf_mask(76, 77, 78),
        wrap + bytes([13, 0, 17]) + conf_mask(82, 83, 84) + f32(0.5) + f32(2.0) + f32(0.01),
        wrap + bytes([14, 0, 17]) + conf_mask(82, 83, 84),
        wrap + bytes([13, 0, 17]) + bytes.fromhex("ef" + "ff" * 15 + "01") + f32(3.0),
        wrap + bytes([14, 0, 17]) + conf_mask(4),
        wrap + bytes([253, 0, 111, 1]),
        wrap + bytes([251, 0]),
        wrap + bytes([251, 1]) + f32(10.0),
        wrap + bytes([253, 1, 112]) + b"arm-1" + bytes(27),
        wrap + bytes([252, 0, 112]),
        wrap + bytes([230]),
    ]


def test_moving_the_actuator_to_another_id(gateway_link):
    client = gateway_link.client
    for bad in (-1, 256):
        with pytest.raises(RuntimeError, match=re.escape("node id must be in [0, 255]")):
            client.push_node_id(bad)
    assert gateway_link.sent() == []
    assert client.push_node_id(7)
    assert client.get_node_id() == b"\x07"
    assert client.command_current(vorn.amperes(1.0), ACKNOWLEDGED)
    assert gateway_link.sent() == [bytes([34, 2, 0, 2, 7]), bytes([34, 7, 241]) + f32(1.0) + b"\x01"]


def test_state_feed_and_pulled_state(link):
    client, wrap = link.client, link.wrap
    view = client.pull_state()
    populated = ["board_temp", "input_current", "dutycycle", "speed", "input_voltage", "fault", "position",
                 "input_power", "timestamp"]
    assert type(view).__name__ == "feed_state_t_fview" and len(view) == 9
    assert [name for name in populated if hasattr(view, name)] == populated
    assert not hasattr(view, "mcu_temp")
    assert view.input_voltage == vorn.volts(24.0) and view["speed"] == vorn.revolutions_per_minute(12.0)

    assert not client.is_state_feed_active()
    assert client.configure_state_feed(vorn.hertz(50.0))
    assert eventually(client.is_state_feed_active)
    assert client.get_latest_state().input_voltage == vorn.volts(24.0)
    assert client.get_state_feed_freq() == vorn.hertz(50.0)
    assert client.stop_state_feed()
    assert link.device.actuator(link.node)["feed_rate"] == 0.0
    assert client.get_state_feed_freq() == vorn.hertz(50.0)
    assert link.sent() == [wrap + bytes([235]), wrap + bytes([243]) + f32(50.0), wrap + bytes([243]) + f32(0.0)]


def test_a_collection_after_an_abandoned_one_first_stops_the_earlier_capture(link):
    """Samples carry no mark of their collection. A collection that ended before its samples
    came leaves the next one to stop the actuator's capture (mode Off, NoSend) before its own
    request; after a collection that got all its samples, the next request goes out alone."""
    client, wrap = link.client, link.wrap
    link.device.silence(link.node, 19)
    abandoned = client.collect_samples_async(50, 1)
    assert eventually(lambda: wrap + bytes([19, 1, 50, 0, 1, 1]) in link.device.requests(), 30)
    del abandoned  # ends its wait
    gc.collect()
    link.device.silence(link.node, 19, False)
    assert len(client.collect_samples(5)) == 5
    assert len(client.collect_samples(3)) == 3
    assert link.sent() == [wrap + bytes([19, 1, 50, 0, 1, 1]), wrap + bytes([19, 0, 0, 0, 0, 0]),
                           wrap + bytes([19, 1, 5, 0, 1, 1]), wrap + bytes([19, 1, 3, 0, 1, 1])]


def test_samples_and_their_futures(link):
    client, wrap = link.client, link.wrap
    samples = client.collect_samples(5)
    assert [s.phase_current_U for s in samples] == [vorn.amperes(i) for i in range(5)]
    assert samples[3].serialize() == make_sample(3)
    spec = vorn.mc_sample_spec_t()
    spec.mode = vorn.SamplingMode.Immediate
    spec.num_samples = 3
    assert len(client.collect_samples(spec)) == 3
    assert link.sent() == [wrap + bytes([19, 1, 5, 0, 1, 1]), wrap + bytes([19, 1, 3, 0, 0, 1])]

    future = client.collect_samples_async(4, 0)
    assert type(future).__name__ == "std::future<std::vector<vorn::mc_sample_t, std::allocator<vorn::mc_sample_t> > >"
    assert [s.motor_current for s in future.get()] == [vorn.amperes(-i) for i in range(4)]
    with pytest.raises(RuntimeError, match="^std::future_error: No associated state$"):
        future.get()

    state = client.pull_state_async()
    assert type(state).__name__ == "std::future<reflexio::reflexio_fat_view<vorn::feed_state_t> >"
    assert state.get().input_voltage == vorn.volts(24.0)
    link.device.silence(link.node, 235)
    state = client.pull_state_async()
    with pytest.raises(vorn.TimeoutException):
        state.get()
    with pytest.raises(RuntimeError, match="^std::future_error: No associated state$"):
        state.get()


def test_sample_ring_class():
    ring_class = getattr(vorn, "circular_vector_t<vorn::mc_sample_t>")
    ring = ring_class()
    assert len(ring) == 0 and str(ring) == "[]" and ring == ring_class() and ring != 5
    for index in (0, -1):
        with pytest.raises(IndexError):
            ring[index]
    with pytest.raises(IndexError):
        ring[0] = vorn.mc_sample_t()


def test_fault_reports_reach_the_callback(gateway_link):
    client, device = gateway_link.client, gateway_link.device
    faults = queue.Queue()
    client.set_on_fault_callback(faults.put)
    device.report_fault(2, 4)
    assert faults.get(timeout=2) == vorn.FaultType.OverCurrent
    assert client.get_current_fault() == vorn.FaultType.OverCurrent and client.is_in_fault_state()
    assert client.get_latest_fault() == vorn.FaultType.OverCurrent
    client.reset_fault_history()
    assert client.get_latest_fault() == vorn.FaultType.NoFault
    assert client.get_current_fault() == vorn.FaultType.OverCurrent

    # Every fed state carries the fault too, NoFault included.
    device.call("set_state", 2, vorn.feed_state_t().serialize().hex())
    assert in_time(device, client.configure_state_feed, vorn.hertz(50.0))
    assert faults.get(timeout=2) == vorn.FaultType.NoFault
    assert in_time(device, client.stop_state_feed)

    client.set_on_fault_callback(None)
    with pytest.raises(TypeError):
        client.set_on_fault_callback(5)


def test_a_failing_callback_is_reported_and_the_link_goes_on(gateway_link, monkeypatch):
    reported = queue.Queue()
    monkeypatch.setattr("sys.unraisablehook", reported.put)

    def callback(fault):
        raise ValueError("callback failed on " + str(fault))

    gateway_link.client.set_on_fault_callback(callback)
    gateway_link.device.report_fault(2, 1)
    report = reported.get(timeout=2)
    assert isinstance(report.exc_value, ValueError) and report.object is callback
    assert gateway_link.client.pull_state().input_voltage == vorn.volts(24.0)


def test_device_text_that_is_not_utf8_reaches_python_with_replacement_characters(link):
    client, key, wrap = link.client, link.reply_key(), link.wrap
    version = client.get_connected_version().encode()
    mangled = version.replace(b"actuator_0", b"actuator\xe9").replace(b"direct", b"direct\xe9")
    assert mangled != version
    expected = mangled.decode(errors="replace")
    # Read by the pull and by the client's connect; on a direct link by the hub's own
    # version check too.
    link.device.script(key or 230, [wrap + bytes([230]) + mangled] * (2 if wrap else 3))
    assert client.pull_vorn_version() == expected
    client.disconnect(False)
    assert client.connect()                                      # reads the version again
    assert client.get_connected_version() == expected
    assert client.get_connected_app_info().name().endswith("\ufffd")

    assert client.push_name(b"arm\xe9")                          # bytes go out as they are
    assert client.pull_name() == "arm\ufffd" and client.get_name() == "arm\ufffd"
    link.device.script(key or 21, [wrap + bytes([21]) + b"caf\xe9\n"])
    assert client.send_ascii_command("status", 0.3) == ["caf\ufffd\n"]


def test_text_commands_to_the_actuator(link):
    link.device.set_actuator_text_reply(link.node, "status", ["a", "b"])
    assert link.client.send_ascii_command("echo hi") == ["hi"]
    assert link.client.send_ascii_command("status", 0.5) == ["a", "b"]
    assert link.client.send_ascii_command("nope", 0.5) == ["nope: invalid command.\nType help for a command list\n"]
    assert link.sent() == [link.wrap + bytes([21]) + b"echo hi\0", link.wrap + bytes([21]) + b"status\0",
                           link.wrap + bytes([21]) + b"nope\0"]
    assert link.client.run_encoder_offset_detection(0.0)
