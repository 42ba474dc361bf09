"""Speed of the simulation from Python: simulated seconds per wall second of the quick
start's set-up (a gateway, a VORN_K_520 and a VORN_T_280 behind it on the CAN bus) with
host traffic, pacing to real time off.

    PYTHONPATH=build/python .venv/bin/python bench/python_sim_bench.py [simulated seconds]

Host traffic: a hub connected over the mock port (its heartbeat every 100 ms), both
actuators sending their state feed at 100 Hz, and a speed setpoint every 10 ms of
simulated time, to each actuator in turn, sent without waiting for its acknowledgement.
The Python loop waits on the simulation's clock between setpoints, so it runs as fast as
the devices do. For comparison, the same set-up without host traffic, and one actuator
alone, driven and stepped directly. Goal: at least 8 times real time with traffic.
"""
import sys
import time
from datetime import timedelta

import _vorn_pybind as vorn

SPEC = "COM_BENCH=VORN_GW:gateway_1+VORN_K_520:actuator_1+VORN_T_280:actuator_2"
SETPOINT_PERIOD = 0.01


def set_up():
    handle = vorn.register_mock_device(SPEC, track_real_time=False)
    hub = vorn.VornSerialHub(handle.port_name)
    assert hub.connect()
    clock = hub.get_time_source()
    assert clock is handle.sim_instance
    clients = []
    for node in hub.scan_vorn_can():
        client = vorn.VornClientCpp(hub, node.id)
        assert client.connect()
        client.configure_state_feed(vorn.hertz(100))
        clients.append(client)
    assert len(clients) == 2
    return hub, clock, clients


def with_traffic(seconds):
    hub, clock, clients = set_up()
    speeds = [vorn.revolutions_per_minute(v) for v in (100, 200, 150, -100)]
    no_wait = timedelta(0)
    sim_start, wall_start = clock.simulated_time(), time.perf_counter()
    steps = int(seconds / SETPOINT_PERIOD)
    for i in range(steps):
        clients[i % 2].command_speed(speeds[(i // 50) % len(speeds)], no_wait)
        clock.sleep_for(SETPOINT_PERIOD)
    wall = time.perf_counter() - wall_start
    simulated = (clock.simulated_time() - sim_start).total_seconds()
    states = [c.get_latest_state() for c in clients]
    assert all(s.fault == vorn.FaultType.NoFault for s in states), [s.fault for s in states]
    hub.disconnect(True)
    vorn.clear_mock_devices()
    return simulated, wall


def without_traffic(seconds):
    gateway = vorn.register_mock_device(SPEC, track_real_time=False).sim_instance
    start = gateway.simulated_time()
    wall_start = time.perf_counter()
    gateway.sleep_for(seconds)
    wall = time.perf_counter() - wall_start
    simulated = (gateway.simulated_time() - start).total_seconds()
    vorn.clear_mock_devices()
    return simulated, wall


def lone_actuator(seconds):
    sim = vorn.VornMCSim("alone", vorn.VornModel.VORN_K_520)
    conf = sim.get_configuration()
    conf.heartbeat_timeout = vorn.milliseconds(0)  # no host: no heartbeat to wait for
    sim.set_configuration(conf, True)
    sim.run_until_init_done()
    sim.set_speed(vorn.revolutions_per_minute(200))
    wall_start = time.perf_counter()
    sim.run_for_time(seconds)
    return seconds, time.perf_counter() - wall_start


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 5.0
    for title, run in (("three devices, hub, feeds at 100 Hz, a setpoint every 10 ms", with_traffic),
                       ("three devices, no host traffic", without_traffic),
                       ("one actuator stepped directly, turning at 200 rpm", lone_actuator)):
        simulated, wall = run(seconds)
        print(f"{title}:\n  {simulated:.2f} s simulated in {wall:.2f} s: {simulated / wall:.1f} x real time")


if __name__ == "__main__":
    main()
