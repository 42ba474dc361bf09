"""One complete simulated actuator turning at 300 rpm, stepped directly from Python, side
by side with the same actuator and script in C++ (`actuator_bench`'s
BM_CompleteActuatorAt300Rpm): what the module adds to the firmware's own cost.

    PYTHONPATH=build/python .venv/bin/python bench/python_actuator_bench.py [rounds]

The set-up is the C++ benchmark's: a VORN_K_140 without heartbeat, its state feed at
100 Hz, a speed target of 300 rpm, one simulated second to settle, then `run_for_time`
in pieces of one simulated second for at least 2 wall seconds, pacing to real time off. The rounds (5 unless given)
alternate Python and C++, so that a change of the machine's load touches both alike;
printed are both medians of simulated seconds per wall second and their ratio (goal:
Python within 5 % of C++). Without the C++ benchmark beside the module (a build
configured with -DVORN_BUILD_BENCH=ON), only the Python figure.
"""
import json
import os
import statistics
import subprocess
import sys
import time

import _vorn_pybind as vorn

CPP_BENCH = os.path.join(os.path.dirname(os.path.abspath(vorn.__file__)), os.pardir, "bench", "actuator_bench")
CPP_CASE = "BM_CompleteActuatorAt300Rpm/"
MIN_WALL = 2.0  # seconds, as the C++ case's MinTime


def from_python():
    sim = vorn.VornMCSim("actuator", vorn.VornModel.VORN_K_140)
    conf = sim.get_configuration()
    conf.heartbeat_timeout = vorn.milliseconds(0)
    conf.state_feed_freq = vorn.hertz(100)
    sim.set_configuration(conf, True)
    sim.run_until_init_done()
    sim.set_speed(vorn.revolutions_per_minute(300))
    sim.run_for_time(1.0)  # settled
    seconds = 0
    start = time.perf_counter()
    while time.perf_counter() - start < MIN_WALL:
        sim.run_for_time(1.0)
        seconds += 1
    wall = time.perf_counter() - start
    # With the default speed gains the last rpm close slowly: turning is what counts here.
    speed = float(sim.get_latest_state().speed)
    assert speed > 100, f"the actuator turns at {speed:.0f} rpm, not 300"
    sim.reset()
    return seconds / wall


def from_cpp():
    out = subprocess.run([CPP_BENCH, f"--benchmark_filter={CPP_CASE}", "--benchmark_format=json"],
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)["benchmarks"][0]["sim_s_per_wall_s"]


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    with_cpp = os.access(CPP_BENCH, os.X_OK)
    python, cpp = [], []
    for _ in range(rounds):
        python.append(from_python())
        if with_cpp:
            cpp.append(from_cpp())
    print("one actuator turning at 300 rpm, simulated s per wall s (median of", rounds, "rounds)")
    print(f"  from Python: {statistics.median(python):6.1f}   rounds: {' '.join(f'{x:.1f}' for x in python)}")
    if with_cpp:
        print(f"  in C++:      {statistics.median(cpp):6.1f}   rounds: {' '.join(f'{x:.1f}' for x in cpp)}")
        print(f"  Python / C++: {statistics.median(python) / statistics.median(cpp):.3f}")


if __name__ == "__main__":
    main()
