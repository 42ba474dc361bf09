"""Speed of a fleet: a gateway with N actuators (VORN_K_140) behind it on the CAN bus,
driven from Python over the mock port, pacing to real time off.

    PYTHONPATH=build/python .venv/bin/python bench/python_fleet_bench.py [simulated seconds] [N ...]

For each N (1, 2, 4, 8, 16 unless given): a hub connected over the mock port (its
heartbeat every 100 ms), every actuator turning at 300 rpm and sending its state feed at
100 Hz. Once they turn, the Python thread waits on the gateway's clock for the given
simulated time (3 s by default). Printed per N: simulated seconds per wall second, the
cores the process kept busy meanwhile (its CPU time over the wall time) and actuator-
seconds per wall second (N times the first figure).
"""
import resource
import sys
import time
from datetime import timedelta

import _vorn_pybind as vorn

SPIN_UP = 0.5  # simulated seconds for the actuators to reach their speed
ACK = timedelta(milliseconds=100)


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def fleet(n, seconds):
    spec = "COM_FLEET=VORN_GW:gateway" + "".join(f"+VORN_K_140:a{i + 1}" for i in range(n))
    handle = vorn.register_mock_device(spec, track_real_time=False)
    hub = vorn.VornSerialHub(handle.port_name)
    assert hub.connect()
    clock = hub.get_time_source()
    clients = []
    for node in hub.scan_vorn_can():
        client = vorn.VornClientCpp(hub, node.id)
        assert client.connect()
        assert client.configure_state_feed(vorn.hertz(100))
        assert client.command_speed(vorn.revolutions_per_minute(300), ACK)
        clients.append(client)
    assert len(clients) == n, f"{len(clients)} of {n} actuators found"
    clock.sleep_for(SPIN_UP)

    sim_start, wall_start, cpu_start = clock.simulated_time(), time.perf_counter(), cpu_seconds()
    clock.sleep_for(seconds)
    wall = time.perf_counter() - wall_start
    cpu = cpu_seconds() - cpu_start
    simulated = (clock.simulated_time() - sim_start).total_seconds()

    states = [c.get_latest_state() for c in clients]
    assert all(s.fault == vorn.FaultType.NoFault for s in states), [s.fault for s in states]
    # With the default speed gains the last rpm close slowly: turning is what counts here.
    still = [round(float(s.speed)) for s in states if float(s.speed) < 100]
    assert not still, f"actuators not turning: {still} rpm"
    hub.disconnect(True)
    vorn.clear_mock_devices()
    return simulated / wall, cpu / wall


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 3.0
    sizes = [int(a) for a in sys.argv[2:]] or [1, 2, 4, 8, 16]
    print(f"{'N':>3} {'sim s / wall s':>15} {'cores':>6} {'actuator-s / wall s':>20}")
    for n in sizes:
        speed, cores = fleet(n, seconds)
        print(f"{n:>3} {speed:>15.2f} {cores:>6.2f} {n * speed:>20.1f}", flush=True)


if __name__ == "__main__":
    main()
