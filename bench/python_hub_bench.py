"""Round-trip latency of an acknowledged setpoint through a pseudo-terminal, from Python and
from C++, against the fake gateway (the actuator behind it answers at once).

    PYTHONPATH=build/python:tests/python .venv/bin/python bench/python_hub_bench.py

Each round trip is command_current(1 A) with a 500 ms time-out: [34, 2, 241, f32, 1] out,
[34, 2, 241, 0] back. The same call with a time-out of 0 (sent, nothing awaited) shows the
cost of a call without the wait. The C++ figure runs the same call in a C++ loop (the test module
_vorn_serial_probe) on the same link, so the difference of the medians is what the
Python call adds: argument conversion, releasing and taking back the interpreter lock,
the result. The fake device is a Python process, so both figures bound the host from
above; their difference does not depend on it (goal: under 20 us).
"""
import statistics
import tempfile
import time

import _vorn_pybind as vorn
import _vorn_serial_probe as probe
from fake_gateway import FakeGateway

WARM_UP = 200
ROUND_TRIPS = 5000


def summary(seconds):
    ordered = sorted(seconds)
    return statistics.median(ordered) * 1e6, ordered[int(len(ordered) * 0.99)] * 1e6


def python_setpoints(client, count, timeout):
    current = vorn.amperes(1.0)
    seconds = []
    for _ in range(count):
        start = time.perf_counter()
        client.command_current(current, timeout)
        seconds.append(time.perf_counter() - start)
    return seconds


def main():
    with tempfile.TemporaryDirectory() as folder, FakeGateway(folder, nodes=[2]) as device:
        hub = vorn.VornSerialHub(device.path)
        assert hub.connect()
        hub.set_auto_heartbeat(False)
        client = vorn.VornClientCpp(hub, 2)
        assert client.connect()
        for title, timeout in (("acknowledged setpoint round trip", 0.5), ("setpoint sent without waiting", 0.0)):
            python_setpoints(client, WARM_UP, timeout)
            # Interleaved halves, so that a drift of the machine's load touches both alike.
            from_python, from_cpp = [], []
            for _ in range(2):
                from_python += python_setpoints(client, ROUND_TRIPS // 2, timeout)
                from_cpp += probe.time_setpoints(client, ROUND_TRIPS // 2, int(timeout * 1000))
            report(title, from_python, from_cpp)
            time.sleep(0.5)  # lets the device drain what the unacknowledged loop sent
        hub.disconnect(True)


def report(title, from_python, from_cpp):
    py_median, py_p99 = summary(from_python)
    cpp_median, cpp_p99 = summary(from_cpp)
    print("%s, %d each:" % (title, len(from_python)))
    print("  from Python: median %7.1f us, 99th percentile %7.1f us" % (py_median, py_p99))
    print("  from C++:    median %7.1f us, 99th percentile %7.1f us" % (cpp_median, cpp_p99))
    print("  Python adds: %.1f us at the median" % (py_median - cpp_median))


if __name__ == "__main__":
    main()
