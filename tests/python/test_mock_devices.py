"""The mock-device functions, MockDeviceHandle and hubs on mock ports, end to end through the
serial facade. The devices come from the probe's builders (sim_probe.py): an actuator
answers with a "vorn_mc" version and describes itself "probe_mc: <name>", a gateway
"probe_gw: <name>" followed by its actuators."""

import sys
from datetime import timedelta

import pytest

import _vorn_pybind as vorn
import sim_probe
from conftest import run_to_exit

SPEC = "COM_MOCK=VORN_K_520:actuator_1"


@pytest.fixture
def registry():
    sim_probe.install_builders()
    yield
    vorn.clear_mock_devices()
    sim_probe.restore_builders()


@pytest.fixture
def hubs():
    made = []

    def make(port):
        hub = vorn.VornSerialHub(port)
        made.append(hub)
        return hub

    yield make
    for hub in made:
        hub.disconnect(True)


def test_without_device_builders_a_model_cannot_be_registered():
    sim_probe.remove_builders()
    try:
        with pytest.raises(RuntimeError, match="no simulated actuator can be built in this program"):
            vorn.register_mock_device(SPEC)
        with pytest.raises(RuntimeError, match="no simulated gateway can be built in this program"):
            vorn.register_mock_device("COM_MOCK")
        assert vorn.list_mock_ports() == []
    finally:
        sim_probe.restore_builders()


def test_an_empty_registry_and_the_specification_texts():
    assert vorn.mock_device_state() == ""
    assert vorn.list_mock_ports() == []
    assert vorn.mock_device_registry() == {}
    assert vorn.mock_group_syntax == "port_name[=[model[:name]][+[model[:name]]]*]"
    assert vorn.mock_group_example == "COM_MOCK=VORN_GW:gateway_1+VORN_K_520:actuator_1+VORN_T_280:actuator_2"


@pytest.mark.parametrize("spec, text", [
    ("A=VORN_K_520=x", "Invalid mock port specification: A=VORN_K_520=x\nExpects"),
    ("A=VORN_K_520:a:b", "Invalid model:name specification: VORN_K_520:a:b"),
    ("A=VORN_X:a", "unknown vorn model: VORN_X - choose from:"),
    ("A=:a", "unspecified vorn model - choose from:"),
    ("A=VORN_GW:g" + "+" * 126 + "+VORN_K_520:x",
     r"the actuator x \(entry 128 of the device list\) would take CAN id 128 - the gateway's actuators take ids 2 to 127"),
])
def test_specifications_the_parser_refuses(registry, spec, text):
    with pytest.raises(RuntimeError, match=text):
        vorn.register_mock_device(spec)
    assert vorn.list_mock_ports() == []


def test_a_lone_actuator_is_registered_running_under_its_port(registry):
    handle = vorn.register_mock_device(SPEC)
    assert (handle.port_name, handle.connection_type, handle.in_use) == ("COM_MOCK", vorn.ConnectionType.USB, False)
    sim = handle.sim_instance
    assert isinstance(sim, vorn.SimulationController)
    assert sim.description() == "probe_mc: actuator_1"
    assert sim.is_running() and not sim.is_paused() and sim.is_tracking_real_time()
    assert vorn.list_mock_ports() == ["COM_MOCK"]
    assert vorn.mock_device_state() == "COM_MOCK = probe_mc: actuator_1\n"
    assert vorn.is_mock_port("COM_MOCK") and not vorn.is_mock_port(SPEC)
    first, second = vorn.get_mock_device("COM_MOCK"), vorn.get_mock_device("COM_MOCK")
    assert first is not second and first.sim_instance is second.sim_instance is sim
    assert list(vorn.mock_device_registry()) == ["COM_MOCK"]
    assert vorn.mock_device_registry()["COM_MOCK"].sim_instance is sim
    # Only the module's simulated actuator is one: the probe's device is not.
    assert vorn.get_mock_actuator("COM_MOCK") is None
    with pytest.raises(TypeError, match="No constructor defined!"):
        vorn.MockDeviceHandle()


@pytest.mark.parametrize("spec, description", [
    ("COM_GW", "probe_gw: gateway_1 + probe_mc: Vorn#1"),
    ("COM_GW=VORN_GW:gw+VORN_K_520:a1++VornModel.VORN_T_280:a2", "probe_gw: gw + probe_mc: a1 + probe_mc: a2"),
    ("COM_GW=VORN_GW:gw+VornModel::VORN_T_280:a1+VornModel::VORN_K_520",
     "probe_gw: gw + probe_mc: a1 + probe_mc: VornModel::VORN_K_520"),
])
def test_a_gateway_setup_holds_its_actuators(registry, spec, description):
    handle = vorn.register_mock_device(spec)
    assert handle.sim_instance.description() == description
    assert vorn.mock_device_state() == "COM_GW = " + description + "\n"
    assert vorn.get_mock_actuator("COM_GW") is None


def test_registering_a_port_again_replaces_its_setup(registry):
    first = vorn.register_mock_device(SPEC).sim_instance
    vorn.register_mock_device("COM_MOCK=VORN_T_280:actuator_2")
    assert vorn.list_mock_ports() == ["COM_MOCK"]
    assert vorn.get_mock_device("COM_MOCK").sim_instance.description() == "probe_mc: actuator_2"
    assert first.is_running(), "Python still owns the replaced set-up"


def test_removing_entries(registry):
    vorn.register_mock_device(SPEC)
    vorn.register_mock_device("COM_OTHER=VORN_K_520:other")
    vorn.unregister_mock_device(SPEC)
    assert vorn.list_mock_ports() == ["COM_OTHER"]
    with pytest.raises(RuntimeError, match="COM_MOCK not registered"):
        vorn.unregister_mock_device("COM_MOCK")
    for lookup in (vorn.get_mock_device, vorn.get_mock_actuator):
        with pytest.raises(IndexError, match="COM_MOCK is no registered mock port"):
            lookup("COM_MOCK")
    sim = vorn.get_mock_device("COM_OTHER").sim_instance
    vorn.clear_mock_devices()
    assert not vorn.is_mock_port("COM_OTHER")
    assert sim.is_running(), "a simulation Python holds outlives its entry"


def test_a_hub_marks_the_port_in_use_and_keeps_others_out(registry, hubs):
    before = vorn.register_mock_device(SPEC)
    hub = hubs("COM_MOCK")
    assert hub.connect()
    assert hub.get_connected_version() == "vorn_mc-1.2.3-probe"
    assert hub.has_direct_vorn_mc_connection()
    assert not before.in_use
    assert vorn.get_mock_device("COM_MOCK").in_use
    with pytest.raises(RuntimeError, match="COM_MOCK port in use with actuator_1"):
        hubs("COM_MOCK").connect()
    hub.disconnect(True)
    assert not vorn.get_mock_device("COM_MOCK").in_use
    assert hubs("COM_MOCK").connect()


def test_a_hub_that_closes_after_the_port_was_registered_again_leaves_the_new_mark(registry, hubs):
    vorn.register_mock_device(SPEC)
    first = hubs("COM_MOCK")
    assert first.connect()
    vorn.register_mock_device("COM_MOCK=VORN_K_520:renewed")
    second = hubs("COM_MOCK")
    assert second.connect()
    first.disconnect(True)
    assert vorn.get_mock_device("COM_MOCK").in_use
    with pytest.raises(RuntimeError, match="COM_MOCK port in use with renewed"):
        hubs("COM_MOCK").connect()


def test_a_hub_reaches_a_device_over_uart(registry, hubs):
    handle = vorn.register_mock_device(SPEC, connection_type=vorn.ConnectionType.UART)
    assert handle.connection_type == vorn.ConnectionType.UART
    assert hubs("COM_MOCK").connect()


def test_a_hub_runs_on_the_clock_of_a_simulation_that_does_not_track_real_time(registry, hubs):
    sim = vorn.register_mock_device(SPEC, track_real_time=False).sim_instance
    hub = hubs("COM_MOCK")
    assert hub.connect()
    clock = hub.get_time_source()
    assert clock is sim
    before = sim.simulated_time()
    clock.sleep_for(0.05)
    assert sim.simulated_time() - before >= timedelta(milliseconds=50)

    vorn.register_mock_device("COM_RT=VORN_K_520:rt")
    real = hubs("COM_RT")
    assert real.connect()
    assert isinstance(real.get_time_source(), vorn.TimeSource)


# The check registered before the import runs after the module's exit hook.
EXIT_SCRIPT = """
import atexit, sys
sys.path[:0] = {path!r}
atexit.register(lambda: print("left:", sys.modules["_vorn_pybind"].list_mock_ports()))
import _vorn_pybind as vorn, sim_probe
sim_probe.install_builders()
fast = vorn.register_mock_device("COM_FAST=VORN_K_520:fast", track_real_time=False)
hub = vorn.VornSerialHub("COM_FAST")
assert hub.connect()
live = vorn.register_mock_device("COM_RT=VORN_K_520:rt")
polled = vorn.VornSerialHub("COM_RT")
assert polled.connect()
polled.start_heartbeat()
polled.activate_state_polling(0.02)
vorn.register_mock_device("COM_GW")
free = sim_probe.make_simulation("free")
free.wait_time(0.001)
paused = sim_probe.make_simulation("paused")
paused.run_for_time(0.001)
print("exiting", flush=True)
"""


def test_the_interpreter_exits_promptly_with_running_simulations_and_connected_hubs():
    code, out, err, took = run_to_exit(EXIT_SCRIPT.format(path=sys.path))
    assert (code, out, err) == (0, "exiting\nleft: []\n", "")
    # Well below the 3 s a wait on a simulation that stands still may take; the seconds in
    # which a busy machine left the child without a processor are not counted.
    assert took < 2.5


def test_the_time_of_an_exit_counts_a_wait_of_its_own():
    # The time the test above measures leaves out only what the kernel held back; a busy
    # machine may start the count late, not by a second.
    code, out, err, took = run_to_exit("import atexit, time\natexit.register(time.sleep, 2.0)\n"
                                       "print('exiting', flush=True)\n")
    assert (code, out, err) == (0, "exiting\n", "")
    assert took >= 1.0
