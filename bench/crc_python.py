"""CRC throughput of Python's binascii.crc_hqx (CRC-16/XMODEM) and zlib.crc32
on the sizes bench_comm measures. Run with .venv/bin/python."""

import binascii
import random
import timeit
import zlib

SIZES = [64, 511, 4096, 1 << 20]
CALLS = {
    "binascii.crc_hqx": "crc_hqx(data, 0)",
    "zlib.crc32": "crc32(data)",
}


def measure(name, statement, data):
    number = max(1, (1 << 24) // len(data))
    scope = {"crc_hqx": binascii.crc_hqx, "crc32": zlib.crc32, "data": data}
    best = min(timeit.repeat(statement, globals=scope, number=number, repeat=5)) / number
    print(f"{name:<16} {len(data):>8} B  {best * 1e9:>12.1f} ns  {best * 1e9 / len(data):>7.3f} ns/B  "
          f"{len(data) / best / 1e6:>9.1f} MB/s")


def main():
    rng = random.Random(42)
    for size in SIZES:
        data = bytes(rng.getrandbits(8) for _ in range(size))
        for name, statement in CALLS.items():
            measure(name, statement, data)


if __name__ == "__main__":
    main()
