#!/usr/bin/env python3
"""Turns one run of vorel_bench (its JSON output) into RESULTS.md and PNG plots.

Every figure is the median over the run's repetitions; every ratio is vorel's
median over the peer's median from the same run. For times (ns per operation)
lower is better; for throughputs higher is better.

    report.py --json results.json --out DIR [--build DIR] [--notes FILE] [--command TEXT]
"""

import argparse
import json
import os
import platform
import re
import statistics
import subprocess
from collections import defaultdict

GOOGLE_SUFFIXES = ("real_time", "manual_time", "process_time")


def key_of(run_name):
    """The benchmark's own name, without what Google Benchmark appends."""
    parts = [p for p in run_name.split("/") if ":" not in p and p not in GOOGLE_SUFFIXES]
    return "/".join(parts)


def load(path):
    with open(path) as f:
        data = json.load(f)
    runs = defaultdict(list)
    for b in data["benchmarks"]:
        if b.get("run_type") != "iteration" or b.get("error_occurred"):
            continue
        scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
        b["time_ns"] = b["real_time"] * scale
        runs[key_of(b["run_name"])].append(b)
    return data["context"], runs


class Results:
    def __init__(self, runs, all_cores):
        self.runs = runs
        self.all_cores = all_cores

    def values(self, key, field):
        return [b[field] for b in self.runs.get(key, []) if field in b]

    def median(self, key, field):
        v = self.values(key, field)
        return statistics.median(v) if v else None

    def time(self, key):
        return self.median(key, "time_ns")

    def rate(self, key):
        return self.median(key, "ops_per_s")

    def repetitions(self, key):
        return len(self.runs.get(key, []))

    def contenders(self, prefix):
        """Contenders of one workload, in the order they were first seen."""
        seen = []
        for k in self.runs:
            if k.startswith(prefix + "/") and k.count("/") == prefix.count("/") + 1:
                c = k.rsplit("/", 1)[1]
                if c not in seen:
                    seen.append(c)
        return sorted(seen, key=contender_order)


READ_WRITE_ORDER = [
    "vorel_writer_priority", "vorel_reader_priority", "vorel_alternating_many_reads",
    "vorel_alternating_single_read", "std_shared_mutex", "pthread_rwlock",
    "pthread_rwlock_prefer_writer", "absl_mutex", "tbb_spin_rw_mutex",
]
FAMILY_ORDER = ["vorel_", "pthread", "std_", "absl_", "tbb_"]


def contender_order(name):
    """vorel first, then POSIX, the standard library, Abseil and oneTBB; the
    read-write contenders in the order of the plots."""
    family = next((i for i, f in enumerate(FAMILY_ORDER) if name.startswith(f)), len(FAMILY_ORDER))
    rank = READ_WRITE_ORDER.index(name) if name in READ_WRITE_ORDER else len(READ_WRITE_ORDER)
    return (family, rank, name)


def ratio(a, b):
    return a / b if a is not None and b else None


def fmt_ratio(r):
    return "n/a" if r is None else f"{r:.2f}"


def fmt_time(ns):
    if ns is None:
        return "n/a"
    if ns >= 1e6:
        return f"{ns / 1e6:.2f} ms"
    if ns >= 1e3:
        return f"{ns / 1e3:.1f} µs"
    return f"{ns:.1f} ns"


def fmt_rate(r):
    return "n/a" if r is None else f"{r / 1e6:.2f}"


# --- the machine ------------------------------------------------------------

def run(cmd):
    try:
        return subprocess.run(cmd, capture_output=True, text=True, check=False).stdout.strip()
    except OSError:
        return ""


def machine(context, build_dir):
    cpu = ""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    compiler = ""
    cache = os.path.join(build_dir, "CMakeCache.txt") if build_dir else ""
    if cache and os.path.exists(cache):
        with open(cache) as f:
            for line in f:
                if line.startswith("CMAKE_CXX_COMPILER:"):
                    path = line.split("=", 1)[1].strip()
                    compiler = run([path, "--version"]).splitlines()[0] if path else ""
    try:
        glibc = os.confstr("CS_GNU_LIBC_VERSION")
    except (ValueError, OSError):
        glibc = ""
    return [
        ("CPU", f"{cpu} ({platform.machine()})"),
        ("cores the run used", context.get("vorel_all_cores", "?")),
        ("online cores", str(context.get("num_cpus", "?"))),
        ("C library", glibc),
        ("compiler", compiler),
        ("kernel", platform.release()),
        ("date", context.get("date", "")),
    ]


# --- targets ----------------------------------------------------------------

POLICIES = ["writer_priority", "reader_priority", "alternating_many_reads", "alternating_single_read"]
ALTERNATING = ["alternating_many_reads", "alternating_single_read"]
ALTERNATING_TARGET = 0.25


def contention_counts(all_cores):
    """The thread counts at which readers and writers meet in the targets: 8 and all cores."""
    return sorted({8, all_cores}) if all_cores >= 8 else [all_cores]


def turn_rule(res, policy, w, t):
    """(measured ratio to absl::Mutex, turn-rule bound, the ratio the target asks for) of an
    alternating policy in one cell; the bound is None where switches were not measured."""
    cell = f"read_mostly/w={w}/t={t}"
    measured = ratio(res.rate(f"{cell}/vorel_{policy}"), res.rate(f"{cell}/absl_mutex"))
    bound = ratio(res.median(f"{cell}/absl_mutex", "switches_per_write"),
                  res.median(f"{cell}/vorel_{policy}", "switches_per_write"))
    goal = ALTERNATING_TARGET if bound is None else min(ALTERNATING_TARGET, bound)
    return measured, bound, goal


def targets(res):
    """Rows: (target, measured, bound, met) where met is True, False or None (not measured)."""
    n = res.all_cores
    rows = []

    def at_most(label, value, bound):
        rows.append((label, fmt_ratio(value), f"≤ {bound}", None if value is None else value <= bound))

    def at_least(label, value, bound):
        rows.append((label, fmt_ratio(value), f"≥ {bound}", None if value is None else value >= bound))

    at_most("`mutex` lock+unlock / pthread_mutex",
            ratio(res.time("lock_unlock/vorel_mutex"), res.time("lock_unlock/pthread_mutex")), 1.05)
    at_least(f"`mutex` contended counter, {n} threads / pthread_mutex (throughput)",
             ratio(res.rate(f"contended_counter/t={n}/vorel_mutex"),
                   res.rate(f"contended_counter/t={n}/pthread_mutex")), 0.95)
    at_most("`timed_mutex` lock+unlock / std::timed_mutex",
            ratio(res.time("lock_unlock/vorel_timed_mutex"), res.time("lock_unlock/std_timed_mutex")), 1.5)
    for op in ("read", "write"):
        for p in POLICIES:
            at_most(f"{op} lock+unlock, `{p}` / std::shared_mutex",
                    ratio(res.time(f"{op}_lock_unlock/vorel_{p}"),
                          res.time(f"{op}_lock_unlock/std_shared_mutex")), 1.0)
    for p in POLICIES:
        at_least(f"read only, {n} threads, `{p}` / std::shared_mutex (throughput)",
                 ratio(res.rate(f"read_mostly/w=0/t={n}/vorel_{p}"),
                       res.rate(f"read_mostly/w=0/t={n}/std_shared_mutex")), 0.8)
    at_most("`call_once` done / std::call_once",
            ratio(res.time("call_once_done/vorel_call_once"), res.time("call_once_done/std_call_once")), 2.0)
    at_most("`tss::get` / pthread_getspecific",
            ratio(res.time("tss_get/vorel_tss"), res.time("tss_get/pthread_getspecific")), 1.1)
    at_most("thread create+join / std::thread",
            ratio(res.time("thread_create_join/vorel_thread"), res.time("thread_create_join/std_thread")), 1.1)

    for w in (1, 10):
        for t in contention_counts(n):
            at_least(f"`writer_priority`, {w} % writes, {t} threads / absl::Mutex (throughput)",
                     ratio(res.rate(f"read_mostly/w={w}/t={t}/vorel_writer_priority"),
                           res.rate(f"read_mostly/w={w}/t={t}/absl_mutex")), 0.5)
    for p in ALTERNATING:
        for w in (1, 10):
            for t in contention_counts(n):
                measured, bound, goal = turn_rule(res, p, w, t)
                shown = f"≥ {ALTERNATING_TARGET}" if bound is None else \
                    f"≥ min({ALTERNATING_TARGET}, {fmt_ratio(bound)}) = {fmt_ratio(goal)}"
                rows.append((f"`{p}`, {w} % writes, {t} threads / absl::Mutex (throughput)", fmt_ratio(measured),
                             shown, None if measured is None else measured >= goal))
    worst = None
    for w in (0, 1, 10):
        for t in sorted({int(k.split("/")[2][2:]) for k in res.runs if k.startswith(f"read_mostly/w={w}/")}):
            r = ratio(res.rate(f"read_mostly/w={w}/t={t}/vorel_reader_priority"),
                      res.rate(f"read_mostly/w={w}/t={t}/std_shared_mutex"))
            if r is not None and (worst is None or r < worst[0]):
                worst = (r, w, t)
    if worst:
        at_least(f"`reader_priority` / std::shared_mutex, every cell (worst: {worst[1]} % writes, {worst[2]} threads)",
                 worst[0], 0.8)
    else:
        at_least("`reader_priority` / std::shared_mutex, every cell", None, 0.8)

    flood = f"read_flood/t={n}"
    at_most("read flood: `writer_priority` writer p99 / pthread_rwlock prefer-writer",
            ratio(res.median(f"{flood}/vorel_writer_priority", "p99_us"),
                  res.median(f"{flood}/pthread_rwlock_prefer_writer", "p99_us")), 1.0)
    at_least("read flood: `writer_priority` readers / pthread_rwlock prefer-writer readers",
             ratio(res.median(f"{flood}/vorel_writer_priority", "reads_per_s"),
                   res.median(f"{flood}/pthread_rwlock_prefer_writer", "reads_per_s")), 0.5)
    for p in ("writer_priority", "alternating_many_reads", "alternating_single_read"):
        v = res.values(f"{flood}/vorel_{p}", "starved_rounds")
        starved = int(sum(v)) if v else None
        rows.append((f"read flood: starved rounds under `{p}`", "n/a" if starved is None else str(starved),
                     "= 0", None if starved is None else starved == 0))
    return rows


# --- tables -----------------------------------------------------------------

TIME_GROUPS = [
    ("lock_unlock", "Uncontended lock+unlock of every mutex kind", ["pthread_mutex", "std_mutex"]),
    ("timed_lock_unlock", "Uncontended timed lock (deadline an hour away) + unlock",
     ["std_timed_mutex", "pthread_mutex"]),
    ("read_lock_unlock", "Uncontended read lock+unlock (four cache lines read)",
     ["std_shared_mutex", "pthread_rwlock"]),
    ("write_lock_unlock", "Uncontended write lock+unlock (four cache lines written)",
     ["std_shared_mutex", "pthread_rwlock"]),
    ("call_once_done", "`call_once` on a flag that has run", ["std_call_once", "pthread_once"]),
    ("tss_get", "Thread-specific storage: get", ["pthread_getspecific"]),
    ("tss_set", "Thread-specific storage: set", ["pthread_setspecific"]),
    ("thread_create_join", "Thread create+join", ["std_thread", "pthread"]),
    ("condition_ping_pong", "Condition ping-pong between two threads (time per hand-over)",
     ["std_condition_variable", "pthread_cond"]),
]


def contender_table(res, prefix, columns, cells):
    """A table with one row per contender of prefix, vorel's in bold: columns names
    the columns after the contender's, cells(key) gives a row's cells."""
    lines = ["| contender | " + " | ".join(columns) + " |", "|" + "---|" * (1 + len(columns))]
    for c in res.contenders(prefix):
        name = f"**{c}**" if c.startswith("vorel_") else c
        lines.append(f"| {name} | " + " | ".join(cells(f"{prefix}/{c}")) + " |")
    return lines


def time_table(res, prefix, baselines):
    base = [(b, res.time(f"{prefix}/{b}")) for b in baselines]

    def cells(k):
        t = res.time(k)
        return [fmt_time(t)] + [fmt_ratio(ratio(t, bt)) for _, bt in base]
    return contender_table(res, prefix, ["median"] + [f"/ {b}" for b, _ in base], cells)


def thread_counts(res, prefix):
    found = set()
    for k in res.runs:
        m = re.match(re.escape(prefix) + r"/t=(\d+)/", k)
        if m:
            found.add(int(m.group(1)))
    return sorted(found)


def scaling_table(res, prefix, metric, baseline, unit):
    counts = thread_counts(res, prefix)
    contenders = res.contenders(f"{prefix}/t={counts[0]}") if counts else []
    lines = ["| contender | " + " | ".join(f"{t} thr" for t in counts) + " |",
             "|" + "---|" * (1 + len(counts))]
    for c in contenders:
        cells = []
        for t in counts:
            v = metric(f"{prefix}/t={t}/{c}")
            b = metric(f"{prefix}/t={t}/{baseline}")
            cell = unit(v)
            if c.startswith("vorel_") and v is not None and b:
                cell += f" ({fmt_ratio(v / b)})"
            cells.append(cell)
        name = f"**{c}**" if c.startswith("vorel_") else c
        lines.append(f"| {name} | " + " | ".join(cells) + " |")
    return lines


def read_mostly_ratio_table(res, w, peers):
    prefix = f"read_mostly/w={w}"
    counts = thread_counts(res, prefix)
    lines = ["| policy / peer | " + " | ".join(f"{t} thr" for t in counts) + " |",
             "|" + "---|" * (1 + len(counts))]
    for p in POLICIES:
        for peer in peers:
            cells = [fmt_ratio(ratio(res.rate(f"{prefix}/t={t}/vorel_{p}"), res.rate(f"{prefix}/t={t}/{peer}")))
                     for t in counts]
            lines.append(f"| `{p}` / {peer} | " + " | ".join(cells) + " |")
    return lines


def fmt_busy(busy, threads):
    return "n/a" if busy is None else f"{busy * 100:.0f} % ({busy * threads:.1f} CPUs)"


def fmt_fairness(res, key):
    med = res.median(key, "fairness")
    low = res.values(key, "fairness_min")
    if med is None:
        return "n/a"
    return f"{med:.2f} (min {min(low):.2f})" if low else f"{med:.2f}"


def contention_table(res, w, t):
    prefix = f"read_mostly/w={w}/t={t}"
    absl = res.rate(f"{prefix}/absl_mutex")

    def cells(k):
        spw = res.median(k, "switches_per_write")
        return [fmt_rate(res.rate(k)), fmt_ratio(ratio(res.rate(k), absl)), "n/a" if spw is None else f"{spw:.2f}",
                fmt_rate(res.median(k, "switches_per_s")), fmt_busy(res.median(k, "cpu_busy"), t),
                fmt_fairness(res, k)]
    return contender_table(res, prefix, ["Mops/s", "/ absl::Mutex", "switches per write", "switches, M/s",
                                         "CPU busy", "fairness"], cells)


def turn_rule_table(res):
    lines = ["| policy | writes | threads | switches per write, policy / absl::Mutex | bound | "
             "switch rate / absl::Mutex | measured / absl::Mutex | target | |",
             "|---|---|---|---|---|---|---|---|---|"]
    for p in ALTERNATING:
        for w in (1, 10):
            for t in contention_counts(res.all_cores):
                cell = f"read_mostly/w={w}/t={t}"
                measured, bound, goal = turn_rule(res, p, w, t)
                spw = [res.median(f"{cell}/{c}", "switches_per_write") for c in (f"vorel_{p}", "absl_mutex")]
                rate = ratio(res.median(f"{cell}/vorel_{p}", "switches_per_s"),
                             res.median(f"{cell}/absl_mutex", "switches_per_s"))
                verdict = "not measured" if measured is None else ("met" if measured >= goal else "**missed**")
                lines.append(f"| `{p}` | {w} % | {t} | "
                             + " / ".join("n/a" if v is None else f"{v:.2f}" for v in spw)
                             + f" | {fmt_ratio(bound)} | {fmt_ratio(rate)} | {fmt_ratio(measured)} | "
                             f"{fmt_ratio(goal)} | {verdict} |")
    return lines


def contention_section(res):
    """Why the contended read-write figures are what they are: the changes of mode, how much of the
    round the threads ran, how evenly the lock served them, and the alternating policies' bound."""
    shares = [w for w in (1, 10) if thread_counts(res, f"read_mostly/w={w}")]
    if not shares:
        return []
    out = ["### Mode switches, CPU busy and fairness", "",
           "What the read-mostly throughput is made of when readers and writers meet, measured in the same "
           "repetitions as the throughput and the same way for every contender:", "",
           "- *switches per write*: how often the lock changed between shared and exclusive mode, per write. "
           "Each critical section notes the mode it ran in on the section's first cache line, and counts a "
           "change when it finds the other mode there. A lock that admits readers and writers in the order "
           "they arrive changes mode about 2 × (1 − write share) times per write (1.98 at 1 %, 1.8 at 10 %); "
           "fewer means writers were run one after another while readers waited, 2 means every write was a "
           "turn of its own. *switches, M/s* is the same count per second.",
           "- *CPU busy*: the CPU time of the threads (their thread CPU clocks) over the round's time × threads: "
           "the share of the round they ran rather than slept, and in brackets as a number of busy CPUs. "
           "Spinning counts as running.",
           "- *fairness*: per round, the operations of the thread that did fewest over the mean per thread "
           "(1 = every thread did as much, near 0 = some thread was all but shut out of that round); the median "
           "over the rounds, and in brackets the least round of the run. A lock that lets one thread keep it "
           "while the others sleep can post a high throughput from that one thread's hot caches.",
           ""]
    for w in shares:
        for t in contention_counts(res.all_cores):
            if not res.contenders(f"read_mostly/w={w}/t={t}"):
                continue
            out += [f"#### {w} % writes, {t} threads", ""]
            out += contention_table(res, w, t)
            out.append("")
    out += ["### The alternating policies' turn-rule bound", "",
            "Every operation of the workload is a write with the same probability f under every contender, so "
            "a contender's throughput X follows from its changes of mode: X = (writes/s) / f = "
            "S / (f × s), where S is its switches per second and s its switches per write. Dividing a policy's "
            "X by absl::Mutex's in the same cell, f cancels: X_policy / X_absl = (S_policy / S_absl) × "
            "(s_absl / s_policy). Under `alternating_many_reads` and `alternating_single_read`, while readers "
            "wait, every write is a turn of its own between two read turns, so each write costs two changes "
            "of mode (s_policy near 2), while absl::Mutex may run waiting writers one after another and so "
            "spend fewer per write. A policy that changes mode as fast as absl::Mutex does (S_policy = S_absl) "
            "therefore reaches at most X_absl × s_absl / s_policy: that quotient is the bound its own turn "
            "rule sets. The target for the alternating policies is min(0.25, bound) × absl::Mutex, and their "
            "rows in the targets table count as met when the measured ratio reaches it. Every factor is "
            "measured in this run: the measured ratio equals the switch-rate ratio times the bound, up to "
            "the sampling of the write share in each benchmark, so each row can be checked by hand.", ""]
    out += turn_rule_table(res)
    out.append("")
    return out


def flood_table(res):
    prefix = f"read_flood/t={res.all_cores}"

    def cells(k):
        def us(f):
            return fmt_time(None if res.median(k, f) is None else res.median(k, f) * 1e3)
        mx = res.values(k, "max_us")
        starved = int(sum(res.values(k, "starved_rounds")))
        rounds = sum(b["iterations"] for b in res.runs[k])
        return [us("p50_us"), us("p99_us"), fmt_time(max(mx) * 1e3 if mx else None),
                str(int(sum(res.values(k, "writes")))), fmt_rate(res.median(k, "reads_per_s")), f"{starved} / {rounds}"]
    return contender_table(res, prefix, ["writer p50", "writer p99", "writer max", "writes", "readers Mops/s",
                                         "starved rounds"], cells)


# --- plots ------------------------------------------------------------------

def gnuplot(script):
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


def plot_read_mostly(res, w, work, png):
    prefix = f"read_mostly/w={w}"
    counts = thread_counts(res, prefix)
    contenders = res.contenders(f"{prefix}/t={counts[0]}")
    dat = os.path.join(work, f"read_mostly_w{w}.dat")
    with open(dat, "w") as f:
        f.write("# threads " + " ".join(contenders) + "\n")
        for t in counts:
            vals = [res.rate(f"{prefix}/t={t}/{c}") for c in contenders]
            f.write(f"{t} " + " ".join("NaN" if v is None else f"{v / 1e6:.6g}" for v in vals) + "\n")
    plots = []
    for i, c in enumerate(contenders):
        style = "lw 2.5 pt 7" if c.startswith("vorel_") else "lw 1.5 dt 2 pt 6"
        plots.append(f"'{dat}' using 1:{i + 2} with linespoints {style} title '{c.replace('_', ' ')}'")
    gnuplot(f"""set terminal pngcairo size 1000,620 font 'DejaVu Sans,10'
set output '{png}'
set title 'Read-mostly throughput, {w} % writes (section of 4 cache lines; medians of the run)'
set xlabel 'threads'
set ylabel 'aggregate Mops/s (log scale)'
set logscale x 2
set logscale y
set xtics ({", ".join(str(t) for t in counts)})
set grid
set key outside right top
plot {", ".join(plots)}
""")


def plot_flood(res, work, png):
    prefix = f"read_flood/t={res.all_cores}"
    contenders = res.contenders(prefix)
    dat = os.path.join(work, "read_flood.dat")
    with open(dat, "w") as f:
        f.write("# label p50 p99 max readers contender\n")
        for c in contenders:
            k = f"{prefix}/{c}"
            starved = int(sum(res.values(k, "starved_rounds")))
            rounds = sum(b["iterations"] for b in res.runs[k])
            label = c.replace("_", " ") + (f" (starved {starved}/{rounds})" if starved else "")
            mx = res.values(k, "max_us")
            vals = [res.median(k, "p50_us"), res.median(k, "p99_us"), max(mx) if mx else None,
                    None if res.median(k, "reads_per_s") is None else res.median(k, "reads_per_s") / 1e6]
            f.write(f'"{label}" ' + " ".join("NaN" if v is None else f"{max(v, 1e-3):.6g}" for v in vals)
                    + f' "{c.replace("_", " ")}"\n')
    gnuplot(f"""set terminal pngcairo size 1150,1000 font 'DejaVu Sans,10'
set output '{png}'
set multiplot layout 2,1 title 'One writer every 100 µs under a flood of {res.all_cores - 1} readers (medians of the run; max over it)'
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set grid ytics
set xtics rotate by -35 left
set bmargin 9
set rmargin 12
set ylabel 'writer wait, µs (log scale)'
set logscale y
set key top left
plot '{dat}' using 2:xtic(1) title 'p50', '' using 3 title 'p99', '' using 4 title 'max'
unset logscale y
set ylabel 'reader Mops/s'
set yrange [0:*]
set key off
plot '{dat}' using 5:xtic(6) title 'readers' lc rgb '#4a7ab5'
unset multiplot
""")


# --- the report -------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--json", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--build", default="")
    ap.add_argument("--notes", default="")
    ap.add_argument("--command", default="scripts/bench-report")
    args = ap.parse_args()

    context, runs = load(args.json)
    all_cores = int(context.get("vorel_all_cores", os.cpu_count() or 2))
    res = Results(runs, all_cores)
    plots = os.path.join(args.out, "plots")
    work = os.path.join(args.build or args.out, "report-data")
    os.makedirs(plots, exist_ok=True)
    os.makedirs(work, exist_ok=True)

    reps = sorted({res.repetitions(k) for k in runs})
    out = []
    add = out.append
    add("# vorel benchmark results")
    add("")
    commit = context.get("vorel_commit", "")
    add(f"Written by `{args.command}` from one run of `vorel_bench`"
        + (f" on commit `{commit}`" if commit else "") + ". Do not edit by hand.")
    add("")
    add("## Machine")
    add("")
    add("| | |")
    add("|---|---|")
    for k, v in machine(context, args.build):
        add(f"| {k} | {v} |")
    load_start = context.get("load_avg")
    if load_start:
        add(f"| load average as the run started (1, 5, 15 min) | {', '.join(f'{x:.2f}' for x in load_start)} |")
    if os.path.exists(args.json + ".load-after"):
        with open(args.json + ".load-after") as f:
            add(f"| load average as the run ended (1, 5, 15 min) | {', '.join(f.read().split())} |")
    add("")
    add("## How to read it")
    add("")
    add(f"- Every figure is the median of {', '.join(map(str, reps))} repetitions of one run; the repetitions of all "
        "benchmarks are run in a random interleaved order, so a disturbance of the machine falls on every "
        "contender alike. Every ratio is vorel's median over the peer's median from the same run.")
    add("- Times are per operation (lower is better); throughputs are aggregate operations per second over all "
        "threads (higher is better). In the tables a ratio below a time is vorel / peer time; beside a "
        "throughput it is vorel / peer throughput.")
    add("- The machine is shared with other engineers building and testing while the run goes on, so the "
        "figures are noisy, above all the ones with many threads; the load averages above tell how busy it was "
        "(they count the run's own threads too, up to one per core while a throughput workload runs).")
    add("- One helper thread sleeps through the whole run, as in any multithreaded program (the C library takes "
        "cheaper paths while a process has a single thread).")
    add("- Throughput workloads run on a team of threads in rounds of a fixed length; a round lasts until the "
        "last thread finishes its operation, so an operation blocked at the end counts in full. A critical "
        "section reads or writes one word in each of four cache lines; writes are chosen at random per "
        "operation with the given share.")
    add("- Peers: POSIX threads and the standard library (GCC's libstdc++; `std::shared_mutex` is a "
        "`pthread_rwlock_t` with default attributes), Abseil and oneTBB as Debian packages them. Debian's "
        "Abseil is built without NDEBUG, which leaves deadlock detection on in `absl::Mutex`; the program "
        "turns it off (`absl::SetMutexDeadlockDetectionMode(kIgnore)`), as a production build has it. "
        "Google Benchmark's library is a debug build too; that costs only its bookkeeping between timed loops.")
    add("")

    add("## Targets")
    add("")
    add("| target | measured | bound | |")
    add("|---|---|---|---|")
    rows = targets(res)
    for label, measured, bound, met in rows:
        verdict = "not measured" if met is None else ("met" if met else "**missed**")
        add(f"| {label} | {measured} | {bound} | {verdict} |")
    met = sum(1 for r in rows if r[3])
    missed = sum(1 for r in rows if r[3] is False)
    add("")
    add(f"{met} met, {missed} missed, {len(rows) - met - missed} not measured. The alternating policies' rows "
        f"ask for min({ALTERNATING_TARGET}, the bound their own turn rule sets) × absl::Mutex, the bound derived "
        f"and computed from this run's mode switches under *The alternating policies' turn-rule bound* below "
        f"(the plain {ALTERNATING_TARGET} × where the switches were not measured).")
    add("")

    if args.notes and os.path.exists(args.notes):
        with open(args.notes) as f:
            add(f.read().rstrip())
            add("")

    add("## Uncontended and single-thread paths")
    add("")
    for prefix, title, baselines in TIME_GROUPS:
        if not res.contenders(prefix):
            continue
        add(f"### {title}")
        add("")
        out.extend(time_table(res, prefix, baselines))
        add("")

    if thread_counts(res, "contended_counter"):
        add("## Contended counter")
        add("")
        add("Every thread increments one shared counter under the lock. Aggregate Mops/s; in brackets "
            "vorel / pthread_mutex.")
        add("")
        out.extend(scaling_table(res, "contended_counter", res.rate, "pthread_mutex", fmt_rate))
        add("")
    if thread_counts(res, "barrier"):
        add("## Barrier")
        add("")
        add("Time per meeting; in brackets vorel / pthread_barrier.")
        add("")
        out.extend(scaling_table(res, "barrier", res.time, "pthread_barrier", fmt_time))
        add("")

    shares = [w for w in (0, 1, 10) if thread_counts(res, f"read_mostly/w={w}")]
    if shares:
        add("## Read-mostly throughput")
        add("")
        add("Aggregate Mops/s; in brackets vorel / absl::Mutex. Below each table, the ratios of each policy "
            "to absl::Mutex and std::shared_mutex.")
        add("")
        for w in shares:
            add(f"### {w} % writes")
            add("")
            add(f"![read-mostly, {w} % writes](plots/read_mostly_w{w}.png)")
            add("")
            out.extend(scaling_table(res, f"read_mostly/w={w}", res.rate, "absl_mutex", fmt_rate))
            add("")
            out.extend(read_mostly_ratio_table(res, w, ["absl_mutex", "std_shared_mutex"]))
            add("")
            plot_read_mostly(res, w, work, os.path.join(plots, f"read_mostly_w{w}.png"))
        out.extend(contention_section(res))

    if res.contenders(f"read_flood/t={all_cores}"):
        bounds = [b["bound_ms"] for runs_ in res.runs.values() for b in runs_ if "bound_ms" in b]
        bound = f"{max(bounds):g} ms" if bounds else "the starvation bound"
        add("## Writer under a read flood")
        add("")
        add(f"{all_cores - 1} threads take read locks back to back; one writer takes the write lock every "
            f"100 µs and records its wait. A wait longer than {bound} counts as a starved round "
            "and stops the flood so that the writer gets in (its wait then stands for the bound, not for how "
            "long it would have waited). p50 and p99 are medians over the repetitions, max is over the run.")
        add("")
        add("![writer under a read flood](plots/read_flood.png)")
        add("")
        out.extend(flood_table(res))
        add("")
        plot_flood(res, work, os.path.join(plots, "read_flood.png"))

    with open(os.path.join(args.out, "RESULTS.md"), "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
