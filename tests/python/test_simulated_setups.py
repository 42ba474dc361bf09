"""Hubs and clients on mock ports, end to end: the host client talks to the simulated
gateway and actuators through the same packets and framing as to real ones, over each
link (USB, UART, CAN behind the gateway). Faults raised in a simulation reach the client's
callback; a link pulled during a call ends it, and plugged back lets the hub reconnect; an
unpaced set-up held up by a paused device says which, a paced one holds up only the requests
that need it. The interpreter's exit waits on none of it."""

import json
import os
import signal
import threading
import time
from datetime import timedelta

import pytest

import _vorn_pybind as vorn
import holds
from conftest import in_real_time, last_line, run_guarded, run_to_exit

USB, UART, CAN = vorn.ConnectionType.USB, vorn.ConnectionType.UART, vorn.ConnectionType.CAN
ACK = timedelta(milliseconds=100)


@pytest.fixture
def made():
    """Hubs to disconnect and the registry to clear after the test."""
    hubs = []
    yield hubs
    for hub in hubs:
        hub.disconnect(True)
    vorn.clear_mock_devices()


def connect(made, spec, link=USB):
    # Paced to real time: without pacing a simulation runs ahead of the host, whose
    # time-outs then count simulated time that may pass while the host waits for a core.
    handle = vorn.register_mock_device(spec, track_real_time=True, connection_type=link)
    hub = vorn.VornSerialHub(handle.port_name)
    made.append(hub)
    assert hub.connect()
    return handle.sim_instance, hub


def client_of(hub, node=None):
    client = vorn.VornClientCpp(hub) if node is None else vorn.VornClientCpp(hub, node)
    assert client.connect()
    return client


def unpaced_gateway_and_arm(made, port):
    """A gateway and its actuator a1 (node 2), run as fast as they compute, with a
    connected hub and the actuator's client."""
    handle = vorn.register_mock_device(f"{port}=VORN_GW:gw+VORN_K_520:a1", track_real_time=False)
    hub = vorn.VornSerialHub(handle.port_name)
    made.append(hub)
    assert hub.connect()
    return handle.sim_instance, hub, client_of(hub, 2)


def wait_for(condition, seconds=5.0):
    end = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > end:
            return False
        time.sleep(0.01)
    return True


@pytest.mark.slow
@pytest.mark.parametrize("link", ["USB", "UART", "CAN"])
def test_configure_and_command_an_actuator_over_each_link(made, link):
    if link == "CAN":
        gateway, hub = connect(made, "COM_GW=VORN_GW:gw+VORN_K_520:a1")
        assert hub.get_connected_app_info().app_type() == "vorn_gateway"
        nodes = hub.scan_vorn_can(with_name=True)
        assert [(node.id, node.name) for node in nodes] == [(b"\x02", "a1")]
        arm = client_of(hub, nodes[0].id)
        actuator = gateway.mock_mc_sims[0]
    else:
        actuator, hub = connect(made, "COM_A=VORN_K_520:a1", getattr(vorn.ConnectionType, link))
        assert hub.has_direct_vorn_mc_connection()
        arm = client_of(hub)
    conf = arm.pull_configuration()
    conf.speed_ki = vorn.hertz(1)
    conf.speed_pid_max_accel = vorn.rpms_per_second(2000)
    arm.push_configuration(conf, store_it=False)
    assert arm.pull_configuration() == conf
    assert arm.pull_configuration(True) != conf, "not stored"

    assert arm.configure_state_feed(vorn.hertz(100))
    assert arm.command_speed(vorn.revolutions_per_minute(200), ACK)
    # In the actuator's time: on a busy machine the set-up falls behind the wall clock.
    actuator.sleep_for(0.6)
    assert float(arm.get_latest_state().speed) == pytest.approx(200, abs=10)
    samples = arm.collect_samples(100, 1)
    assert len(samples) == 100 and float(samples[0].motor_control_freq) == 30000

    assert arm.command_position(vorn.degrees(90), ACK)
    actuator.sleep_for(1.2)
    state = arm.pull_state()
    assert float(state.position) == pytest.approx(90, abs=5)
    assert state.fault == vorn.FaultType.NoFault and not arm.is_in_fault_state()


SAMPLES_OF_NODE_2 = 2 * 256 + int(vorn.VornPacketID.CollectSamples)


def samples_came(hub):
    return hub.received_stats().get(SAMPLES_OF_NODE_2, 0)


def abandon_a_collection(way, hub, arm):
    """Starts a collection of 2000 samples, one every 20 interrupts (about as fast as the
    gateway passes them on, so some are always on their way), and abandons it once its
    samples come."""
    hub.clear_received_stats()
    if way == "Ctrl-C":
        def interrupt():
            wait_for(lambda: samples_came(hub), 30)
            os.kill(os.getpid(), signal.SIGINT)

        interrupter = threading.Thread(target=interrupt)
        interrupter.start()
        try:
            with pytest.raises(KeyboardInterrupt):
                arm.collect_samples(2000, 20)
        finally:
            interrupter.join()
        return
    future = arm.collect_samples_async(2000, 20)
    assert wait_for(lambda: samples_came(hub), 30)
    if way == "dropped future":
        del future  # ends its wait
        return
    hub.disconnect(True)
    with pytest.raises(RuntimeError, match="connection was lost"):
        future.get()
    assert hub.connect()


@pytest.mark.parametrize("way", ["dropped future", "disconnect", "Ctrl-C"])
def test_a_collection_after_an_abandoned_one_brings_exactly_its_own_samples(made, way):
    """The abandoned collection's samples still stream when the next one starts, and carry no
    mark of it. The next collection returns exactly its own: none of them comes after it
    returned, as one would that an earlier sample had taken the place of."""
    gateway, hub = connect(made, "COM_AGAIN=VORN_GW:gw+VORN_K_520:a1")
    arm = client_of(hub, 2)
    for attempt in range(4):
        abandon_a_collection(way, hub, arm)
        samples = arm.collect_samples(100, 1)
        hub.clear_received_stats()
        gateway.mock_mc_sims[0].sleep_for(0.2)
        assert (len(samples), samples_came(hub)) == (100, 0), attempt


@pytest.mark.parametrize("way", ["dropped future", "disconnect"])
def test_a_collection_after_an_abandoned_one_waits_for_one_quiet_stretch(made, way):
    """It lets the abandoned collection's samples pass until none has come for 100 ms of the
    actuator's time, counted from the last one: not in stretches of 100 ms, where a sample
    early in the first would cost a second one. Measured in the actuator's time, which a
    stretch of quiet always takes in full: with two, no collection can take less than 0.2 s.
    On a busy machine the host may be held back in any one attempt (the set-up runs on
    meanwhile), so the attempts go on until one shows the single stretch."""
    gateway, hub = connect(made, "COM_QUIET=VORN_GW:gw+VORN_K_520:a1")
    arm = client_of(hub, 2)
    actuator = gateway.mock_mc_sims[0]
    took = []
    while len(took) < 20 and (not took or took[-1] >= 0.16):
        abandon_a_collection(way, hub, arm)
        start = actuator.simulated_time()
        assert len(arm.collect_samples(1, 0)) == 1
        took.append((actuator.simulated_time() - start).total_seconds())
    # The last earlier samples come within a few ms of the stop: one stretch takes 0.1 s and
    # a little, two took 0.2 s.
    assert min(took) >= 0.1 and took[-1] < 0.16, took


def test_a_triggered_collection_leaves_its_trigger_armed_for_the_next_one_to_stop(made):
    """A capture on a trigger stays armed once it has sent its samples: the next start of the
    motor streams them again, unasked. So the next collection stops it and lets what still
    comes pass, as after an abandoned one, and returns exactly its own samples."""
    gateway, hub = connect(made, "COM_TRIGGER=VORN_GW:gw+VORN_K_520:a1")
    arm = client_of(hub, 2)
    actuator = gateway.mock_mc_sims[0]
    on_start = vorn.mc_sample_spec_t()
    on_start.mode = vorn.SamplingMode.OnStart
    on_start.num_samples = 2000
    on_start.decimation = b"\x14"  # one every 20 interrupts: a stream of more than a second
    collected = []
    sent = hub.get_rx_tx_stats().num_tx_packets
    collection = threading.Thread(target=lambda: collected.append(len(arm.collect_samples(on_start))))
    collection.start()
    try:
        # The request (the one packet the collection sends) is out before the motor starts.
        assert wait_for(lambda: hub.get_rx_tx_stats().num_tx_packets > sent, 30)
        assert arm.command_speed(vorn.revolutions_per_minute(100), ACK)
    finally:
        collection.join()
    assert collected == [2000]
    assert arm.release_motor(ACK)
    actuator.sleep_for(0.2)
    hub.clear_received_stats()
    assert arm.command_speed(vorn.revolutions_per_minute(100), ACK)  # the trigger fires again
    assert wait_for(lambda: samples_came(hub), 30)
    samples = arm.collect_samples(100, 1)
    hub.clear_received_stats()
    actuator.sleep_for(0.2)
    assert (len(samples), samples_came(hub)) == (100, 0)


# The calls that change the actuator (its id, its configuration, its runs) or the node the
# client addresses: each takes the transfer turn.
CHANGES = {
    "push_node_id": lambda arm: arm.push_node_id(7) and arm.push_node_id(2),
    "set_node_id": lambda arm: arm.set_node_id(7) or arm.set_node_id(2) or True,
    "push_multi_turn_position": lambda arm: arm.push_multi_turn_position(True),
    "reset_position_zero": lambda arm: arm.reset_position_zero(),
    "push_position_zero": lambda arm: arm.push_position_zero(vorn.degrees(10)),
    "persist_vorn_local_configuration": lambda arm: arm.persist_vorn_local_configuration(),
    "vorn_has_volatile_changes": lambda arm: arm.vorn_has_volatile_changes() or True,
    "reboot": lambda arm: arm.reboot() or True,
}


@pytest.mark.parametrize("change", CHANGES)
def test_a_call_that_changes_the_actuator_waits_for_another_threads_collection(made, capfd, change):
    """Started while another thread's collection streams, it goes after the collection's
    last sample; the collection gets all of its samples."""
    _, hub = connect(made, "COM_TURN=VORN_GW:gw+VORN_K_520:a1")
    arm = client_of(hub, 2)
    hub.clear_received_stats()
    collected = []
    collection = threading.Thread(target=lambda: collected.append(len(arm.collect_samples(300, 30))))
    collection.start()
    try:
        assert wait_for(lambda: samples_came(hub), 30)
        assert CHANGES[change](arm)
        came = samples_came(hub)
    finally:
        collection.join()
    assert (came, collected, arm.get_node_id()) == (300, [300], b"\x02")
    printed = capfd.readouterr()
    assert "mismatch" not in printed.out + printed.err


def test_the_mock_port_serves_one_hub_and_marks_itself_in_use(made):
    _, hub = connect(made, "COM_A=VORN_T_280:solo")
    assert vorn.get_mock_device("COM_A").in_use
    with pytest.raises(RuntimeError, match="COM_A port in use with solo"):
        vorn.VornSerialHub("COM_A").connect()
    assert "COM_A" in [port.name for port in vorn.VornSerialHub.list_vorn_ports()]


def test_faults_of_the_simulation_reach_the_clients_callback(made):
    gateway, hub = connect(made, "COM_GW=VORN_GW:gw+VORN_K_520:a1+VORN_T_280:a2")
    forced, supplied = gateway.mock_mc_sims
    nodes = hub.scan_vorn_can()
    seen = {ord(node.id): [] for node in nodes}
    clients = {}
    for node in nodes:
        client = client_of(hub, node.id)
        client.set_on_fault_callback(seen[ord(node.id)].append)
        client.configure_state_feed(vorn.hertz(100))
        clients[ord(node.id)] = client

    forced.force_fault(vorn.FaultType.MotorOverheat)
    supplied.env_inputs.v_supply = vorn.volts(80)  # above the configured supply range
    assert wait_for(lambda: vorn.FaultType.MotorOverheat in seen[2] and vorn.FaultType.OverVoltage in seen[3])
    assert vorn.FaultType.OverVoltage not in seen[2] and vorn.FaultType.MotorOverheat not in seen[3]
    assert clients[3].get_latest_fault() == vorn.FaultType.OverVoltage


def test_a_text_command_without_a_word_is_answered_as_such(made):
    # The host ends every text with a zero byte; it is no word of the command.
    _, hub = connect(made, "COM_A=VORN_K_520:a1")
    arm = client_of(hub)
    for text in ["", "   "]:
        assert arm.send_ascii_command(text, 2.0) == ["No command received\n"], repr(text)
    assert arm.send_ascii_command("echo", 2.0) == ["choe\n"]


def test_a_text_command_without_a_word_goes_nowhere_behind_a_gateway(made):
    # The gateway answers nothing, and hands nothing on to the selected actuator.
    _, hub = connect(made, "COM_GW=VORN_GW:gw+VORN_K_520:a1")
    client_of(hub, 2)
    assert hub.send_ascii_command("echo", 0.5) == ["choe\n"]
    for text in ["", "   "]:
        # A negative time-out collects every reply that comes within it.
        assert hub.send_ascii_command(text, -0.5) == [], repr(text)


@pytest.mark.slow
def test_a_lost_gateway_link_ends_a_waiting_call_and_the_hub_reconnects(made):
    gateway, hub = connect(made, "COM_GW=VORN_GW:gw+VORN_K_520:a1")
    hub.set_auto_connect(True, timedelta(milliseconds=200))
    actuator = gateway.mock_mc_sims[0]
    arm = client_of(hub, hub.scan_vorn_can()[0].id)
    # A node whose CAN link is pulled answers nothing: the call runs to its time-out.
    actuator.unplug(CAN)
    start = time.monotonic()
    with pytest.raises(vorn.TimeoutException):
        arm.send_ascii_command("help", 0.3)
    assert time.monotonic() - start < 5  # not the 10 s real-time guard
    # The gateway's USB link pulled while the call waits ends the call at once.
    threading.Timer(0.3, gateway.unplug, [USB]).start()
    start = time.monotonic()
    with pytest.raises(RuntimeError, match="connection was lost while waiting for"):
        arm.send_ascii_command("help", 20.0)
    assert time.monotonic() - start < 5
    assert wait_for(lambda: not hub.is_connected())
    gateway.plug(USB)
    actuator.plug(CAN)
    assert wait_for(hub.is_connected)
    assert arm.send_ascii_command("help", 1.0)


def test_a_lost_uart_link_ends_a_waiting_call_and_a_connect_restores_it(made):
    actuator, hub = connect(made, "COM_A=VORN_K_520:a1", UART)
    arm = client_of(hub)
    actuator.run_for_time(0.001)  # paused from then on: nothing answers
    threading.Timer(0.3, actuator.unplug, [UART]).start()
    start = time.monotonic()
    with pytest.raises(RuntimeError, match="connection was lost while waiting for"):
        arm.send_ascii_command("help", 20.0)
    assert time.monotonic() - start < 5
    actuator.plug(UART)
    actuator.wait_time(0.001)  # running again
    assert hub.connect()
    assert arm.connect()
    assert arm.pull_state().fault == vorn.FaultType.NoFault


def test_a_configuration_member_that_is_no_number_never_reaches_the_actuator_which_keeps_turning(made):
    gateway, hub, arm = unpaced_gateway_and_arm(made, "COM_NAN")
    actuator = gateway.mock_mc_sims[0]
    good = arm.pull_configuration()
    for member in ("speed_ki", "current_kp", "supply_voltage_max", "phase_current_fault"):
        bad = arm.pull_configuration()
        bad[member] = type(bad[member])(float("nan"))
        for store_it in (False, True):
            with pytest.raises(ValueError, match=f"configuration member {member} must be a finite number"):
                arm.push_configuration(bad, store_it)
    arm.push_configuration(good, False)

    def turns():
        assert arm.configure_state_feed(vorn.hertz(100))
        assert arm.command_speed(vorn.revolutions_per_minute(200), ACK)
        actuator.sleep_for(1.0)
        state = arm.get_latest_state()
        return state.fault == vorn.FaultType.NoFault and float(state.speed) > 100

    assert turns()
    arm.reboot()
    actuator.sleep_for(0.5)
    assert arm.connect()
    assert arm.pull_configuration(True) == good
    assert turns()


TINY_FEED_RATE_SCRIPT = """
import _vorn_pybind as vorn

handle = vorn.register_mock_device("COM_DAYS=VORN_K_520:a1", track_real_time=False)
actuator = handle.sim_instance
hub = vorn.VornSerialHub(handle.port_name)
assert hub.connect()
arm = vorn.VornClientCpp(hub)
assert arm.connect()
states = []
arm.set_on_fault_callback(states.append)  # every fed state reports its fault
# One state in 2^32 ticks of 100 us, and one in a little more: periods the ticks cannot hold.
for rate in (2.3283064365386963e-06, 2.3283062e-06):
    conf = arm.pull_configuration()
    conf.state_feed_freq = vorn.hertz(rate)
    arm.push_configuration(conf, True)
    arm.reboot()
    actuator.sleep_for(0.5)
    assert arm.connect()
    assert arm.pull_name() == "a1"
    states.clear()
    actuator.sleep_for(1.0)
    print(rate, len(states), flush=True)
hub.disconnect(True)
vorn.clear_mock_devices()
"""


def test_a_stored_feed_rate_of_one_state_in_days_leaves_the_actuator_answering_and_quiet():
    """A period longer than the actuator's tick count holds is the longest it holds: it
    neither wraps into a feed faster than the cap nor into one that stops simulated time."""
    done = run_guarded(TINY_FEED_RATE_SCRIPT, timeout=60)
    assert done.returncode == 0, done.stderr[-3000:]
    counts = [line for line in done.stdout.splitlines() if not line.startswith("-------")]  # reboot banners
    assert counts == ["2.3283064365386963e-06 0", "2.3283062e-06 0"]


def test_a_feed_that_a_lost_link_kept_from_restarting_comes_back_with_the_next_exchange(made, capfd):
    """CAN pulled right after the actuator acknowledged the stop of the feed that a pull
    pauses: the pull and the feed's restart find no answer. The client says so, and the
    first exchange that succeeds once the cable is back restarts the feed."""
    gateway, hub, arm = unpaced_gateway_and_arm(made, "COM_LOST")
    actuator = gateway.mock_mc_sims[0]
    assert arm.configure_state_feed(vorn.hertz(100))
    assert wait_for(arm.is_state_feed_active)
    outcome = []

    def pull():
        try:
            arm.pull_configuration()
            outcome.append("pulled")
        except vorn.TimeoutException:
            outcome.append("timed out")

    # The set-up moves only in the steps below, until the client has the stop's answer;
    # the pull's request then waits at the paused gateway while the cable is pulled.
    gateway.run_for_time(timedelta(milliseconds=1))
    puller = threading.Thread(target=pull)
    puller.start()
    for _ in range(100):
        gateway.run_for_time(timedelta(microseconds=200))
        if wait_for(lambda: not arm.is_state_feed_active(), 0.05):
            break
    actuator.unplug(CAN)
    gateway.wait_time(timedelta(milliseconds=1))  # running freely again
    puller.join()
    assert outcome == ["timed out"]
    assert "WARNING - node 2: the state feed that a transfer paused did not restart (timed out waiting for " \
           "ConfigureStateUpload" in capfd.readouterr().out
    assert not arm.is_state_feed_active() and arm.get_state_feed_freq() == vorn.hertz(100)

    actuator.plug(CAN)
    assert arm.pull_name() == "a1"
    assert wait_for(arm.is_state_feed_active)
    assert arm.get_state_feed_freq() == vorn.hertz(100)


REFUSED_MEMBERS = [("state_feed_freq", 5000.0), ("supply_voltage_max", 1e30), ("dutycycle_max", 2.0),
                   ("uart_baudrate", 0), ("can_bus_id", b"\x00")]


def test_a_configuration_the_actuator_refuses_is_reported_and_changes_nothing(made):
    _, _, arm = unpaced_gateway_and_arm(made, "COM_REF")
    live, stored = arm.pull_configuration(), arm.pull_configuration(True)
    for member, value in REFUSED_MEMBERS:
        bad = arm.pull_configuration()
        bad[member] = type(bad[member])(value)
        for store_it in (False, True):
            assert arm.push_configuration(bad, store_it) is False, member
            assert arm.get_node_id() == b"\x02"
            assert arm.pull_configuration() == live and arm.pull_configuration(True) == stored, member

    # Taken, the move to another CAN id is answered from there, and the client follows.
    moved = arm.pull_configuration()
    moved.can_bus_id = b"\x05"
    assert arm.push_configuration(moved, False) is True
    assert arm.get_node_id() == b"\x05"
    assert arm.pull_configuration() == moved


def test_a_move_by_a_configuration_push_keeps_the_scan_list_true_and_ids_unique(made):
    handle = vorn.register_mock_device("COM_MV=VORN_GW:gw+VORN_K_520:a1+VORN_T_280:a2", track_real_time=False)
    hub = vorn.VornSerialHub(handle.port_name)
    made.append(hub)
    assert hub.connect()
    a1, a2 = client_of(hub, 2), client_of(hub, 3)
    moved = a1.pull_configuration()
    moved.can_bus_id = b"\x07"
    assert a1.push_configuration(moved, False) is True
    assert [node.id for node in hub.get_scanned_vorn_nodes()] == [b"\x07", b"\x03"]

    # With no client on 7 any more, the list alone keeps a second actuator off it.
    del a1
    onto = a2.pull_configuration()
    onto.can_bus_id = b"\x07"
    with pytest.raises(RuntimeError, match="id 7 is already assigned"):
        a2.push_configuration(onto, False)
    onto.can_bus_id = b"\x02"
    assert a2.push_configuration(onto, False) is True
    assert [node.id for node in hub.scan_vorn_can()] == [b"\x02", b"\x07"]


@pytest.mark.parametrize("paced", [False, True], ids=["unpaced", "paced"])
@pytest.mark.parametrize("pushed", [True, False], ids=["newer_pushed", "nothing_newer"])
def test_a_configuration_set_before_a_reset_gives_way_to_a_newer_one_pushed_through_the_hub(made, paced, pushed):
    """A configuration set on the simulated actuator is replayed at its old simulated time after
    a reset and a new start, unless the host pushed a newer one through the hub before that
    time: the last one wins, live and stored. Unstored when nothing newer comes, so that its
    replay shows against the configuration the new run starts from. The steps before the
    check are made again when the hub's real-time guard ends their wait (a saturated machine
    left the set-up without a processor for seconds); the check itself then skips."""
    handle = vorn.register_mock_device("COM_REPLAY=VORN_K_520:a1", track_real_time=paced)
    actuator = handle.sim_instance
    hub = vorn.VornSerialHub(handle.port_name)
    made.append(hub)
    assert in_real_time(hub.connect)
    arm = in_real_time(client_of, hub)
    built = in_real_time(arm.pull_configuration)
    set_before, pushed_after = in_real_time(arm.pull_configuration), in_real_time(arm.pull_configuration)
    set_before.phase_current_max = vorn.amperes(3.0)
    pushed_after.phase_current_max = vorn.amperes(2.0)
    # Unpaced, the actuator runs on while the host connects and pushes: a later time leaves
    # room for that.
    actuator.sleep_for(1.0 if paced else 5.0)
    actuator.set_configuration(set_before, pushed)
    replay_at = actuator.simulated_time()

    actuator.reset()
    actuator.run_until_init_done()
    actuator.wait_time(timedelta(milliseconds=1))
    assert in_real_time(arm.connect)
    if pushed:
        assert in_real_time(arm.push_configuration, pushed_after, True)
    now = actuator.simulated_time()
    if now >= replay_at:
        pytest.skip(f"the new run stood at {now} once the host was through, past the replay at {replay_at}: "
                    "the machine is too busy for this check")
    actuator.sleep_for(seconds_of(replay_at - now) + 0.2)
    try:
        live, stored = arm.pull_configuration(), arm.pull_configuration(True)
    except RuntimeError as error:
        if "failed real-time timeout waiting for" not in str(error):
            raise
        pytest.skip(f"{last_line(error)}: the set-up stood still for the hub's real-time guard")
    assert live == (pushed_after if pushed else set_before)
    assert stored == (pushed_after if pushed else built)


@pytest.mark.parametrize("member", ["gateway", "actuator"])
def test_a_member_reset_and_started_again_rejoins_the_lock_step_of_an_unpaced_setup(made, member):
    gateway, hub, arm = unpaced_gateway_and_arm(made, "COM_LS")
    actuator = gateway.mock_mc_sims[0]
    restarted, other = (gateway, actuator) if member == "gateway" else (actuator, gateway)
    # Stopped, reset, and started again at simulated time 0, while the rest of the
    # set-up runs on alone. The host leaves meanwhile: a gateway's stop takes its link.
    hub.disconnect(True)
    stopped_at = restarted.simulated_time()
    restarted.reset()
    assert wait_for(lambda: other.simulated_time() > stopped_at + timedelta(milliseconds=300))
    restarted.wait_time(timedelta(milliseconds=1))
    assert hub.connect() and arm.connect()
    for _ in range(5):
        arm.pull_configuration()  # a request that does not come back raises
    # Paused, the gateway holds the actuator within a step of itself.
    gateway.run_for_time(timedelta(milliseconds=1))
    assert abs(gateway.simulated_time() - actuator.simulated_time()) < timedelta(milliseconds=2)
    gateway.wait_time(timedelta(milliseconds=1))


STORM_SCRIPT = """
import functools
import sys
import threading
import time
from datetime import timedelta
import _vorn_pybind as vorn
from conftest import eventually

USB = vorn.ConnectionType.USB
spec, paced = sys.argv[1], sys.argv[2] == "True"
handle = vorn.register_mock_device(spec, track_real_time=paced)
device = handle.sim_instance
hub = vorn.VornSerialHub(handle.port_name)
assert hub.connect()
arm = vorn.VornClientCpp(hub, 2) if "+" in spec else vorn.VornClientCpp(hub)
assert arm.connect()
hub.set_auto_connect(True, timedelta(milliseconds=100))
hub.activate_state_polling(0.02)
misaddressed = []

wait_for = functools.partial(eventually, timeout=20.0)


def keep_calling(call, pause):
    while calling:
        try:
            call()
        except Exception as error:  # whatever the loose cable makes them see
            if "[255]" in str(error):  # a request wrapped for the unassigned node
                misaddressed.append(str(error).splitlines()[-1])
        time.sleep(pause)


# One thread asks for the name in a loop, as in the field; one sends an unacknowledged
# command every millisecond or so, whose write often meets the unplugged link before the
# reader does.
calling = True
callers = [threading.Thread(target=keep_calling, args=call) for call in
           ((arm.pull_name, 0.0005), (lambda: arm.command_speed(vorn.revolutions_per_minute(0), timedelta(0)), 0.001))]
for caller in callers:
    caller.start()
for cycle in range(10):
    if cycle:
        time.sleep(0.15)
    device.unplug(USB)
    time.sleep(0.15)
    device.plug(USB)
last_plug = time.monotonic()
back = wait_for(hub.is_connected)
print(f"reconnected {time.monotonic() - last_plug:.3f} s after the last plug" if back else "never reconnected",
      flush=True)
calling = False
for caller in callers:
    caller.join()
assert back, "the hub stayed disconnected after the storm"
assert not misaddressed, misaddressed[:3]
# The polling the user switched on is back with the link, whatever the callers' guards did.
assert hub.has_state_polling()
stamp = arm.get_latest_state().timestamp
assert wait_for(lambda: arm.get_latest_state().timestamp != stamp), "the state went stale"
# Auto-connect is still on: with nobody calling, the next loose cable heals by itself.
device.unplug(USB)
assert wait_for(lambda: not hub.is_connected())
device.plug(USB)
assert wait_for(hub.is_connected), "auto-connect was switched off"
assert wait_for(lambda: arm.pull_name() is not None)
hub.disconnect(True)
vorn.clear_mock_devices()
"""


@pytest.mark.parametrize("spec, paced", [("COM_ST=VORN_GW:gw+VORN_K_520:a1", True), ("COM_SA=VORN_K_520:a1", False)])
def test_auto_connect_outlasts_a_plug_storm_while_threads_call(spec, paced):
    """A loose cable makes the calling threads see errors (a failed write among them);
    auto-connect stays on through all of them, no request goes out addressed for a
    gateway the hub has not found, and the hub comes back as it was, polling included."""
    done = run_guarded(STORM_SCRIPT, spec, paced, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "s after the last plug" in done.stdout


EXIT_SCRIPT = """
import sys
from datetime import timedelta
import _vorn_pybind as vorn
vorn.register_mock_device("COM_RT=VORN_GW:gw+VORN_K_520:a1+VORN_T_280:a2")
hub = vorn.VornSerialHub("COM_RT")
assert hub.connect()
clients = [vorn.VornClientCpp(hub, node.id) for node in hub.scan_vorn_can()]
for client in clients:
    assert client.connect()
    client.configure_state_feed(vorn.hertz(100))
    client.command_speed(vorn.revolutions_per_minute(100), timedelta(milliseconds=100))
hub.activate_state_polling(0.02)
vorn.register_mock_device("COM_FAST=VORN_K_520:fast", track_real_time=False, connection_type=vorn.ConnectionType.UART)
fast = vorn.VornSerialHub("COM_FAST")
fast.connect()
free = vorn.VornMCSim("free", vorn.VornModel.VORN_T_280)
free.set_track_real_time(True)
free.wait_time(0.001)
paused = vorn.VornMCSim("paused", vorn.VornModel.VORN_K_520)
paused.run_for_time(0.001)
print("exiting", flush=True)
"""


def test_the_interpreter_exits_promptly_with_running_devices_and_connected_hubs():
    code, out, err, took = run_to_exit(EXIT_SCRIPT)
    # The set-up's end takes the polling hub's link down: nothing follows.
    assert (code, out, err) == (0, "exiting\n", "")
    assert took < 5


# A gateway with one actuator whose client is connected and fed: its fault reports
# queue on the dispatcher behind a callback that runs.
ONE_ARM_SETUP = """
import _vorn_pybind as vorn
gateway = vorn.register_mock_device("COM_CB=VORN_GW:gw+VORN_K_520:a1").sim_instance
hub = vorn.VornSerialHub("COM_CB")
assert hub.connect()
arm = vorn.VornClientCpp(hub, hub.scan_vorn_can()[0].id)
assert arm.connect()
assert arm.configure_state_feed(vorn.hertz(100))
"""

CALLBACK_EXIT_SCRIPT = ONE_ARM_SETUP + """
import time
called = []
def on_fault(fault):
    called.append(fault)
    gateway.run_for_time(600.0)
arm.set_on_fault_callback(on_fault)
gateway.mock_mc_sims[0].force_fault(vorn.FaultType.MotorOverheat)
while not called:
    time.sleep(0.01)
print("exiting", flush=True)
"""


def test_the_exit_ends_a_simulation_run_that_a_fault_callback_waits_on():
    code, out, err, took = run_to_exit(CALLBACK_EXIT_SCRIPT)
    assert code == 0, err
    assert took < 10  # the run alone would hold the exit for ten minutes
    assert "RuntimeError: the interpreter's exit ended the wait on simulation gw" in err


BLOCKED_CALLBACK_SCRIPT = ONE_ARM_SETUP + """
import queue
import sys
import threading
import time
import types
started = threading.Event()
never_filled = queue.Queue()


class SlowToGo:
    # Finalizing takes a while: a callback that was left comes back into it meanwhile.
    def __del__(self, sleep=time.sleep):
        sleep(3)


# Kept by a module of its own, which the finalizing interpreter tears down; the globals
# here stay with the frame of the callback that was left.
sys.modules["slow_to_go"] = types.ModuleType("slow_to_go")
sys.modules["slow_to_go"].keeper = SlowToGo()


def on_fault(fault):
    started.set()
    BODY


arm.set_on_fault_callback(on_fault)
gateway.mock_mc_sims[0].force_fault(vorn.FaultType.MotorOverheat)
assert started.wait(30)
print("exiting", flush=True)
"""


@pytest.mark.parametrize("body", ["never_filled.get()", "time.sleep(15)",
                                  "time.sleep(2); print(sum(range(10**6)), flush=True)"],
                         ids=["waits-on-a-queue", "sleeps-long", "comes-back-while-finalizing"])
def test_the_exit_leaves_a_fault_callback_that_does_not_end_in_time(body):
    """The exit waits about a second for a running callback, then leaves it as it leaves
    a daemon thread: it neither holds the exit nor breaks it when it comes back later."""
    code, out, err, took = run_to_exit(BLOCKED_CALLBACK_SCRIPT.replace("BODY", body), timeout=30)
    assert (code, err) == (0, "")
    assert "exiting\n" in out
    assert took < 10  # one second for the callback, three for finalizing, and margin


QUEUED_CALLBACKS_SCRIPT = """
import threading
import time
import _vorn_pybind as vorn
handle = vorn.register_mock_device("COM_QC=VORN_GW:gw+VORN_K_520:a1+VORN_K_520:a2")
hub = vorn.VornSerialHub("COM_QC")
assert hub.connect()
started = threading.Event()


def callback_of(name):
    def on_fault(fault):
        started.set()
        time.sleep(0.2)
        print(name, fault, flush=True)
    return on_fault


arms = [vorn.VornClientCpp(hub, node.id) for node in hub.scan_vorn_can()]
for arm, name in zip(arms, ["a1", "a2"]):
    assert arm.connect()
    arm.set_on_fault_callback(callback_of(name))
for actuator in handle.sim_instance.mock_mc_sims:
    actuator.force_fault(vorn.FaultType.MotorOverheat)
assert started.wait(30)
time.sleep(0.1)  # the other report is queued by now
print("exiting", flush=True)
"""


def test_the_exit_runs_the_fault_callbacks_queued_before_it():
    code, out, err, took = run_to_exit(QUEUED_CALLBACKS_SCRIPT, timeout=30)
    assert (code, err) == (0, "")
    assert "a1 FaultType.MotorOverheat\n" in out and "a2 FaultType.MotorOverheat\n" in out
    assert took < 5


# A hub polling an actuator whose CAN is pulled, with heartbeat and auto-connect on: each
# refresh waits 100 ms for an answer, so one is under way whenever the link goes. Paced:
# an unpaced set-up is kept by its hub as its clock, and would not go with the registry.
POLLING_END_SCRIPT = """
import sys, time
from datetime import timedelta
import _vorn_pybind as vorn
road = sys.argv[1]
gateway = vorn.register_mock_device("COM_PEND=VORN_GW:gw+VORN_K_520:a1").sim_instance
hub = vorn.VornSerialHub("COM_PEND")
assert hub.connect()
arm = vorn.VornClientCpp(hub, 2)
assert arm.connect()
hub.start_heartbeat()
hub.set_auto_connect(True, timedelta(milliseconds=50))
gateway.mock_mc_sims[0].unplug(vorn.ConnectionType.CAN)
if road != "unplug":
    del gateway  # the registry holds the set-up alone
hub.activate_state_polling(0.02)
time.sleep(0.3)
if road == "disconnect":
    hub.disconnect(True)
elif road == "clear_mock_devices":
    vorn.clear_mock_devices()
elif road == "unplug":
    gateway.unplug(vorn.ConnectionType.USB)
time.sleep(0.5)
"""


@pytest.mark.parametrize("road", ["exit", "disconnect", "clear_mock_devices"])
def test_a_hub_polling_when_its_set_up_ends_prints_nothing(road):
    """The set-up's own end takes the link down under the polling thread: no error of its."""
    done = run_guarded(POLLING_END_SCRIPT, road)
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")


def test_a_link_lost_under_polling_is_still_reported():
    # An unplug between two refreshes (microseconds of every 100 ms) meets no wait: the
    # polling thread stops without one to report. Another run then finds one.
    for _ in range(3):
        done = run_guarded(POLLING_END_SCRIPT, "unplug")
        assert (done.returncode, done.stderr) == (0, ""), done.stderr
        if done.stdout:
            break
    assert done.stdout.startswith("error on polling thread:\n")
    # The unplug meets the polling thread waiting for a reply, or its next request's write
    # (on a loaded machine a refresh may start after it): either is the lost link's report.
    assert done.stdout.endswith(("connection was lost while waiting for GetState[2]\n",
                                 "IO Exception: COM_PEND is not responding\n")), done.stdout


def test_a_collection_whose_link_goes_down_ends_with_the_lost_connection_error(made):
    """The gateway's USB pulled, or the hub disconnected, while a collection waits for its
    samples: the collection ends as every wait on a lost link ends, instead of returning
    what came after the 10 s a silent actuator is given. The feed it paused is back with
    the link."""
    # Paced: 2000 samples, one every 256 interrupts, take 17 s of the actuator's time, which
    # a paced set-up never runs ahead of: the link goes long before they are all in.
    for lose in ("unplug", "disconnect"):
        gateway, hub = connect(made, "COM_COLLECT=VORN_GW:gw+VORN_K_520:a1")
        arm = client_of(hub, 2)
        assert arm.configure_state_feed(vorn.hertz(100))
        samples = arm.collect_samples_async(2000, 255)
        # Samples come, and the feed that the request stopped runs again: the collection waits.
        assert wait_for(lambda: hub.received_stats().get(2 * 256 + 19, 0) > 0 and arm.is_state_feed_active(), 30)
        if lose == "unplug":
            gateway.unplug(USB)
        else:
            hub.disconnect(True)
        with pytest.raises(RuntimeError, match=r"connection was lost while waiting for CollectSamples\[2\]"):
            samples.get()
        assert wait_for(lambda: not hub.is_connected())
        if lose == "unplug":
            gateway.plug(USB)
        assert hub.connect()
        assert wait_for(arm.is_state_feed_active)
        hub.disconnect(True)
        vorn.clear_mock_devices()



@pytest.mark.slow
def test_requests_to_a_set_up_held_up_by_a_paused_actuator_name_it():
    """Without pacing the gateway waits for its actuators in lock-step: one left paused by
    a configuration holds up the whole set-up until the real-time guard ends the request."""
    handle = vorn.register_mock_device("COM_HELD=VORN_GW:gw+VORN_K_520:a1", track_real_time=False)
    try:
        hub = vorn.VornSerialHub("COM_HELD")
        assert hub.connect()
        arm = client_of(hub, 2)
        actuator = handle.sim_instance.mock_mc_sims[0]
        actuator.set_configuration(actuator.get_configuration(), False)
        assert actuator.is_paused()
        with pytest.raises(RuntimeError, match="failed real-time timeout waiting for ScanBus at [^:]+: "
                                               "the simulated set-up waits on paused device a1"):
            hub.scan_vorn_can()
        actuator.wait_time(0.001)  # running again
        assert arm.pull_name() == "a1"
        hub.disconnect(True)
    finally:
        vorn.clear_mock_devices()


def test_a_paused_device_of_a_paced_set_up_holds_up_only_the_requests_that_need_it(made):
    gateway, hub = connect(made, "COM_PP=VORN_GW:gw+VORN_K_520:a1+VORN_K_520:a2")
    first = gateway.mock_mc_sims[0]
    a1, a2 = client_of(hub, 2), client_of(hub, 3)
    first.set_configuration(first.get_configuration(), False)
    assert first.is_paused()
    assert a2.pull_name() == "a2"
    with pytest.raises(vorn.TimeoutException):
        a1.pull_name()
    first.wait_time(0.001)
    gateway.run_for_time(0.001)
    assert gateway.is_paused()
    with pytest.raises(vorn.TimeoutException):  # nothing passes a paused gateway
        a2.pull_name()
    gateway.wait_time(0.001)
    assert a1.pull_name() == "a1" and a2.pull_name() == "a2"


UPDATE_INTERRUPT_SCRIPT = """
import json, os, signal, sys, tempfile, threading, time
import _vorn_pybind as vorn
from fake_device import PLATFORM_G474, PLATFORM_H725, make_package

target = sys.argv[1]
handle = vorn.register_mock_device("COM_UPD=VORN_GW:gw+VORN_K_520:a1", track_real_time=False)
hub = vorn.VornSerialHub(handle.port_name)
assert hub.connect()
arm = vorn.VornClientCpp(hub, hub.scan_vorn_can()[0].id)
assert arm.connect()
# Not stored: a restart of the actuator would lose it.
conf = arm.pull_configuration()
conf.speed_ki = vorn.hertz(1)
arm.push_configuration(conf, False)
version = arm.pull_vorn_version()

if target == "gateway":
    device, code, chunk_replies = hub, PLATFORM_G474, 3
    label = hub.get_connected_version().split("|")[0]
else:
    device, code, chunk_replies = arm, PLATFORM_H725, 2 << 8 | 3
    label = version.split("|")[0]
# As large as the download zone takes: the longest transfer there is.
path = os.path.join(tempfile.mkdtemp(), label + ".update")
with open(path, "wb") as file:
    file.write(make_package(256 * 1024, code))

def chunks():
    return hub.received_stats().get(chunk_replies, 0)

sent = {}
def interrupt():
    while chunks() == 0:
        time.sleep(0.001)
    sent["chunks"] = chunks()
    sent["at"] = time.monotonic()
    os.kill(os.getpid(), signal.SIGINT)

interrupter = threading.Thread(target=interrupt)
interrupter.start()
try:
    device.update_firmware(path, True, False, True)
    outcome = "finished"
except KeyboardInterrupt:
    outcome = "interrupted"
    took = time.monotonic() - sent["at"]
interrupter.join()
result = dict(outcome=outcome, took=took, chunks_at_signal=sent["chunks"], chunks=chunks(),
              kept=arm.pull_configuration() == conf, version=arm.pull_vorn_version() == version,
              name=hub.pull_name())
result["again"] = device.update_firmware(path, False, False, False)
print(json.dumps(result), flush=True)
hub.disconnect(True)
"""


@pytest.mark.parametrize("target", ["actuator", "gateway"])
def test_ctrl_c_ends_a_firmware_update_between_chunks_and_nothing_is_installed(target):
    finished = run_guarded(UPDATE_INTERRUPT_SCRIPT, target, timeout=120)
    assert finished.returncode == 0, finished.stderr
    printed = finished.stdout.splitlines()
    result = json.loads(printed[-1])
    assert result["outcome"] == "interrupted"
    # Ended within the transfer: not every chunk went.
    assert result["chunks_at_signal"] <= result["chunks"] < 2048
    # Nothing was installed: no install was requested, no device restarted, the actuator
    # kept what it was given without storing it, and both still answer.
    assert "requesting install..." not in printed
    assert not [line for line in printed if "is rebooting" in line]
    assert result["kept"] and result["version"] and result["name"] == "gw"
    # The link is as usable as before: the next update goes through.
    assert result["again"]
    assert result["took"] < 5, result  # a busy machine's margin: a slice is 50 ms


SHARED_BUS_SCRIPT = """
import threading
from datetime import timedelta
import _vorn_pybind as vorn

vorn.register_mock_device("COM_SHARED=VORN_GW:gw+VORN_K_520:a1+VORN_K_520:a2")
hub = vorn.VornSerialHub("COM_SHARED")
assert hub.connect()
arm, other = vorn.VornClientCpp(hub, 2), vorn.VornClientCpp(hub, 3)
assert arm.connect() and other.connect()
both = [b"\\x02", b"\\x03"]


def meanwhile(call, main):
    # Calls `call` in a loop on a thread of its own for as long as `main` runs here.
    done, failures = threading.Event(), []

    def loop():
        while not done.is_set():
            try:
                call()
            except Exception as error:
                failures.append(str(error).strip().splitlines()[-1])

    thread = threading.Thread(target=loop)
    thread.start()
    try:
        return main(), failures
    finally:
        done.set()
        thread.join()


# Scans while both actuators answer long transfers: every scan finds both.
def scans():
    return [sorted(node.id for node in hub.scan_vorn_can()) for _ in range(4)]
found, failures = meanwhile(lambda: (arm.pull_configuration(), other.pull_configuration()), scans)
assert found == [both] * 4 and not failures, (found, failures)

# Two collections at once, one from each actuator: each gets all its samples.
for _ in range(3):
    sizes = [0, 0]
    threads = [threading.Thread(target=lambda k=k, c=c: sizes.__setitem__(k, len(c.collect_samples(400, 1))))
               for k, c in enumerate((arm, other))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert sizes == [400, 400], sizes

# Pulls of one actuator while the other streams its samples.
size, failures = meanwhile(arm.pull_configuration, lambda: len(other.collect_samples(2000, 1)))
assert size == 2000 and not failures, (size, failures)

# Setpoints and state pulls of the actuator that streams its samples are answered meanwhile.
def command_and_pull():
    arm.command_speed(vorn.revolutions_per_minute(100), timedelta(milliseconds=100))
    arm.pull_state()
size, failures = meanwhile(command_and_pull, lambda: len(arm.collect_samples(2000, 1)))
assert size == 2000 and not failures, (size, failures)
print("held", flush=True)
"""


def test_actuators_behind_one_gateway_used_at_once_get_every_reply():
    """Transfers, scans and collections of two actuators on one bus at once, paced: every
    call gets its reply, and no frame is dropped or packet cut short on the way."""
    done = run_guarded(SHARED_BUS_SCRIPT, timeout=120)
    assert done.stdout.splitlines()[-1:] == ["held"], done.stdout + done.stderr
    assert "dropped" not in done.stdout and "mismatch" not in done.stdout, done.stdout
    assert done.returncode == 0, done.stderr


def seconds_of(simulated):
    return simulated.total_seconds()


def turning_paced_arm(made, port, up_for):
    """A paced gateway and its actuator a1 turning at 300 rpm under the host's heartbeat,
    up for about `up_for` seconds of real time; faults the host hears are collected."""
    gateway, hub = connect(made, f"{port}=VORN_GW:gw+VORN_K_520:a1")
    actuator = gateway.mock_mc_sims[0]
    arm = client_of(hub, 2)
    faults = []
    arm.set_on_fault_callback(faults.append)
    assert arm.configure_state_feed(vorn.hertz(100))
    assert arm.command_speed(vorn.revolutions_per_minute(300), ACK)
    assert hub.has_heartbeat()
    time.sleep(max(0.0, up_for - seconds_of(actuator.simulated_time())))
    return gateway, actuator, arm, faults


def lag_of(actuator):
    return seconds_of(actuator.real_time() - actuator.simulated_time())


def paced_progress(actuator, seconds):
    """The actuator's simulated time over `seconds` of real time, that real time, and the
    most it lagged real time meanwhile."""
    simulated, start = actuator.simulated_time(), time.monotonic()
    most = 0.0
    while time.monotonic() - start < seconds:
        most = max(most, lag_of(actuator))
        time.sleep(0.02)
    return seconds_of(actuator.simulated_time() - simulated), time.monotonic() - start, most


@pytest.mark.parametrize("how", ["switched on again", "left paused for 3 s"])
def test_a_paced_actuator_switched_on_again_or_left_paused_goes_on_in_real_time_without_a_fault(made, how):
    """Neither the switch nor the pause lets the actuator run ahead of real time (in a
    burst that outruns the host's heartbeat): it keeps its speed and hears every beat."""
    gateway, actuator, arm, faults = turning_paced_arm(made, "COM_AGAIN", up_for=4.0)
    # A set-up that lags real time catches up in a burst of its own, which may outrun the
    # heartbeat whatever pacing does.
    busy = "the set-up lags real time by {:.2f} s on this machine: its catch-up is no fault here"
    lag = lag_of(actuator)
    if lag > 0.1 or arm.is_in_fault_state():
        pytest.skip(busy.format(lag))
    faults.clear()
    if how == "switched on again":
        actuator.set_track_real_time(True)
    else:
        actuator.run_for_time(0.001)
        time.sleep(3.0)
        actuator.wait_time(0.001)
    simulated, real, lag = paced_progress(actuator, 2.0)
    # Never ahead: at most the lag left and the step under way past the real time.
    assert simulated <= real + 0.15
    if vorn.FaultType.Heartbeat in faults and lag > 0.1:
        pytest.skip(busy.format(lag))
    assert vorn.FaultType.Heartbeat not in faults and not arm.is_in_fault_state()
    # Turning still: a fault would have stopped it (the speed loop's ripple is some 5 %).
    assert float(arm.pull_state().speed) == pytest.approx(300, abs=60)


def test_pacing_switched_through_one_device_switches_its_whole_set_up(made):
    gateway, hub = connect(made, "COM_OFF=VORN_GW:gw+VORN_K_520:a1")
    actuator = gateway.mock_mc_sims[0]
    gateway.set_track_real_time(False)  # the actuator follows: a set-up runs at one pace
    assert not actuator.is_tracking_real_time()
    reached = actuator.simulated_time()
    assert wait_for(lambda: actuator.simulated_time() > reached + timedelta(seconds=2))
    # Paused, the gateway holds the actuator within a step of itself.
    gateway.run_for_time(timedelta(milliseconds=1))
    assert abs(gateway.simulated_time() - actuator.simulated_time()) < timedelta(milliseconds=2)
    gateway.wait_time(timedelta(milliseconds=1))
    actuator.set_track_real_time(True)
    assert gateway.is_tracking_real_time()


@pytest.mark.parametrize("request_to", ["actuator", "bus"])
def test_a_reply_wait_across_a_reset_of_its_paced_actuator_times_out_from_the_reset_on(made, request_to):
    """The actuator cannot answer (off the CAN); reset 5 s up, it starts again (where its
    paced set-up stands), and the wait counts its time-out from there instead of waiting
    for anything of the old run. Judged on the new clock: a busy machine slows the set-up
    down, and the wait with it."""
    gateway, hub = connect(made, "COM_RST=VORN_GW:gw+VORN_K_520:a1+VORN_K_520:a2")
    reset, other = gateway.mock_mc_sims
    arm = client_of(hub, 2)
    up = timedelta(seconds=5)
    time.sleep(max(0.0, seconds_of(up - reset.simulated_time())))
    reset.unplug(CAN)
    call = arm.pull_configuration if request_to == "actuator" else hub.scan_vorn_can
    outcome = {}

    def wait():
        started = time.monotonic()
        try:
            outcome["result"] = call()
        except Exception as error:  # noqa: BLE001 - the test looks at what it was
            outcome["error"] = error
        outcome["new_clock"] = reset.simulated_time() if reset.is_running() else None
        outcome["span"] = (started, time.monotonic())

    thread = threading.Thread(target=wait)
    thread.start()
    time.sleep(0.05)
    at_reset = time.monotonic()
    reset.reset()
    reset.wait_time(0.001)
    restarted = reset.simulated_time()
    thread.join(15)
    assert not thread.is_alive()
    if outcome["span"][1] < at_reset:
        pytest.skip("the wait ended before the reset came: the machine is too busy for this check")
    if outcome["new_clock"] is None:
        pytest.skip("the wait ended while the actuator stood stopped: the machine is too busy for this check")
    if request_to == "actuator":
        assert isinstance(outcome.get("error"), vorn.TimeoutException), outcome
        assert "timed out waiting for GetVornConf[2] after 200ms" in str(outcome["error"])
    else:
        assert [node.id for node in outcome["result"]] == [b"\x03"]
    # A time-out on the new clock from the restart, one per hop at most (a device that
    # boots lags the others).
    assert outcome["new_clock"] - restarted < up / 2
    assert other.is_running()


def test_the_heartbeat_and_waits_go_on_across_resets_of_the_actuator_that_is_the_hubs_clock(made):
    """A lone unpaced actuator is its hub's clock; a reset sets that clock back to 0. The
    hub's heartbeat goes on through each reset on one time line, the motor keeps turning
    under it, and a wait after the resets lasts its own time."""
    handle = vorn.register_mock_device("COM_BEAT=VORN_K_520:a1", track_real_time=False)
    actuator = handle.sim_instance
    hub = vorn.VornSerialHub(handle.port_name)
    made.append(hub)
    assert hub.connect()
    arm = client_of(hub)
    faults = []
    arm.set_on_fault_callback(faults.append)
    actuator.sleep_for(30.0)
    up = timedelta(seconds=5)
    for reset in range(2):
        actuator.reset()
        actuator.run_until_init_done()
        actuator.wait_time(0.001)  # and running on
        assert arm.connect()
        assert arm.command_speed(vorn.revolutions_per_minute(300), ACK), reset
        assert hub.has_heartbeat()
        began, wall, threads = actuator.simulated_time(), time.monotonic(), holds.thread_times()
        actuator.sleep_for(seconds_of(up))
        speed = float(arm.pull_state().speed)
        if vorn.FaultType.Heartbeat in faults or abs(speed - 300) > 60:
            # The set-up runs as fast as it computes and never waits for the host: a host
            # thread that waits for a processor while the set-up runs the heartbeat's
            # second (less a beat) misses its beats, and the actuator rightly stops (its
            # fault may clear before the host hears of it). The calling thread and the
            # busiest, the simulation's own, are no host thread that beats.
            held = holds.most_waited(threads, holds.thread_times(), busiest_left_out=1,
                                     left_out=(threading.get_native_id(),))
            rate = seconds_of(actuator.simulated_time() - began) / (time.monotonic() - wall)
            why = holds.held_back(f"after reset {reset + 1} (faults {faults}, {speed:.0f} rpm) the host missed its "
                                  "beats for", 0.9, 0.0, held, rate)
            if why:
                pytest.skip(why)
        assert vorn.FaultType.Heartbeat not in faults, (reset, faults)
        assert speed == pytest.approx(300, abs=60), reset
    # A beep is answered by nothing: the wait for its reply runs to its time-out, on the
    # new run's clock and not on to where the old run stood.
    before = actuator.simulated_time()
    assert arm.send_ascii_command("beep 440 1 0", -0.1) == []
    assert timedelta(milliseconds=100) <= actuator.simulated_time() - before < up / 2


def test_a_hub_connected_while_paced_follows_its_set_ups_clock_as_pacing_is_switched(made):
    """Switched off, the set-up runs as fast as it computes and the hub's heartbeat beats
    in its time; switched on again, the hub is back on the real clock. The motor turns on
    under the heartbeat throughout."""
    actuator, hub = connect(made, "COM_FOLLOW=VORN_K_520:a1")
    arm = client_of(hub)
    faults = []
    arm.set_on_fault_callback(faults.append)
    assert isinstance(hub.get_time_source(), vorn.TimeSource)
    assert arm.command_speed(vorn.revolutions_per_minute(300), ACK)
    assert hub.has_heartbeat()
    actuator.set_track_real_time(False)
    assert hub.get_time_source() is actuator
    actuator.sleep_for(5.0)
    assert vorn.FaultType.Heartbeat not in faults, faults
    assert float(arm.pull_state().speed) == pytest.approx(300, abs=60)
    actuator.set_track_real_time(True)
    assert isinstance(hub.get_time_source(), vorn.TimeSource)
    time.sleep(1.5)
    assert vorn.FaultType.Heartbeat not in faults, faults
    assert float(arm.pull_state().speed) == pytest.approx(300, abs=60)


LONE, BEHIND_A_GATEWAY = "COM_UP=VORN_K_520:a1", "COM_UP=VORN_GW:gw+VORN_K_520:a1"


@pytest.mark.parametrize("spec, link, paced, event", [
    (LONE, USB, False, "reset"),
    (LONE, USB, True, "reset"),
    (LONE, USB, False, "reboot"),
    (LONE, USB, True, "reboot"),
    (LONE, UART, False, "reset"),
    (LONE, UART, False, "reboot"),
    (LONE, UART, True, "reboot"),
    (BEHIND_A_GATEWAY, USB, False, "reset"),
    (BEHIND_A_GATEWAY, USB, False, "reboot"),
    (BEHIND_A_GATEWAY, USB, True, "reboot"),
], ids=lambda value: {LONE: "lone", BEHIND_A_GATEWAY: "gateway", True: "paced", False: "unpaced"}.get(value, str(value)))
def test_a_connect_right_after_a_reset_or_a_reboot_returns_once_the_actuator_takes_requests(
        made, spec, link, paced, event):
    """connect() says True only once the actuator takes requests, as a user's script finds
    it: the setpoint and the feed's configuration that follow it are answered, round after
    round. A lone actuator's reboot takes its port down a moment, and behind a gateway the
    first version request goes out right behind the Reboot."""
    handle = vorn.register_mock_device(spec, track_real_time=paced, connection_type=link)
    port_device = handle.sim_instance
    hub = vorn.VornSerialHub(handle.port_name)
    made.append(hub)
    assert hub.connect()
    lone = spec == LONE
    arm = client_of(hub, None if lone else 2)
    actuator = port_device if lone else port_device.mock_mc_sims[0]
    for _ in range(3):
        port_device.sleep_for(0.3)
        if event == "reset":
            actuator.reset()
            actuator.wait_time(timedelta(milliseconds=1))
        else:
            arm.reboot()
        assert arm.connect()
        assert arm.command_speed(vorn.revolutions_per_minute(100), ACK)
        assert arm.configure_state_feed(vorn.hertz(100))
