"""Speed of the Python face of records and units, against the standard library.

    PYTHONPATH=build/python .venv/bin/python bench/python_records_bench.py

Measures, in one run:
  * serialize()/deserialize() of the actuator configuration record against
    struct.pack/struct.unpack of the same 484-byte layout (goal: at least as fast);
  * property read and write of a unit member (goal: under 150 ns each);
  * the import time of the module in a fresh interpreter (goal: under 150 ms).
Each figure is the best of several repeats, in nanoseconds per call unless noted.
"""
import os
import struct
import subprocess
import sys
import timeit

import _vorn_pybind as vorn

REPEATS = 7


def best_ns(stmt, env, number):
    return min(timeit.repeat(stmt, globals=env, number=number, repeat=REPEATS)) / number * 1e9


def layout_of(record):
    """The struct format and the plain values of a record's binary form, member by member."""
    fields = type(record).dtype.fields
    fmt, values = "", []
    for name, value in record.as_dict().items():
        if hasattr(value, "get_serial_size"):              # nested record
            inner_fmt, inner_values = layout_of(value)
            fmt += inner_fmt
            values += inner_values
        elif isinstance(value, list):                       # name array or byte table
            fmt += "%ds" % len(value)
            values.append(b"".join(v if isinstance(v, bytes) else v.encode("latin-1") for v in value))
        elif isinstance(value, bytes):                      # one-byte member
            fmt += "c"
            values.append(value)
        elif isinstance(value, bool):
            fmt += "?"
            values.append(value)
        elif hasattr(value, "__members__") or hasattr(type(value), "__members__"):   # enum: one byte
            fmt += "b"
            values.append(int(value))
        elif isinstance(value, int):
            fmt += {"<u2": "H", "<i2": "h", "<u4": "I"}[fields[name][0].str]
            values.append(value)
        else:                                               # float or unit value
            fmt += "f"
            values.append(float(value))
    return fmt, values


def import_time_ms():
    code = "import time; t = time.perf_counter(); import _vorn_pybind; print(time.perf_counter() - t)"
    times = [float(subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                                  env=os.environ).stdout) for _ in range(REPEATS)]
    return min(times) * 1e3


def main():
    config = vorn.get_default_configuration(vorn.VornModel.VORN_K_140, "bench")
    fmt, values = layout_of(config)
    layout = struct.Struct("<" + fmt)
    assert layout.size == 484 == config.get_serial_size(), layout.size
    data = config.serialize()
    assert layout.pack(*values) == data and layout.unpack(data)[0] == values[0]

    env = dict(config=config, layout=layout, values=values, data=data, current=vorn.amperes(12.5),
               pack=struct.pack, unpack=struct.unpack, fmt="<" + fmt)
    rows = [
        ("config.serialize()", best_ns("config.serialize()", env, 200000)),
        ("struct.Struct.pack(*values)", best_ns("layout.pack(*values)", env, 200000)),
        ("struct.pack(fmt, *values)", best_ns("pack(fmt, *values)", env, 200000)),
        ("config.deserialize(data)", best_ns("config.deserialize(data)", env, 200000)),
        ("struct.Struct.unpack(data)", best_ns("layout.unpack(data)", env, 200000)),
        ("struct.unpack(fmt, data)", best_ns("unpack(fmt, data)", env, 200000)),
        ("read config.phase_current_max", best_ns("config.phase_current_max", env, 2000000)),
        ("write config.phase_current_max", best_ns("config.phase_current_max = current", env, 2000000)),
    ]
    width = max(len(name) for name, _ in rows)
    for name, ns in rows:
        print(f"{name:<{width}}  {ns:9.1f} ns")
    print(f"{'import _vorn_pybind':<{width}}  {import_time_ms():9.1f} ms")


if __name__ == "__main__":
    main()
