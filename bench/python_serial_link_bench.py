"""Speed of a real serial port link against the fake device on a pseudo-terminal.

    PYTHONPATH=build/python:tests/python .venv/bin/python bench/python_serial_link_bench.py

Measures, in one run:
  * the version-checked connect (open, reader start, GetVersion within 200 ms);
  * one GetVersion round trip on a connected link;
  * one text command with a reply of three lines (the collection waits 10 ms after the
    last line, by design);
  * the transfer of a 64 KiB update package (erase and 512 chunks of 128 bytes).
Each figure is the median of several runs. The fake device is a Python process, so the
figures bound the host side from above.
"""
import statistics
import tempfile
import time

import _vorn_serial_probe as probe
from fake_device import FakeDevice, make_package

RUNS = 15
VERSION = "vorn_gw-2023.3.0-h725|GCC10|Mar  1 2023:12:00:00|abc main v1|gw|00112233"


def median_ms(action, runs=RUNS):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        action()
        times.append((time.perf_counter() - start) * 1e3)
    return statistics.median(times)


def main():
    with tempfile.TemporaryDirectory() as folder, FakeDevice(folder, version=VERSION) as device:
        link = probe.SerialLink("vorn_gw")

        def reconnect():
            link.disconnect()
            assert link.connect(device.path)

        print("connect with version check: %.2f ms" % median_ms(reconnect))
        print("GetVersion round trip:      %.2f ms" % median_ms(lambda: link.pull_version(0.5)))
        device.set_text_reply("status", ["line 1", "line 2", "line 3"])
        print("text command, 3 lines:      %.2f ms" % median_ms(lambda: link.send_ascii_command("status", 0.5)))

        path = folder + "/vorn_gw-2023.4.0-h725.update"
        with open(path, "wb") as package:
            package.write(make_package(65536))
        seconds = median_ms(lambda: link.update_firmware(path, False, False, False), runs=3) / 1e3
        print("64 KiB package transfer:    %.2f s (%.1f KiB/s)" % (seconds, 64 / seconds))
        link.disconnect()


if __name__ == "__main__":
    main()
