"""Cost of an error raised by the module and caught in Python.

    PYTHONPATH=build/python .venv/bin/python bench/python_exceptions_bench.py

Every error of the module carries the call stack of its throw site as text; the figure is
one failing call (an unknown version comparator, raised in C++ as app_utils::Exception and
caught as RuntimeError), from a shallow Python stack and from one 100 Python frames deep.
Goal: at most 50 us per raised and caught exception. Best of several repeats.
"""
import timeit

import _vorn_pybind as vorn

REPEATS = 7
CALLS = 20000


def fail():
    try:
        vorn.version_matches_filter("1.0", "!1.0")
    except RuntimeError:
        pass


def fail_below(depth):
    if depth == 0:
        fail()
    else:
        fail_below(depth - 1)


def best_us(stmt):
    return min(timeit.repeat(stmt, number=CALLS, repeat=REPEATS)) / CALLS * 1e6


def main():
    fail()  # resolves the frames of this stack once, as a first error in a program does
    shallow = best_us(fail)
    deep = best_us(lambda: fail_below(100))
    print(f"raise and catch, shallow stack:  {shallow:6.1f} us  (goal: at most 50 us)")
    print(f"raise and catch, 100 frames deep: {deep:6.1f} us  (goal: at most 50 us)")


if __name__ == "__main__":
    main()
