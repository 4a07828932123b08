#!/usr/bin/env python3
"""The HTML view's load time against the size of the document: runs
HtmlViewBench in rounds and prints, per document kind and size, the median
time and its ratio to the half-size input's (linear: doubling the input at
most doubles the time, a ratio of 2.0 or less), with how the document was
shown (HTML or its plain text) and the load average before the first and
after the last round.

    bench/compare_htmlview.py [BUILD_DIR] [ROUNDS]     (defaults: build/posix, 3)
"""
import csv
import io
import os
import statistics
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "posix")
rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
bench = os.path.join(build, "bench", "HtmlViewBench")
if not os.access(bench, os.X_OK):
    sys.exit("no %s: build the posix preset's HtmlViewBench first" % bench)


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


before = load()
times = {}   # (kind, count) -> [ms]
shown = {}   # (kind, count) -> (bytes, plain)
for _ in range(rounds):
    out = subprocess.run([bench, "--benchmark_format=csv", "--benchmark_min_time=0.2"], check=True,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    rows = csv.DictReader(io.StringIO(out[out.index("name,"):]))
    for row in rows:
        kind, count = row["name"].split("/")[:2]
        key = (kind[3:], int(count))
        times.setdefault(key, []).append(float(row["real_time"]))
        shown[key] = (int(float(row["bytes"])), float(row["plain"]) > 0.5)
    print(".", end="", file=sys.stderr, flush=True)
print(file=sys.stderr)
after = load()

print("load average %s before, %s after; %d rounds, medians" % (before, after, rounds))
print("%-14s %10s %10s %10s %8s  %s" % ("document", "count", "bytes", "ms", "ratio", "shown as"))
worst = 0.0
for kind in dict.fromkeys(k for k, _ in sorted(times)):
    previous = None
    for key in sorted(k for k in times if k[0] == kind):
        ms = statistics.median(times[key])
        size, plain = shown[key]
        ratio = "" if previous is None else "%.2f" % (ms / previous)
        if previous is not None:
            worst = max(worst, ms / previous)
        print("%-14s %10d %10d %10.3f %8s  %s" % (kind, key[1], size, ms, ratio, "plain text" if plain else "HTML"))
        previous = ms
print("largest ratio to the half-size input: %.2f" % worst)
