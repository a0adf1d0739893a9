#!/usr/bin/env python3
"""Starts the tool with no interface attached and measures what it costs while it searches.

Prints key=value lines: the time from launch to the first painted frame (median of several
launches), the CPU time per minute of searching, and the resident memory. Needs a display.
"""
import argparse
import os
import queue
import statistics
import subprocess
import threading
import time

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
reported = {}


def launch(command):
    started = time.monotonic_ns()
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(line) for line in process.stdout], daemon=True).start()
    return started, process, lines


def first_paint_ms(started, lines, timeout=30.0):
    deadline = time.monotonic() + timeout
    while True:
        try:
            line = lines.get(timeout=max(0.0, deadline - time.monotonic()))
        except queue.Empty:
            raise RuntimeError("no first frame within %.0f s" % timeout)
        key, _, value = line.strip().partition("=")
        if key == "display_refresh_hz":
            reported["display_refresh_hz"] = value
        elif key == "first_paint_monotonic_ns":
            return (int(value) - started) / 1e6


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # Fields 14 and 15 of the file (utime, stime), counted after the command name.
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def memory_kb(pid):
    values = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                values[key] = int(rest.split()[0])
    return values


def stop(process):
    process.terminate()
    try:
        process.wait(timeout=5)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("app", nargs=argparse.REMAINDER, help="the command to start, after the options")
    parser.add_argument("--seconds", type=float, default=60.0, help="length of the CPU measurement")
    parser.add_argument("--settle", type=float, default=5.0, help="time left to start-up before measuring")
    parser.add_argument("--launches", type=int, default=5, help="launches for the first-frame time")
    args = parser.parse_args()

    frames = []
    for _ in range(args.launches - 1):
        started, process, lines = launch(args.app)
        try:
            frames.append(first_paint_ms(started, lines))
        finally:
            stop(process)

    started, process, lines = launch(args.app)
    try:
        frames.append(first_paint_ms(started, lines))
        time.sleep(args.settle)
        cpu_before, wall_before = cpu_seconds(process.pid), time.monotonic()
        time.sleep(args.seconds)
        cpu_after, wall_after = cpu_seconds(process.pid), time.monotonic()
        memory = memory_kb(process.pid)
        alive = process.poll() is None
    finally:
        stop(process)

    per_minute_ms = (cpu_after - cpu_before) * 1000.0 * 60.0 / (wall_after - wall_before)
    print("first_frame_median_ms=%.1f" % statistics.median(frames))
    print("first_frame_max_ms=%.1f" % max(frames))
    print("first_frame_launches=%d" % len(frames))
    print("cpu_ms_per_minute=%.1f" % per_minute_ms)
    print("cpu_share_percent=%.3f" % (per_minute_ms / 600.0))
    print("measured_seconds=%.1f" % (wall_after - wall_before))
    print("rss_kb=%d" % memory.get("VmRSS", 0))
    print("rss_peak_kb=%d" % memory.get("VmHWM", 0))
    print("alive=%s" % ("yes" if alive else "no"))
    print("display_refresh_hz=%s" % reported.get("display_refresh_hz", "?"))


if __name__ == "__main__":
    main()
