#!/usr/bin/env python3
"""Turns the files bench/run left in its results folder into Markdown tables: the goals, quiet and busy, then details."""
import json
import os
import statistics
import sys


def read_pairs(path):
    values = {}
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                key, sep, value = line.strip().partition("=")
                if sep:
                    values[key] = value
    return values


def num(values, key, default=float("nan")):
    try:
        return float(values[key])
    except (KeyError, ValueError):
        return default


def us(value):
    return "%.0f µs" % value if value >= 100 else "%.1f µs" % value


def duration_ms(value):
    return "%.2f s" % (value / 1000.0) if value >= 1000 else "%.1f ms" % value


def verdict(met):
    return "**met**" if met else "**not met**"


class Table:
    def __init__(self):
        self.rows = []

    def add(self, item, figure, measured, note=""):
        self.rows.append((str(item), figure, measured, note))

    def markdown(self):
        lines = ["| # | figure | measured | goal / note |", "|---|---|---|---|"]
        lines += ["| %s | %s | %s | %s |" % row for row in self.rows]
        return "\n".join(lines)


def codec_rows(table, results):
    path = os.path.join(results, "codec.json")
    with open(path) as f:
        report = json.load(f)

    medians = {}
    for b in report["benchmarks"]:
        if b.get("aggregate_name", "median") != "median":
            continue
        scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
        medians[b["run_name"]] = (b["real_time"] * scale, b.get("label", ""), b.get("error_occurred", False))

    for name, (ns, label, failed) in medians.items():
        if name.startswith("build ") or name.startswith("check "):
            text = "failed" if failed else ("%.0f ns" % ns if ns >= 100 else "%.1f ns" % ns)
            table.add(1, "%s (%s)" % (name.replace("check ", "validate "), label), text)
    return medians


def latency_rows(table, results, paced, rate):
    read = read_pairs(os.path.join(results, "latency.txt"))
    instant = read_pairs(os.path.join(results, "upgrade-instant.txt"))

    def spread(values, name):
        return "median %s, p99 %s, max %s" % (us(num(values, name + "_median_us")), us(num(values, name + "_p99_us")),
                                               us(num(values, name + "_max_us")))

    table.add(2, "reply in → next request out, settings reads (%s round trips, instant link)" % read.get("latency_read_count", "?"),
              spread(read, "latency_read"), "on the thread the reply arrives on")
    table.add(2, "reply in → next request out, programming (%s round trips, instant link)" % instant.get("latency_program_count", "?"),
              spread(instant, "latency_program"))
    table.add(2, "reply in → next request out, programming (%s round trips, paced link)" % paced.get("latency_program_count", "?"),
              spread(paced, "latency_program"))
    table.add(2, "settings read at connection, Q8PORT Pro (INFO + 24 reads), instant link",
              duration_ms(num(instant, "connect_ms")))
    table.add(2, "settings read at connection, Q8PORT Pro, paced link",
              duration_ms(num(paced, "connect_ms")),
              "wire time %s" % duration_ms(num(paced, "connect_wire_ms")))


def upgrade_rows(table, paced, paced_runs, instant, rate):
    ratio = num(paced, "transfer_to_wire")
    ratios = sorted(num(r, "transfer_to_wire") for r in paced_runs)
    waits = num(paced, "wait_restart_ms") + num(paced, "wait_start_ms") + num(paced, "wait_confirm_ms")
    flash_ok = all(r.get("flash_verified") == "yes" for r in paced_runs + [instant])

    table.add(3, "full upgrade, 251904-byte image, link paced at %d B/s: total" % rate,
              duration_ms(num(paced, "upgrade_total_ms")),
              "flash read back equal to the image" if flash_ok else "**flash differs from the image**")
    table.add(3, "waits: restart 1000 ms and the search for the bootloader / 500 ms before START / 100 ms before CONFIRM",
              "%s / %s / %s" % (duration_ms(num(paced, "wait_restart_ms")), duration_ms(num(paced, "wait_start_ms")),
                                duration_ms(num(paced, "wait_confirm_ms"))),
              "%s in all, shown apart" % duration_ms(waits))
    table.add(3, "transfer: total − fixed waits", duration_ms(num(paced, "transfer_ms")),
              "%s requests, %s replies" % (paced.get("upgrade_requests", "?"), paced.get("upgrade_replies", "?")))
    table.add(3, "wire time: %s bytes at %d B/s" % (paced.get("upgrade_bytes", "?"), rate),
              duration_ms(num(paced, "upgrade_wire_ms")))
    table.add(3, "transfer ÷ wire time (median of %d runs)" % len(paced_runs), "%.3f" % ratio,
              "runs %s" % ", ".join("%.3f" % r for r in ratios))
    table.add(3, "time beyond the wire in that run: simulated link late / tool",
              "%s / %s" % (duration_ms(num(paced, "programming_link_late_ms")), duration_ms(num(paced, "programming_tool_ms"))),
              "ADDRESS/DATA/FINISH round trips; simulated interface's thread real-time: %s"
              % paced.get("device_thread_realtime", "?"))
    table.add(3, "full upgrade, instant link: total / transfer",
              "%s / %s" % (duration_ms(num(instant, "upgrade_total_ms")), duration_ms(num(instant, "transfer_ms"))),
              "fixed waits %s" % duration_ms(num(instant, "wait_restart_ms") + num(instant, "wait_start_ms")
                                             + num(instant, "wait_confirm_ms")))


def stall_rows(table, probe_paced, probe_instant):
    for name, values in (("paced link", probe_paced), ("instant link", probe_instant)):
        longest = num(values, "stall_max_ms")
        table.add(4, "longest wait of a message for the message thread during an upgrade, %s (%s probes, 1 per ms)"
                  % (name, values.get("stall_probes", "?")),
                  "%.1f ms at +%.2f s" % (longest, num(values, "stall_max_at_ms") / 1000.0),
                  "goal < 16 ms: %s" % verdict(longest < 16.0))


def hex_rows(table, results, medians):
    readers = read_pairs(os.path.join(results, "hex.txt"))
    parse_file = medians.get("HEX parseFile", (float("nan"),))[0] / 1e6
    parse_text = medians.get("HEX parseText", (float("nan"),))[0] / 1e6
    srec = num(readers, "srec_cat_ms")
    intelhex = num(readers, "intelhex_ms")
    size = readers.get("hex_bytes", "?")

    table.add(5, "`parseFile` of the largest image's HEX file (%s bytes)" % size, duration_ms(parse_file),
              "image equal to the one written")
    table.add(5, "`parseText` of the same text in memory", duration_ms(parse_text))
    table.add(5, "srec_cat, HEX to binary (whole process, %s of it start-up)" % duration_ms(num(readers, "srec_cat_startup_ms")),
              duration_ms(srec), "parseFile ÷ srec_cat = **%.3f×**, goal ≤ 0.2×: %s; same image: %s"
              % (parse_file / srec, verdict(parse_file / srec <= 0.2), readers.get("srec_cat_agrees", "?")))
    table.add(5, "python3-intelhex, load", duration_ms(intelhex),
              "parseFile ÷ intelhex = **%.3f×**; same image: %s" % (parse_file / intelhex, readers.get("intelhex_agrees", "?")))


def idle_rows(table, results, medians):
    idle = read_pairs(os.path.join(results, "idle.txt"))
    empty = read_pairs(os.path.join(results, "idle-empty-window.txt"))
    tick_us = medians.get("search tick, no device", (float("nan"),))[0] / 1e3
    refresh = idle.get("display_refresh_hz", "?")
    timer = "display reports no refresh rate, so JUCE's window timer runs at 100 Hz" if refresh == "0" \
        else "display refresh rate %s Hz" % refresh

    table.add(6, "launch → first painted frame (median of %s launches)" % idle.get("first_frame_launches", "?"),
              duration_ms(num(idle, "first_frame_median_ms")), "slowest %s" % duration_ms(num(idle, "first_frame_max_ms")))
    table.add(6, "CPU time per minute, searching with no device (measured over %s s)" % idle.get("measured_seconds", "?"),
              duration_ms(num(idle, "cpu_ms_per_minute")), "%.2f %% of one core; %s" % (num(idle, "cpu_share_percent"), timer))
    table.add(6, "of which the 60 search ticks themselves", duration_ms(60 * tick_us / 1000.0), "one tick %s" % us(tick_us))
    table.add(6, "resident memory while searching", "%.1f MB" % (num(idle, "rss_kb") / 1024.0),
              "peak %.1f MB" % (num(idle, "rss_peak_kb") / 1024.0))
    table.add(6, "for comparison, an empty JUCE window of the same size: CPU per minute / first frame / memory",
              "%s / %s / %.1f MB" % (duration_ms(num(empty, "cpu_ms_per_minute")), duration_ms(num(empty, "first_frame_median_ms")),
                                     num(empty, "rss_kb") / 1024.0),
              "the framework's own share")


PRESCRIBED_WAITS_MS = 1000 + 500 + 100


def paced_median(folder):
    """The paced upgrade runs of a pass, and the one with the median transfer ÷ wire ratio."""
    runs = [read_pairs(os.path.join(folder, f)) for f in sorted(os.listdir(folder)) if f.startswith("upgrade-paced-run")]
    runs = [r for r in runs if r.get("ok") == "yes"] or runs
    return runs, sorted(runs, key=lambda r: num(r, "transfer_to_wire"))[len(runs) // 2]


def hex_ratio(folder):
    with open(os.path.join(folder, "codec.json")) as f:
        report = json.load(f)
    parse_file = float("nan")
    for b in report["benchmarks"]:
        if b["run_name"] == "HEX parseFile" and b.get("aggregate_name", "median") == "median":
            scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]
            parse_file = b["real_time"] * scale
    return parse_file / num(read_pairs(os.path.join(folder, "hex.txt")), "srec_cat_ms")


def goal_figures(folder):
    """Each figure the goals name, for one pass: (value, text)."""
    paced_runs, paced = paced_median(folder)
    read = read_pairs(os.path.join(folder, "latency.txt"))
    whole = num(paced, "upgrade_total_ms") / (num(paced, "upgrade_wire_ms") + PRESCRIBED_WAITS_MS)
    # Each paced run begins with a connection: the median of theirs, as one read of 20 ms is at the mercy of one slice.
    connects = sorted(paced_runs, key=lambda r: num(r, "connect_ms") / num(r, "connect_wire_ms"))
    connect_run = connects[len(connects) // 2]
    connect = num(connect_run, "connect_ms") / num(connect_run, "connect_wire_ms")
    one = read_pairs(os.path.join(folder, "parallel-1.txt"))
    four = read_pairs(os.path.join(folder, "parallel-4.txt"))
    parallel = num(four, "wall_ms") / num(one, "wall_ms") if four.get("ok") == "yes" and one.get("ok") == "yes" else float("nan")
    switch = read_pairs(os.path.join(folder, "switch.txt"))
    switch_ms = num(switch, "switch_max_ms") if switch.get("ok") == "yes" else float("nan")
    return {
        "switch": (switch_ms, "%s longest, %s median (%s wire)" % (duration_ms(switch_ms), duration_ms(num(switch, "switch_median_ms")),
                                                                   duration_ms(num(switch, "switch_wire_ms")))),
        "p99 read": (num(read, "latency_read_p99_us"), us(num(read, "latency_read_p99_us"))),
        "p99 program": (num(paced, "latency_program_p99_us"), us(num(paced, "latency_program_p99_us"))),
        "connect": (connect, "%.2f× (%s for %s wire)" % (connect, duration_ms(num(connect_run, "connect_ms")),
                                                       duration_ms(num(connect_run, "connect_wire_ms")))),
        "transfer": (num(paced, "transfer_to_wire"), "%.3f" % num(paced, "transfer_to_wire")),
        "whole": (whole, "%.3f× (%s)" % (whole, duration_ms(num(paced, "upgrade_total_ms")))),
        "hex": (hex_ratio(folder), "%.3f×" % hex_ratio(folder)),
        "parallel": (parallel, "%.3f× (%s for four, %s for one)" % (parallel, duration_ms(num(four, "wall_ms")),
                                                                  duration_ms(num(one, "wall_ms")))),
    }


def goals_table(results):
    passes = [("quiet", os.path.join(results, "quiet")), ("busy: two busy threads", os.path.join(results, "busy"))]
    figures = [goal_figures(folder) for _, folder in passes]
    loads = [read_pairs(os.path.join(folder, "load.txt")) for _, folder in passes]
    rows = [
        ("reply in → next request out, p99, settings reads (instant link)", "p99 read", "< 200 µs", lambda v: v < 200.0),
        ("reply in → next request out, p99, programming (paced link)", "p99 program", "< 200 µs", lambda v: v < 200.0),
        ("settings read at connection, Q8PORT Pro (INFO + 24 reads) ÷ wire time, median of the paced runs", "connect", "≤ 1.2×", lambda v: v <= 1.2),
        ("upgrade transfer ÷ wire time (paced link, median run)", "transfer", "≤ 1.03", lambda v: v <= 1.03),
        ("whole upgrade ÷ (wire time + prescribed waits of 1.6 s)", "whole", "≤ 1.03×", lambda v: v <= 1.03),
        ("HEX `parseFile` ÷ srec_cat, largest image", "hex", "≤ 0.2×", lambda v: v <= 0.2),
        ("four Q4PORT Pros upgraded at once ÷ one, wall time (paced link, one link each)", "parallel", "≤ 1.1×",
         lambda v: v <= 1.1),
        ("the window's choice of another Q8PORT Pro → every setting of it read, longest of 20 (paced link)", "switch",
         "≤ 250 ms", lambda v: v <= 250.0),
    ]
    lines = ["| figure | goal | %s |" % " | ".join(name for name, _ in passes), "|---|---|" + "---|" * len(passes)]
    for label, key, goal, met in rows:
        cells = ["%s %s" % (f[key][1], verdict(met(f[key][0]))) for f in figures]
        lines.append("| %s | %s | %s |" % (label, goal, " | ".join(cells)))
    lines.append("| load average (1, 5, 15 min), start → end of the pass | | %s |"
                 % " | ".join("%s → %s" % (l.get("load_start", "?"), l.get("load_end", "?")) for l in loads))
    return "\n".join(lines)


def main():
    results = sys.argv[1]
    rate = int(float(sys.argv[2]))
    quiet = os.path.join(results, "quiet")

    paced_runs, paced = paced_median(quiet)
    instant = read_pairs(os.path.join(quiet, "upgrade-instant.txt"))

    table = Table()
    medians = codec_rows(table, quiet)
    latency_rows(table, quiet, paced, rate)
    upgrade_rows(table, paced, paced_runs, instant, rate)
    stall_rows(table, read_pairs(os.path.join(quiet, "upgrade-paced-probe.txt")),
               read_pairs(os.path.join(quiet, "upgrade-instant-probe.txt")))
    hex_rows(table, quiet, medians)
    idle_rows(table, quiet, medians)

    print(goals_table(results))
    print("\nDetails of the quiet pass:\n")
    print(table.markdown())

    for name in ("quiet", "busy"):
        folder = os.path.join(results, name)
        for f in sorted(os.listdir(folder)):
            values = read_pairs(os.path.join(folder, f)) if f.endswith(".txt") else {}
            if values.get("ok") == "no":
                print("\nRun %s/%s failed: %s" % (name, f, values.get("failure", "?")))


if __name__ == "__main__":
    main()
