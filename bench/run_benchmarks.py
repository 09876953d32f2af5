#!/usr/bin/env python3
"""Runs the benchmarks of a built tree and prints one table of their figures.

Called by scripts/bench inside the build root:
    python3 bench/run_benchmarks.py --tree build --results build/bench-results.json [name ...]

The programs come from <tree>/bench/benchmarks.json, which CMake writes for
every executable added in bench/CMakeLists.txt. A name picks programs by
their target name, with or without the "_bench" ending. Each program runs
again and again, at least --min-runs times, until the median of each of its
figures moves by no more than --tolerance when the last run is added (or
--max-runs or its --budget is reached: the figure is then marked unstable).
The figures are the "BENCH-FIGURE {json}" lines of its standard output
(bench/README.md). The scratch folder named by FENNELSTOW_BENCH_SCRATCH lives
for the whole run, so a large fixture is made once and reused.
"""
import argparse
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

# Anywhere in a line: a console reporter may start it with a colour reset.
FIGURE_LINE = re.compile(r"BENCH-FIGURE (\{.*\})\s*$")
TARGET = re.compile(r"^\s*(<=|>=|<|>)\s*([-+0-9.eE]+)\s*$")


def parse_figures(stdout):
    figures = {}
    for line in stdout.splitlines():
        match = FIGURE_LINE.search(line)
        if not match:
            continue
        try:
            figure = json.loads(match.group(1))
        except json.JSONDecodeError:
            continue
        if isinstance(figure, dict) and isinstance(figure.get("name"), str):
            figures[figure["name"]] = figure
    return figures


def judge(value, target):
    if value is None:
        return "no figure"
    match = TARGET.match(target or "")
    if not match:
        return "no target"
    op, bound = match.group(1), float(match.group(2))
    ok = {"<=": value <= bound, ">=": value >= bound, "<": value < bound, ">": value > bound}[op]
    return "met" if ok else "missed"


def stable(series, tolerance):
    """Whether adding the last value moved no median by more than tolerance."""
    if not any(series.values()):
        return False
    for values in series.values():
        if not values:
            continue  # a figure never made cannot settle; it shows as "no figure"
        if len(values) < 2:
            return False
        now, before = statistics.median(values), statistics.median(values[:-1])
        if abs(now - before) > tolerance * max(abs(now), 1e-12):
            return False
    return True


class Progress:
    """What one program's runs have given so far."""

    def __init__(self, name):
        self.name = name
        self.series = {}  # figure name -> values, in run order
        self.last = {}  # figure name -> the last line read (unit, target)
        self.details = {}  # figure name -> [(value, detail)]
        self.runs = []
        self.started = time.monotonic()

    def summary(self, is_stable, note=None):
        out = []
        for key, figure in self.last.items():
            values = self.series.get(key, [])
            value = statistics.median(values) if values else None
            detail = min(self.details.get(key, [(0, "")]),
                         key=lambda vd: abs(vd[0] - value) if value is not None else 0)[1]
            spread = (statistics.median(abs(v - value) for v in values) / abs(value)) if values and value else None
            out.append({"name": key, "figure": value, "unit": figure.get("unit", ""),
                        "target": figure.get("target", ""), "status": judge(value, figure.get("target", "")),
                        "values": values, "relative_spread": spread, "detail": detail,
                        "stable": is_stable and len(values) >= 2})
        return {"program": self.name, "runs": self.runs, "stable": is_stable, "figures": out, "error": None,
                "note": note, "seconds": round(time.monotonic() - self.started, 1)}


def run_program(entry, args, env, log_dir, progress):
    name = entry["name"]
    series, last, details, runs, started = (progress.series, progress.last, progress.details, progress.runs,
                                            progress.started)
    while True:
        n = len(runs) + 1
        begun = time.monotonic()
        try:
            done = subprocess.run([entry["program"], *entry.get("args", [])], env=env, capture_output=True,
                                  text=True, errors="replace", timeout=args.timeout)
            code, stdout, stderr = done.returncode, done.stdout, done.stderr
        except subprocess.TimeoutExpired as expired:
            code = "timeout"
            stdout = expired.stdout.decode(errors="replace") if isinstance(expired.stdout, bytes) else (expired.stdout or "")
            stderr = expired.stderr.decode(errors="replace") if isinstance(expired.stderr, bytes) else (expired.stderr or "")
        seconds = time.monotonic() - begun
        (log_dir / f"{name}.{n}.log").write_text(f"$ {entry['program']} {' '.join(entry.get('args', []))}\n"
                                               f"exit: {code}, {seconds:.1f} s\n--- stdout\n{stdout}\n--- stderr\n{stderr}")
        figures = parse_figures(stdout)
        runs.append({"exit": code, "seconds": round(seconds, 3)})
        summary = ", ".join(f"{k.split('/', 1)[-1]} {v['figure']:.4g}" for k, v in figures.items()
                            if isinstance(v.get("figure"), (int, float)))
        print(f"  {name} run {n}: {seconds:.1f} s, exit {code}" + (f": {summary}" if summary else ""),
              file=sys.stderr, flush=True)
        if not figures:
            # Nothing to repeat for: a failure, or a program without figure lines.
            tail = "\n".join(stderr.strip().splitlines()[-5:])
            return {"program": name, "runs": runs, "stable": False, "figures": [], "note": None,
                    "error": None if code == 0 else f"exit {code}: {tail}"}
        for key, figure in figures.items():
            last[key] = figure
            value = figure.get("figure")
            if isinstance(value, (int, float)):
                series.setdefault(key, []).append(float(value))
                details.setdefault(key, []).append((float(value), figure.get("detail", "")))
            else:
                series.setdefault(key, [])
        enough = n >= args.min_runs
        if enough and stable(series, args.tolerance):
            is_stable = True
            break
        if n >= args.max_runs or (enough and time.monotonic() - started > args.budget):
            is_stable = False
            break
    return progress.summary(is_stable)


def print_table(results):
    rows = [("benchmark", "figure", "unit", "target", "result", "runs", "detail")]
    for result in results:
        runs = str(len(result["runs"]))
        if result["error"] or not result["figures"]:
            rows.append((result["program"], "-", "", "", "failed" if result["error"] else "no figure", runs,
                         (result["error"] or "printed no BENCH-FIGURE line").replace("\n", " | ")[:100]))
            continue
        for f in result["figures"]:
            value = "-" if f["figure"] is None else f"{f['figure']:#.3g}".rstrip(".")
            status = f["status"] + ("" if f["stable"] or f["figure"] is None else " (unstable)")
            rows.append((f["name"], value, f["unit"], f["target"] or "-", status, runs, f["detail"]))
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]) - 1)]
    for i, row in enumerate(rows):
        print("  ".join(cell.ljust(widths[j]) if j < len(widths) else cell for j, cell in enumerate(row)).rstrip())
        if i == 0:
            print("  ".join("-" * w for w in widths) + "  " + "-" * 6)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("names", nargs="*", help="benchmarks to run (default: all)")
    parser.add_argument("--tree", default="build", help="the built tree")
    parser.add_argument("--results", default="build/bench-results.json")
    parser.add_argument("--min-runs", type=int, default=5)
    parser.add_argument("--max-runs", type=int, default=15)
    parser.add_argument("--tolerance", type=float, default=0.02, help="relative move of a median that counts as stable")
    parser.add_argument("--budget", type=float, default=900, help="seconds after which a benchmark stops repeating")
    parser.add_argument("--timeout", type=float, default=1800, help="seconds one run may take")
    args = parser.parse_args()
    args.min_runs = max(args.min_runs, 1)
    args.max_runs = max(args.max_runs, args.min_runs)

    manifest = Path(args.tree) / "bench" / "benchmarks.json"
    try:
        entries = json.loads(manifest.read_text())
    except (OSError, json.JSONDecodeError) as error:
        print(f"cannot read the benchmark list {manifest}: {error}", file=sys.stderr)
        return 1
    by_name = {e["name"]: e for e in entries}
    chosen = []
    for name in args.names:
        entry = by_name.get(name) or by_name.get(f"{name}_bench")
        if entry is None:
            print(f"no benchmark named {name}; there are: {', '.join(sorted(by_name))}", file=sys.stderr)
            return 1
        chosen.append(entry)
    if not args.names:
        chosen = sorted(entries, key=lambda e: e["name"])

    # Stopped from outside: the running program is killed and the scratch
    # folder removed as on Ctrl-C.
    signal.signal(signal.SIGTERM, signal.default_int_handler)

    log_dir = Path(args.tree) / "bench-logs"
    shutil.rmtree(log_dir, ignore_errors=True)
    log_dir.mkdir(parents=True)
    scratch = Path(tempfile.mkdtemp(prefix="fennelstow-bench-"))
    env = dict(os.environ, FENNELSTOW_BENCH_SCRATCH=str(scratch))
    started = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
    results = []
    interrupted = False
    progress = None
    try:
        for entry in chosen:
            print(f"{entry['name']}:", file=sys.stderr, flush=True)
            progress = Progress(entry["name"])
            results.append(run_program(entry, args, env, log_dir, progress))
    except KeyboardInterrupt:
        # Whatever was measured until then still makes a table.
        interrupted = True
        if progress and progress.last and (not results or results[-1]["program"] != progress.name):
            results.append(progress.summary(False, note=f"interrupted after {len(progress.runs)} runs"))
        print("\ninterrupted", file=sys.stderr)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    print()
    print_table(results)
    print(f"\nEach figure is the median of its runs; every run's output is in {log_dir}/.")
    if interrupted:
        print("Interrupted: the benchmarks after the last one shown did not run.")
    report = {"started": started, "tree": args.tree, "cores": os.cpu_count(), "min_runs": args.min_runs,
              "tolerance": args.tolerance, "interrupted": interrupted, "benchmarks": results}
    results_path = Path(args.results)
    results_path.parent.mkdir(parents=True, exist_ok=True)
    results_path.write_text(json.dumps(report, indent=2) + "\n")
    print(f"Results: {results_path}")
    if interrupted:
        return 130
    return 1 if any(r["error"] for r in results) else 0


if __name__ == "__main__":
    sys.exit(main())
