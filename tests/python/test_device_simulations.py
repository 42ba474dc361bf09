"""The simulated devices driven directly: VornMCSim built from Python and stepped in
simulated time, the gateway set-ups of the mock-device registry with their actuators, and
the links and faults a program forces on them. The actuators run the real firmware on
their motor model; without real-time pacing a step costs only what it computes."""

import _thread
import copy
import re
import threading
import time
from datetime import timedelta

import pytest

import _vorn_pybind as vorn

MS = timedelta(milliseconds=1)
PWM_HZ = 30000  # the control loop, and so the sampling, of the default configuration
USB, UART, CAN = vorn.ConnectionType.USB, vorn.ConnectionType.UART, vorn.ConnectionType.CAN


@pytest.fixture
def sim():
    return vorn.VornMCSim("a1", vorn.VornModel.VORN_K_520)


@pytest.fixture
def started(sim):
    sim.run_until_init_done()
    return sim


@pytest.fixture
def registry():
    yield
    vorn.clear_mock_devices()


def magnitude(row):
    """The length of the current vector of one row of phase currents (its peak phase
    current: the Clarke transform that keeps amplitudes)."""
    a, b, _ = row
    return (a * a + (a + 2 * b) ** 2 / 3) ** 0.5


def rotations(currents):
    """Electrical turns in a run of phase-current rows: rising zero crossings of phase a."""
    a = [row[0] for row in currents]
    return sum(1 for before, after in zip(a, a[1:]) if before < 0 <= after)


def test_a_new_actuator_is_a_simulation_at_time_zero(sim):
    assert isinstance(sim, vorn.SimulationController)
    assert (sim.name, sim.description()) == ("a1", "vorn_mc: a1")
    assert not sim.is_running() and sim.is_paused()
    assert sim.simulated_time() == timedelta(0)
    # The model's defaults; the name is the simulation's, not the configuration's.
    assert sim.get_configuration() == vorn.get_default_configuration(vorn.VornModel.VORN_K_520)
    assert sim.initial_sim_state.environment.v_supply == vorn.volts(48)


@pytest.mark.parametrize("make, error, text", [
    (lambda: vorn.VornMCSim("gw", vorn.VornModel.VORN_GW), RuntimeError, "Unknown motor type for"),
    (lambda: vorn.VornMCSim("a1"), TypeError, "incompatible constructor arguments"),
    (lambda: vorn.VornMCSim("a1", 3), TypeError, "incompatible constructor arguments"),
    (lambda: vorn.VornGatewaySim(), TypeError, "No constructor defined!"),
    (lambda: vorn.sampled_fault_entry_t(), TypeError, "No constructor defined!"),
])
def test_what_cannot_be_built(make, error, text):
    with pytest.raises(error, match=text):
        make()


@pytest.mark.parametrize("read, text", [
    (lambda sim: sim.env_inputs, "motor model is not set - was the simulation started\\?"),
    (lambda sim: sim.get_latest_state(), "vorn_mc is not set - was the simulation started\\?"),
    (lambda sim: sim.plug(USB), "sim init not done"),
])
def test_what_needs_a_started_simulation(sim, read, text):
    with pytest.raises(RuntimeError, match=text):
        read(sim)
    assert not sim.is_plugged(USB)


@pytest.mark.parametrize("duration", [0.01, 10 * MS])
def test_run_for_time_runs_the_firmware_and_pauses(started, duration):
    start = started.simulated_time()
    assert started.is_running() and started.is_paused()
    started.run_for_time(duration)
    assert started.simulated_time() - start == 10 * MS
    assert started.is_paused()
    assert float(started.get_latest_state().input_voltage) == pytest.approx(48, abs=0.5)


def test_q_current_turns_the_motor_and_d_current_holds_it():
    # Field-oriented control at its set-point: the three phase currents add up to zero,
    # peak at the commanded current, and rotate with the rotor only when they make torque.
    turns = {}
    for name, q, d in (("q", 5, 0), ("d", 0, 5)):
        sim = vorn.VornMCSim(name, vorn.VornModel.VORN_K_520)
        sim.run_until_init_done()
        sim.set_current(vorn.amperes(q), vorn.amperes(d))
        sim.run_for_time(0.2)
        sim.start_sampling(3000)
        sim.run_for_time(0.2)
        currents = sim.sampled_currents
        assert len(currents) == 3000
        assert max(abs(sum(row)) for row in currents) < 0.05
        assert max(max(abs(i) for i in row) for row in currents) == pytest.approx(5, rel=0.05)
        turns[name] = rotations(currents)
    assert turns["q"] >= 3 and turns["d"] == 0


def test_setpoints_take_effect_when_the_simulation_steps(started):
    started.start_sampling()
    started.set_current(vorn.amperes(4), vorn.amperes(0))
    assert started.sampled_currents == []  # injected, not run
    started.run_for_time(100 * MS)  # the current loop settles within some 60 ms
    assert magnitude(started.sampled_currents[-1]) == pytest.approx(4, rel=0.05)
    started.release_motor()
    started.run_for_time(20 * MS)
    assert magnitude(started.sampled_currents[-1]) < 0.1


def test_setpoint_units(started):
    started.set_dutycycle(0.25)  # a plain float converts to dutycycles only
    started.set_dutycycle(vorn.dutycycles(0.1))
    started.set_speed(vorn.revolutions_per_minute(100))
    started.set_position(vorn.degrees(90))
    for call in (lambda: started.set_current(1.0, 0.0), lambda: started.set_speed(100.0),
                 lambda: started.set_position(vorn.revolutions_per_minute(1)), lambda: started.set_dutycycle(1)):
        with pytest.raises(TypeError, match="incompatible function arguments"):
            call()
    started.run_for_time(MS)


def test_sample_counts(started):
    started.start_sampling(5)
    started.run_for_time(10 * MS)
    assert len(started.sampled_currents) == 5
    started.start_sampling()  # without end: one sample per PWM period
    started.run_for_time(10 * MS)
    assert len(started.sampled_currents) == pytest.approx(5 + 10 * PWM_HZ // 1000, abs=2)
    started.stop_sampling()
    started.run_for_time(10 * MS)
    assert len(started.sampled_currents) == pytest.approx(5 + 10 * PWM_HZ // 1000, abs=2)
    started.set_sampling(-1)
    started.run_for_time(MS)
    started.set_sampling(0)
    assert len(started.sampled_currents) > 5 + 10 * PWM_HZ // 1000
    rows = started.sampled_currents
    assert all(len(row) == 3 and all(isinstance(i, float) for i in row) for row in rows)
    with pytest.raises(TypeError):
        started.start_sampling(-1)
    with pytest.raises(RuntimeError, match="capacity 0 refused"):
        started.reset_sampling_buffer(0)
    started.reset_sampling_buffer(100)
    started.reset_sampling_buffer(**{"circular buffer capacity": 50})


def test_a_forced_fault_is_sampled_with_its_time(started):
    started.start_sampling()
    started.run_for_time(5 * MS)
    assert started.get_sampled_faults() == []
    forced_at = started.simulated_time()
    started.force_fault(vorn.FaultType.MotorOverheat)
    started.run_for_time(5 * MS)
    faults = started.get_sampled_faults()
    assert [entry.fault for entry in faults] == [vorn.FaultType.MotorOverheat]
    entry = faults[0]
    assert isinstance(entry.time, vorn.seconds)
    assert float(forced_at.total_seconds()) <= float(entry.time) <= float(forced_at.total_seconds()) + 0.001
    with pytest.raises(AttributeError):
        entry.fault = vorn.FaultType.NoFault
    assert faults[0] is not started.get_sampled_faults()[0], "copies"


@pytest.mark.parametrize("value", [100, -1, 127])
def test_a_fault_outside_fault_type_is_refused(started, value):
    started.start_sampling()
    with pytest.raises(RuntimeError, match="force_fault: %d is no FaultType value - choose 0 to 13" % value):
        started.force_fault(vorn.FaultType(value))
    started.run_for_time(5 * MS)
    assert started.get_sampled_faults() == []


@pytest.mark.parametrize("duration", [timedelta.max, timedelta(days=106752), timedelta(microseconds=2 ** 64 + 1e6)])
def test_a_run_longer_than_the_clocks_count_is_refused(started, duration):
    before = started.simulated_time()
    with pytest.raises(OverflowError, match="does not fit the clocks"):
        started.run_for_time(duration)
    assert started.simulated_time() == before


@pytest.mark.parametrize("volts, fault", [(90, vorn.FaultType.OverVoltage), (5, vorn.FaultType.UnderVoltage)])
def test_a_supply_out_of_range_is_a_fault(started, volts, fault):
    started.start_sampling()
    started.env_inputs.v_supply = vorn.volts(volts)
    started.run_for_time(10 * MS)
    assert [entry.fault for entry in started.get_sampled_faults()] == [fault]


NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize("command, text", [
    (lambda sim: sim.set_current(vorn.amperes(NAN), vorn.amperes(0)), "set_current: q must be a finite number, not nan A"),
    (lambda sim: sim.set_dutycycle(NAN), "set_dutycycle: duty must be a finite number, not nan duty"),
    (lambda sim: sim.set_speed(vorn.revolutions_per_minute(INF)), "set_speed: speed must be a finite number, not inf rpm"),
    (lambda sim: sim.set_position(vorn.degrees(NAN)), "set_position: position must be a finite number, not nan deg"),
])
def test_a_setpoint_that_is_no_number_is_refused_and_the_next_one_drives_the_motor(started, command, text):
    with pytest.raises(ValueError, match=re.escape(text)):
        command(started)
    started.start_sampling()
    started.set_current(vorn.amperes(4), vorn.amperes(0))
    started.run_for_time(100 * MS)
    assert magnitude(started.sampled_currents[-1]) == pytest.approx(4, rel=0.05)


def spoiled_environment():
    env = vorn.env_state_t()
    env.inertia = vorn.grams_cm2(-5)  # a record holds it; the running model refuses it
    return env.serialize()


@pytest.mark.parametrize("write, text", [
    (lambda env: setattr(env, "inertia", vorn.grams_cm2(0)), "env_inputs.inertia must be above 0, not 0 g_cm2"),
    (lambda env: setattr(env, "v_supply", vorn.volts(NAN)), "env_inputs.v_supply must be a finite number, not nan V"),
    (lambda env: env.__setitem__("brake_torque", vorn.newton_meters(NAN)),
     "env_inputs.brake_torque must be a finite number, not nan Nm"),
    (lambda env: env.__setitem__(5, vorn.newton_meters_per_rpm(-1)),
     "env_inputs.friction must not be negative, not -1 Nm_per_rpm"),
    (lambda env: env.deserialize(spoiled_environment()), "env_inputs.inertia must be above 0, not -5 g_cm2"),
])
def test_env_inputs_refuse_what_the_motor_model_cannot_follow(started, write, text):
    env = started.env_inputs
    before = copy.deepcopy(env)
    with pytest.raises(ValueError, match=re.escape(text)):
        write(env)
    assert started.env_inputs == before, "nothing changed"
    assert isinstance(env, vorn.env_state_t)
    env.external_load = vorn.newton_meters(100)  # large, but a load the model follows
    assert started.env_inputs.external_load == vorn.newton_meters(100)
    with pytest.raises(TypeError, match="v_supply: incompatible value"):
        env.v_supply = 48.0


def test_a_start_state_the_motor_model_cannot_follow_is_refused(sim):
    state = vorn.initial_sim_state_t()
    state.hardware.ld = vorn.microhenries(0)
    with pytest.raises(ValueError, match=re.escape("initial_sim_state.hardware.ld must be above 0, not 0 uH")):
        sim.initial_sim_state = state
    assert sim.initial_sim_state.hardware.ld != vorn.microhenries(0)
    # Written in place, it is refused by the start that builds the model.
    sim.initial_sim_state.physics.init_speed = vorn.revolutions_per_minute(NAN)
    with pytest.raises(ValueError, match=re.escape("initial_sim_state.physics.init_speed must be a finite number")):
        sim.run_until_init_done()
    assert not sim.is_running()
    sim.initial_sim_state.physics.init_speed = vorn.revolutions_per_minute(0)
    sim.reset()
    sim.run_until_init_done()
    assert sim.is_running()


def test_a_watchdog_fault_reboots_the_firmware(started):
    started.set_current(vorn.amperes(5), vorn.amperes(0))
    started.run_for_time(50 * MS)
    started.force_fault(vorn.FaultType.Watchdog)
    started.run_for_time(200 * MS)
    assert started.is_running()
    # The plant went on turning across the reboot; the new firmware starts released.
    assert float(started.get_latest_state().input_voltage) == pytest.approx(48, abs=0.5)


def test_initial_sim_state_is_read_at_the_first_start(sim):
    state = sim.initial_sim_state
    state.environment.v_supply = vorn.volts(30)  # refers into the simulation
    replaced = vorn.initial_sim_state_t()
    replaced.environment.v_supply = vorn.volts(36)
    replaced.physics.init_temp = vorn.celsius(30)
    sim.initial_sim_state = replaced
    replaced.environment.v_supply = vorn.volts(12)  # a copy went in
    assert sim.initial_sim_state.environment.v_supply == vorn.volts(36)
    sim.run_until_init_done()
    assert sim.env_inputs.v_supply == vorn.volts(36)
    with pytest.raises(AttributeError):
        sim.env_inputs = vorn.env_state_t()


def test_set_configuration_before_and_after_the_start(sim):
    conf = sim.get_configuration()
    conf.phase_current_max = vorn.amperes(12)
    sim.set_configuration(conf, False)  # nothing runs yet: nothing changes
    assert sim.get_configuration().phase_current_max != vorn.amperes(12)
    sim.set_configuration(conf, True)  # kept for the first start's blank flash
    sim.run_until_init_done()
    assert sim.get_configuration().phase_current_max == vorn.amperes(12)
    conf.phase_current_max = vorn.amperes(10)
    sim.set_configuration(conf, False)
    assert sim.get_configuration().phase_current_max == vorn.amperes(10)
    assert sim.is_paused()


def float_members(conf):
    """The members that hold a float, plain or in a unit."""
    return [name for name, value in conf.as_dict().items() if isinstance(value, float) or hasattr(value, "to_float")]


def test_set_configuration_refuses_every_member_that_is_no_finite_number(sim):
    before = sim.get_configuration()
    members = float_members(before)
    assert len(members) == 99
    for started in (False, True):
        if started:
            sim.run_until_init_done()
            before = sim.get_configuration()
        for member, bad in zip(members, [NAN, INF, -INF] * len(members)):
            conf = copy.deepcopy(before)
            conf[member] = type(conf[member])(bad)
            with pytest.raises(ValueError, match=rf"^set_configuration: configuration member {member} "
                                                 rf"must be a finite number, not -?(nan|inf)\b"):
                sim.set_configuration(conf, True)
        assert sim.get_configuration() == before
    # Nothing was kept for a blank flash either.
    sim.reset()
    sim.run_until_init_done()
    assert sim.get_configuration() == before


def load_the_motor(sim):
    sim.set_speed(vorn.revolutions_per_minute(100))
    sim.run_for_time(50 * MS)
    sim.env_inputs.external_load = vorn.newton_meters(10)


@pytest.mark.parametrize("member, expose, fault", [
    ("supply_voltage_max", lambda sim: setattr(sim.env_inputs, "v_supply", vorn.volts(80)), vorn.FaultType.OverVoltage),
    ("supply_voltage_min", lambda sim: setattr(sim.env_inputs, "v_supply", vorn.volts(5)), vorn.FaultType.UnderVoltage),
    ("phase_current_fault", load_the_motor, vorn.FaultType.OverCurrent),
])
def test_a_protection_that_a_nan_would_switch_off_stays_on(started, member, expose, fault):
    conf = started.get_configuration()
    conf[member] = type(conf[member])(NAN)
    with pytest.raises(ValueError, match=member):
        started.set_configuration(conf, False)
    started.start_sampling()
    expose(started)
    started.run_for_time(300 * MS)
    assert [entry.fault for entry in started.get_sampled_faults()][:1] == [fault]


def test_reset_stops_a_running_actuator_and_the_env_record_outlives_its_model(started):
    started.run_for_time(10 * MS)
    old = started.env_inputs
    started.reset()
    assert not started.is_running()
    with pytest.raises(RuntimeError, match="motor model is not set"):
        started.env_inputs
    # The record keeps the dropped model: reading and writing it is safe, and reaches
    # nothing the new start uses.
    assert old.v_supply == vorn.volts(48)
    old.v_supply = vorn.volts(20)
    started.run_for_time(10 * MS)
    assert started.simulated_time() == 10 * MS
    assert started.env_inputs.v_supply == vorn.volts(48)
    assert started.env_inputs is not old


def test_reads_while_the_simulation_runs_freely(started):
    # The sim thread grows the sample lists and may rebuild the firmware: every read is
    # taken at a step of the sim thread and handed over.
    started.set_track_real_time(True)
    started.set_current(vorn.amperes(3), vorn.amperes(0))
    started.start_sampling()
    started.wait_time(MS)
    assert not started.is_paused()
    counts = []
    for _ in range(20):
        counts.append(len(started.sampled_currents))
        started.get_sampled_faults()
        assert float(started.get_latest_state().input_voltage) == pytest.approx(48, abs=0.5)
        assert started.get_configuration().can_bus_id == b"\x01"
    started.reset_sampling_buffer(10)
    assert counts == sorted(counts) and counts[-1] > counts[0]
    assert not started.is_paused()


def test_the_links_of_a_lone_actuator(registry):
    sim = vorn.get_mock_actuator(vorn.register_mock_device("COM_A=VORN_T_280:solo", track_real_time=False).port_name)
    assert isinstance(sim, vorn.VornMCSim) and vorn.get_mock_device("COM_A").sim_instance is sim
    assert sim.is_plugged(USB) and not sim.is_plugged(UART) and not sim.is_plugged(CAN)
    sim.unplug(USB)
    assert not sim.is_plugged(USB)
    sim.plug(USB)
    sim.plug(CAN)
    assert sim.is_plugged(USB) and sim.is_plugged(CAN)
    with pytest.raises(TypeError):
        sim.plug(0)
    vorn.clear_mock_devices()
    assert sim.is_running(), "Python still owns it"


def test_a_gateway_setup_lists_its_actuators(registry):
    gateway = vorn.register_mock_device("COM_GW=VORN_GW:gw+VORN_K_520:a1+VORN_T_280:a2",
                                        track_real_time=False).sim_instance
    assert isinstance(gateway, vorn.VornGatewaySim) and isinstance(gateway, vorn.SimulationController)
    assert gateway.description() == "vorn_gw: gw + vorn_mc: a1 + vorn_mc: a2"
    first = gateway.mock_mc_sims
    assert [type(a) for a in first] == [vorn.VornMCSim, vorn.VornMCSim]
    assert [a.name for a in first] == ["a1", "a2"]
    assert gateway.mock_mc_sims is not first and gateway.mock_mc_sims[0] is first[0]
    assert [a.get_configuration().can_bus_id for a in first] == [b"\x02", b"\x03"]
    assert gateway.is_plugged(USB) and gateway.is_plugged(CAN) and not gateway.is_plugged(UART)
    assert all(a.is_plugged(CAN) and not a.is_plugged(USB) for a in first)
    gateway.set_verbose(1)
    assert [a.get_verbose() for a in first] == [1, 1]
    gateway.set_verbose(0)
    assert vorn.get_mock_actuator("COM_GW") is None


def test_a_bare_port_name_is_the_default_gateway_setup(registry):
    gateway = vorn.register_mock_device("COM_BARE").sim_instance
    assert isinstance(gateway, vorn.VornGatewaySim)
    assert gateway.description() == "vorn_gw: gateway_1 + vorn_mc: Vorn#1"
    assert vorn.get_mock_actuator("COM_BARE") is None


@pytest.mark.parametrize("spec, link, text", [
    ("COM_A=VORN_K_520:arm", CAN, "COM_A: the device arm has no CAN link for the host - choose from: USB, UART"),
    ("COM_A=VORN_GW:gw+VORN_K_520:arm", UART, "COM_A: the device gw has no UART link for the host - choose from: USB"),
    ("COM_A=VORN_GW:gw+VORN_K_520:arm", CAN, "COM_A: the device gw has no CAN link for the host - choose from: USB"),
])
def test_a_host_link_the_device_does_not_have_is_refused_at_registration(registry, spec, link, text):
    with pytest.raises(RuntimeError, match=text):
        vorn.register_mock_device(spec, connection_type=link)
    assert vorn.list_mock_ports() == []


def test_a_gateway_without_actuators(registry):
    gateway = vorn.register_mock_device("COM_GW=VORN_GW:gw+").sim_instance
    assert gateway.mock_mc_sims == []
    assert gateway.description() == "vorn_gw: gw"


def test_an_actuator_outlives_its_gateway_entry(registry):
    gateway = vorn.register_mock_device("COM_GW=VORN_GW:gw+VORN_K_520:a1", track_real_time=False).sim_instance
    actuator = gateway.mock_mc_sims[0]
    del gateway
    vorn.clear_mock_devices()
    assert not actuator.is_running()  # the gateway stopped its actuators when it went
    actuator.reset()
    actuator.run_for_time(MS)
    assert actuator.is_running()
    # It left the set-up unplugged: started again, it is on no link of the one gone.
    assert [actuator.is_plugged(link) for link in (USB, UART, CAN)] == [False, False, False]


def test_an_actuator_runs_beside_python_threads(started):
    # The runs release the interpreter lock: a Python thread goes on meanwhile.
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.001)

    thread = threading.Thread(target=tick)
    thread.start()
    try:
        started.set_track_real_time(True)
        started.run_for_time(0.1)
    finally:
        stop.set()
        thread.join()
    # Held through the run, the lock would have let the thread tick once at most; a busy
    # machine slows each of its rounds down.
    assert len(ticks) > 5


def test_ctrl_c_ends_a_run_and_leaves_the_simulation_paused(started):
    started.set_track_real_time(True)  # 5 s of simulated time take 5 s
    threading.Timer(0.2, _thread.interrupt_main).start()
    start = time.monotonic()
    with pytest.raises(KeyboardInterrupt):
        started.run_for_time(5.0)
    assert time.monotonic() - start < 3.0  # not the run's 5 s
    assert started.is_running() and started.is_paused()
    reached = started.simulated_time()
    assert reached < timedelta(seconds=2)
    started.run_for_time(MS)  # no pause condition left behind
    # The step under way when the pause came may still have ended after the reading.
    assert reached + MS <= started.simulated_time() <= reached + 2 * MS
