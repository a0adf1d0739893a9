#!/usr/bin/python3
"""Times two independent Intel HEX readers on the file the HEX benchmark wrote, and checks that they
read the same image from it: srecord's srec_cat converting it to binary (a whole process per run)
and python3-intelhex loading it (inside one interpreter). Prints key=value lines.
"""
import argparse
import os
import statistics
import subprocess
import tempfile
import time

APPLICATION_START = 0x2800


def time_srec_cat(hex_path, runs):
    times = []
    with tempfile.TemporaryDirectory() as folder:
        out = os.path.join(folder, "image.bin")
        for _ in range(runs):
            started = time.perf_counter()
            subprocess.run(["srec_cat", hex_path, "-Intel", "-offset", "-0x%X" % APPLICATION_START,
                            "-o", out, "-Binary"], check=True)
            times.append((time.perf_counter() - started) * 1000.0)
        with open(out, "rb") as f:
            image = f.read()

        # What starting the process costs: the same conversion of a file with one record.
        tiny = os.path.join(folder, "tiny.hex")
        with open(tiny, "w") as f:
            f.write(":0400000001020304F2\n:00000001FF\n")
        startup = []
        for _ in range(runs):
            started = time.perf_counter()
            subprocess.run(["srec_cat", tiny, "-Intel", "-o", out, "-Binary"], check=True)
            startup.append((time.perf_counter() - started) * 1000.0)
    return statistics.median(times), statistics.median(startup), image


def time_intelhex(hex_path, size, runs):
    from intelhex import IntelHex

    times = []
    for _ in range(runs):
        started = time.perf_counter()
        ih = IntelHex(hex_path)
        times.append((time.perf_counter() - started) * 1000.0)
    return statistics.median(times), ih.tobinstr(start=APPLICATION_START, size=size)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("hex")
    parser.add_argument("bin", help="the image the HEX file was made from")
    parser.add_argument("--runs", type=int, default=10)
    args = parser.parse_args()

    with open(args.bin, "rb") as f:
        expected = f.read()

    srec_ms, srec_startup_ms, srec_image = time_srec_cat(args.hex, args.runs)
    intelhex_ms, intelhex_image = time_intelhex(args.hex, len(expected), max(3, args.runs // 2))

    print("hex_bytes=%d" % os.path.getsize(args.hex))
    print("srec_cat_ms=%.2f" % srec_ms)
    print("srec_cat_startup_ms=%.2f" % srec_startup_ms)
    print("srec_cat_agrees=%s" % ("yes" if srec_image == expected else "no"))
    print("intelhex_ms=%.2f" % intelhex_ms)
    print("intelhex_agrees=%s" % ("yes" if intelhex_image == expected else "no"))


if __name__ == "__main__":
    main()
