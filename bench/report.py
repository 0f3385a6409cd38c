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


def read_run(path):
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
    def __init__(self, runs, all_cores, policies):
        self.runs = runs
        self.all_cores = all_cores
        self.policies = policies  # vorel's read-write policies, in the order the run names them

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
        return sorted(seen, key=self.contender_order)

    def contender_order(self, name):
        """vorel first, then POSIX, the standard library, Abseil and oneTBB; the
        read-write contenders in the order of the plots, vorel's policies in the
        order of the library's list."""
        family = next((i for i, f in enumerate(FAMILY_ORDER) if name.startswith(f)), len(FAMILY_ORDER))
        order = [f"vorel_{p}" for p in self.policies] + READ_WRITE_PEER_ORDER
        rank = order.index(name) if name in order else len(order)
        return (family, rank, name)

    def alternating(self):
        return [p for p in self.policies if policy_traits(p)["alternates"]]

    def writer_bounded(self):
        return [p for p in self.policies if policy_traits(p)["bounds_writer"]]


READ_WRITE_PEER_ORDER = [
    "std_shared_mutex", "pthread_rwlock", "pthread_rwlock_prefer_writer", "absl_mutex", "tbb_spin_rw_mutex",
]
FAMILY_ORDER = ["vorel_", "pthread", "std_", "absl_", "tbb_"]


def policies_of(context):
    """vorel's read-write policies as the run names them: vorel_bench writes the
    library's list of policies into its context."""
    names = context.get("vorel_policies", "")
    if not names:
        raise SystemExit("report.py: the run does not name vorel's policies (no vorel_policies in its context); "
                         "take it with a vorel_bench of this tree")
    return names.split(",")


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


# --- how busy the machine was ------------------------------------------------

def load_triple(text):
    """The 1, 5 and 15 minute load averages from "a b c", or None."""
    try:
        values = [float(x) for x in str(text).split()[:3]]
    except ValueError:
        return None
    return values if len(values) == 3 else None


class Load:
    """How busy the machine was: the load averages as the run started and ended, and
    the tasks of other processes ready to run, sampled before every round of a thread
    team while the run's own threads slept. The run counts as busy when the load as it
    started, or the other processes' tasks on average during it, reached the cores it
    used. The load as it ended is shown but does not decide: it counts the run's own
    threads, up to twice the cores in the oversubscribed cells."""

    def __init__(self, context, runs, json_path, cores):
        self.cores = cores
        self.before = load_triple(context.get("vorel_load_before", "")) or \
            (list(context["load_avg"]) if context.get("load_avg") else None)
        self.after = load_triple(context.get("vorel_load_after", ""))
        if self.after is None and os.path.exists(json_path + ".load-after"):
            with open(json_path + ".load-after") as f:
                self.after = load_triple(f.read())
        samples = [b["other_tasks"] for rs in runs.values() for b in rs if "other_tasks" in b]
        self.others_mean = statistics.mean(samples) if samples else None
        self.others_max = max(samples) if samples else None
        self.reasons = []
        if self.before and self.before[0] >= cores:
            self.reasons.append(f"the 1-minute load was {self.before[0]:.1f} as the run started")
        if self.others_mean is not None and self.others_mean >= cores:
            self.reasons.append(f"other processes had {self.others_mean:.1f} tasks ready to run on average "
                                f"during the run (at most {self.others_max:.0f})")
        self.busy = bool(self.reasons)

    def short(self):
        parts = []
        if self.before:
            parts.append(f"load {self.before[0]:.1f} at the start")
        if self.others_mean is not None:
            parts.append(f"{self.others_mean:.1f} other tasks ready on average")
        return ", ".join(parts) + f", {self.cores} cores"

    def summary(self):
        return (f"{' and '.join(self.reasons)}, on {self.cores} cores" if self.busy else
                f"the load stayed below the {self.cores} cores the run used")


# --- targets ----------------------------------------------------------------

# What the targets need to know of each policy: whether its turns alternate between
# the kinds (the turn-rule bound applies), and whether it bounds a writer's wait
# under a read flood (reader_priority lets readers keep the lock while any reader
# wants it, so its writer waits by design).
POLICY_TRAITS = {
    "writer_priority": {"alternates": False, "bounds_writer": True},
    "reader_priority": {"alternates": False, "bounds_writer": False},
    "alternating_many_reads": {"alternates": True, "bounds_writer": True},
    "alternating_single_read": {"alternates": True, "bounds_writer": True},
}


def policy_traits(policy):
    if policy not in POLICY_TRAITS:
        raise SystemExit(f"report.py: the run has the policy {policy}, which POLICY_TRAITS does not describe: "
                         "say there whether its turns alternate and whether it bounds a writer's wait")
    return POLICY_TRAITS[policy]
CONTENTION_TARGET = 0.5
OVERSUBSCRIBED_TARGET = 0.25
BUSY_TARGET = 0.1
SWITCH_TARGET = 2.0
# Below one context switch per 10,000 operations a contender's switches cost it
# under a nanosecond per operation; ratios of such counts are noise, not a verdict.
SWITCH_FLOOR = 1e-4
# With twice as many threads as cores a lock collapses when it hands itself to threads
# that are not running; half of the peer's throughput is the line drawn for that.
TIMED_COLLAPSE_TARGET = 0.5
# The read flood's histogram of the writer's waits (read_flood_bench.cpp).
WAIT_BUCKETS_PER_DOUBLING = 16


def contention_counts(all_cores):
    """The thread counts at which readers and writers meet in the targets: 8 and all cores."""
    return sorted({8, all_cores}) if all_cores >= 8 else [all_cores]


def switches_per_op(res, key):
    v = res.median(key, "vcsw_per_op")
    i = res.median(key, "ivcsw_per_op")
    return None if v is None or i is None else v + i


def contended_cells(res):
    """Every read-write cell where threads meet: the read-mostly cells of 2 threads and
    more, and the read flood; as (label, prefix)."""
    cells = []
    for w in (0, 1, 10):
        for t in thread_counts(res, f"read_mostly/w={w}"):
            if t >= 2:
                cells.append((f"{w} % writes, {t} thr", f"read_mostly/w={w}/t={t}"))
    if res.contenders(f"read_flood/t={res.all_cores}"):
        cells.append(("read flood", f"read_flood/t={res.all_cores}"))
    return cells


def switch_verdict(res, contender, peer="absl_mutex"):
    """(worst ratio and its cell, met) of a contender's context switches per operation
    against the peer's over every contended read-write cell; a cell where the
    contender stays below SWITCH_FLOOR counts as met whatever the peer's count."""
    worst = None
    met = None
    for label, prefix in contended_cells(res):
        v = switches_per_op(res, f"{prefix}/{contender}")
        b = switches_per_op(res, f"{prefix}/{peer}")
        if v is None or b is None:
            continue
        ok = v <= SWITCH_FLOOR or v <= SWITCH_TARGET * b
        met = ok if met is None else met and ok
        if v > SWITCH_FLOOR:
            r = v / b if b > 0 else float("inf")
            if worst is None or r > worst[0]:
                worst = (r, label)
    return worst, met


def flood_pooled(res, key, p):
    """The p-quantile of the writer's waits pooled over every round of every
    repetition, in µs, from the histograms; the median of the repetitions' own
    quantiles for a run that recorded none."""
    counts = defaultdict(float)
    for b in res.runs.get(key, []):
        for k, v in b.items():
            if k.startswith("wait_b"):
                counts[int(k[6:])] += v
    if not counts:
        return res.median(key, "p99_us" if p >= 0.9 else "p50_us")
    total = sum(counts.values())
    rank = max(1.0, p * total)
    seen = 0.0
    for bucket in sorted(counts):
        seen += counts[bucket]
        if seen >= rank:
            # A bucket's middle may lie above the longest wait it holds.
            longest = max(res.values(key, "max_us"), default=float("inf"))
            return min(2 ** ((bucket + 0.5) / WAIT_BUCKETS_PER_DOUBLING) / 1e3, longest)
    return None


def turn_rule(res, policy, w, t):
    """(measured ratio to absl::Mutex, turn-rule bound) of an alternating policy in one
    cell; the bound is None where switches were not measured."""
    cell = f"read_mostly/w={w}/t={t}"
    measured = ratio(res.rate(f"{cell}/vorel_{policy}"), res.rate(f"{cell}/absl_mutex"))
    bound = ratio(res.median(f"{cell}/absl_mutex", "switches_per_write"),
                  res.median(f"{cell}/vorel_{policy}", "switches_per_write"))
    return measured, bound


def targets(res, load):
    """Sections of (title, rows), a row (target, measured, bound, met) where met is
    True, False or None (not measured)."""
    n = res.all_cores
    over = 2 * n
    sections = []
    rows = []

    def at_most(label, value, bound):
        rows.append((label, fmt_ratio(value), f"≤ {bound}", None if value is None else value <= bound))

    def at_least(label, value, bound):
        rows.append((label, fmt_ratio(value), f"≥ {bound}", None if value is None else value >= bound))

    def rate_ratio(cell, a, b):
        return ratio(res.rate(f"{cell}/{a}"), res.rate(f"{cell}/{b}"))

    for w in (1, 10):
        for t in contention_counts(n):
            for p in res.policies:
                at_least(f"`{p}`, {w} % writes, {t} threads / absl::Mutex (throughput)",
                         rate_ratio(f"read_mostly/w={w}/t={t}", f"vorel_{p}", "absl_mutex"), CONTENTION_TARGET)
    for w in (1, 10):
        for p in res.policies:
            at_least(f"`{p}`, {w} % writes, {over} threads (2 × cores) / absl::Mutex (throughput)",
                     rate_ratio(f"read_mostly/w={w}/t={over}", f"vorel_{p}", "absl_mutex"), OVERSUBSCRIBED_TARGET)
    for p in res.policies:
        worst, met = switch_verdict(res, f"vorel_{p}")
        if met is None:
            shown = "n/a"
        elif worst is None:
            shown = f"all cells < {SWITCH_FLOOR:g}"
        else:
            shown = f"{fmt_ratio(worst[0])} (worst: {worst[1]})"
        rows.append((f"`{p}` context switches per operation / absl::Mutex's, every contended cell", shown,
                     f"≤ {SWITCH_TARGET:g} (or < {SWITCH_FLOOR:g} per op)", met))
    flood = f"read_flood/t={n}"
    for p in res.writer_bounded():
        at_most(f"read flood: `{p}` writer p99 / pthread_rwlock prefer-writer's",
                ratio(flood_pooled(res, f"{flood}/vorel_{p}", 0.99),
                      flood_pooled(res, f"{flood}/pthread_rwlock_prefer_writer", 0.99)), 1.0)
        at_least(f"read flood: `{p}` readers / pthread_rwlock prefer-writer's readers (throughput)",
                 ratio(res.median(f"{flood}/vorel_{p}", "reads_per_s"),
                       res.median(f"{flood}/pthread_rwlock_prefer_writer", "reads_per_s")), 0.5)
    for p in res.writer_bounded():
        v = res.values(f"{flood}/vorel_{p}", "starved_rounds")
        starved = int(sum(v)) if v else None
        rows.append((f"read flood: starved rounds under `{p}`", "n/a" if starved is None else str(starved),
                     "= 0", None if starved is None else starved == 0))
    for p in res.policies:
        at_least(f"read only, {n} threads, `{p}` / std::shared_mutex (throughput)",
                 rate_ratio(f"read_mostly/w=0/t={n}", f"vorel_{p}", "std_shared_mutex"), 1.0)
    for op in ("read", "write"):
        for p in res.policies:
            at_most(f"{op} lock+unlock, `{p}` / std::shared_mutex",
                    ratio(res.time(f"{op}_lock_unlock/vorel_{p}"),
                          res.time(f"{op}_lock_unlock/std_shared_mutex")), 1.0)
    for p in res.policies:
        worst = None
        for w in (0, 1, 10):
            for t in thread_counts(res, f"read_mostly/w={w}"):
                r = rate_ratio(f"read_mostly/w={w}/t={t}", f"vorel_{p}", "absl_mutex")
                if r is not None and (worst is None or r < worst[0]):
                    worst = (r, f"{w} % writes, {t} thr")
        label = f"busy machine: `{p}`, worst read-mostly cell / absl::Mutex (throughput)"
        if worst is None:
            rows.append((label, "n/a", f"≥ {BUSY_TARGET}", None))
        elif not load.busy:
            rows.append((label, f"{fmt_ratio(worst[0])} ({worst[1]})", f"≥ {BUSY_TARGET} on a busy run",
                         None))
        else:
            rows.append((label, f"{fmt_ratio(worst[0])} (worst: {worst[1]})", f"≥ {BUSY_TARGET}",
                         worst[0] >= BUSY_TARGET))
    sections.append(("Read-write mutexes", rows))

    rows = []
    for kind, peer in (("timed_mutex", "std_timed_mutex"), ("recursive_timed_mutex", "std_recursive_timed_mutex")):
        std_name = peer.replace("std_", "std::")
        at_most(f"`{kind}` lock+unlock / {std_name}",
                ratio(res.time(f"lock_unlock/vorel_{kind}"), res.time(f"lock_unlock/{peer}")), 1.0)
        at_most(f"`{kind}` lock with a deadline + unlock / {std_name} try_lock_until",
                ratio(res.time(f"timed_lock_unlock/vorel_{kind}"), res.time(f"timed_lock_unlock/{peer}")), 1.0)
    for t in thread_counts(res, "contended_counter"):
        bound = TIMED_COLLAPSE_TARGET if t > n else 0.9
        suffix = " (2 × cores: no collapse)" if t > n else ""
        at_least(f"`timed_mutex` contended counter, {t} threads{suffix} / std::timed_mutex (throughput)",
                 ratio(res.rate(f"contended_counter/t={t}/vorel_timed_mutex"),
                       res.rate(f"contended_counter/t={t}/std_timed_mutex")), bound)
    sections.append(("Timed mutexes", rows))

    rows = []
    at_most("`mutex` lock+unlock / pthread_mutex",
            ratio(res.time("lock_unlock/vorel_mutex"), res.time("lock_unlock/pthread_mutex")), 1.05)
    at_least(f"`mutex` contended counter, {n} threads / pthread_mutex (throughput)",
             ratio(res.rate(f"contended_counter/t={n}/vorel_mutex"),
                   res.rate(f"contended_counter/t={n}/pthread_mutex")), 0.95)
    at_most("`call_once` done / std::call_once",
            ratio(res.time("call_once_done/vorel_call_once"), res.time("call_once_done/std_call_once")), 2.0)
    at_most("`tss::get` / pthread_getspecific",
            ratio(res.time("tss_get/vorel_tss"), res.time("tss_get/pthread_getspecific")), 1.1)
    at_most("thread create+join / std::thread",
            ratio(res.time("thread_create_join/vorel_thread"), res.time("thread_create_join/std_thread")), 1.1)
    sections.append(("Mutex, once, thread-specific storage, threads", rows))
    return sections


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
    """Times and their ratios to the baselines; where the threads counted their context
    switches (the workloads of two threads), those per operation of one thread too."""
    base = [(b, res.time(f"{prefix}/{b}")) for b in baselines]
    switches = any(res.values(f"{prefix}/{c}", "vcsw_per_op") for c in res.contenders(prefix))

    def cells(k):
        t = res.time(k)
        return [fmt_time(t)] + [fmt_ratio(ratio(t, bt)) for _, bt in base] + \
            ([fmt_switches(switches_per_op(res, k))] if switches else [])
    return contender_table(res, prefix, ["median"] + [f"/ {b}" for b, _ in base]
                           + (["context switches per op"] if switches else []), cells)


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


def fmt_busy(busy, threads):
    return "n/a" if busy is None else f"{busy * 100:.0f} % ({busy * threads:.1f} CPUs)"


def fmt_fairness(res, key):
    med = res.median(key, "fairness")
    low = res.values(key, "fairness_min")
    if med is None:
        return "n/a"
    return f"{med:.2f} (min {min(low):.2f})" if low else f"{med:.2f}"


def fmt_switches(v):
    return "n/a" if v is None else ("0" if v == 0 else f"{v:.2g}")


def fmt_tasks(res, key):
    v = res.median(key, "other_tasks")
    return "n/a" if v is None else f"{v:.0f}"


def metric_table(res, prefix, counts, cell):
    """One row per contender of prefix, one column per thread count; cell(key, t) gives
    the text of a cell."""
    contenders = []
    for t in counts:
        for c in res.contenders(f"{prefix}/t={t}"):
            if c not in contenders:
                contenders.append(c)
    contenders.sort(key=res.contender_order)
    lines = ["| contender | " + " | ".join(f"{t} thr" for t in counts) + " |",
             "|" + "---|" * (1 + len(counts))]
    for c in contenders:
        name = f"**{c}**" if c.startswith("vorel_") else c
        lines.append(f"| {name} | " + " | ".join(cell(f"{prefix}/t={t}/{c}", t) for t in counts) + " |")
    return lines


def switches_table(res, prefix, baseline):
    """Context switches per operation in every cell of two threads or more; beside
    vorel's, the ratio to the baseline's in the same cell."""
    counts = [t for t in thread_counts(res, prefix) if t >= 2]

    def cell(k, t):
        v = switches_per_op(res, k)
        text = fmt_switches(v)
        b = switches_per_op(res, f"{prefix}/t={t}/{baseline}")
        if k.rsplit("/", 1)[1].startswith("vorel_") and v is not None and b:
            text += f" ({fmt_ratio(v / b)})"
        return text
    return metric_table(res, prefix, counts, cell)


def fairness_table(res, prefix):
    counts = [t for t in thread_counts(res, prefix) if t >= 2]
    return metric_table(res, prefix, counts, lambda k, t: fmt_fairness(res, k))


def read_mostly_ratio_table(res, w, peers):
    prefix = f"read_mostly/w={w}"
    counts = thread_counts(res, prefix)
    lines = ["| policy / peer | " + " | ".join(f"{t} thr" for t in counts) + " |",
             "|" + "---|" * (1 + len(counts))]
    for p in res.policies:
        for peer in peers:
            cells = [fmt_ratio(ratio(res.rate(f"{prefix}/t={t}/vorel_{p}"), res.rate(f"{prefix}/t={t}/{peer}")))
                     for t in counts]
            lines.append(f"| `{p}` / {peer} | " + " | ".join(cells) + " |")
    return lines


def counter_ratio_table(res):
    """Each vorel kind of the contended counter over its standard or POSIX twin."""
    prefix = "contended_counter"
    counts = thread_counts(res, prefix)
    pairs = [("vorel_mutex", "pthread_mutex"), ("vorel_mutex", "std_mutex"),
             ("vorel_timed_mutex", "std_timed_mutex"),
             ("vorel_recursive_timed_mutex", "std_recursive_timed_mutex")]
    lines = ["| kind / peer | " + " | ".join(f"{t} thr" for t in counts) + " |",
             "|" + "---|" * (1 + len(counts))]
    for a, b in pairs:
        cells = [fmt_ratio(ratio(res.rate(f"{prefix}/t={t}/{a}"), res.rate(f"{prefix}/t={t}/{b}"))) for t in counts]
        lines.append(f"| `{a[6:]}` / {b} | " + " | ".join(cells) + " |")
    return lines


def contention_table(res, w, t):
    prefix = f"read_mostly/w={w}/t={t}"
    absl = res.rate(f"{prefix}/absl_mutex")

    def cells(k):
        spw = res.median(k, "switches_per_write")
        return [fmt_rate(res.rate(k)), fmt_ratio(ratio(res.rate(k), absl)), "n/a" if spw is None else f"{spw:.2f}",
                fmt_rate(res.median(k, "switches_per_s")), fmt_busy(res.median(k, "cpu_busy"), t),
                fmt_fairness(res, k), fmt_switches(res.median(k, "vcsw_per_op")),
                fmt_switches(res.median(k, "ivcsw_per_op")), fmt_tasks(res, k)]
    return contender_table(res, prefix, ["Mops/s", "/ absl::Mutex", "switches per write", "switches, M/s",
                                         "CPU busy", "fairness", "context switches per op, voluntary",
                                         "involuntary", "other tasks ready"], cells)


def detail_counts(res):
    """The thread counts of the detailed read-write tables: 8, all cores, twice as many."""
    counts = contention_counts(res.all_cores)
    return counts + [t for t in thread_counts(res, "read_mostly/w=1") if t > res.all_cores]


def turn_rule_table(res):
    lines = ["| policy | writes | threads | switches per write, policy / absl::Mutex | bound | "
             "switch rate / absl::Mutex | measured / absl::Mutex | target |",
             "|---|---|---|---|---|---|---|---|"]
    for p in res.alternating():
        for w in (1, 10):
            for t in detail_counts(res):
                cell = f"read_mostly/w={w}/t={t}"
                measured, bound = turn_rule(res, p, w, t)
                goal = OVERSUBSCRIBED_TARGET if t > res.all_cores else CONTENTION_TARGET
                spw = [res.median(f"{cell}/{c}", "switches_per_write") for c in (f"vorel_{p}", "absl_mutex")]
                rate = ratio(res.median(f"{cell}/vorel_{p}", "switches_per_s"),
                             res.median(f"{cell}/absl_mutex", "switches_per_s"))
                lines.append(f"| `{p}` | {w} % | {t} | "
                             + " / ".join("n/a" if v is None else f"{v:.2f}" for v in spw)
                             + f" | {fmt_ratio(bound)} | {fmt_ratio(rate)} | {fmt_ratio(measured)} | ≥ {goal} |")
    return lines


def contention_section(res):
    """Why the contended read-write figures are what they are: the changes of mode, how much of the
    round the threads ran, how evenly the lock served them, and the alternating policies' bound."""
    shares = [w for w in (1, 10) if thread_counts(res, f"read_mostly/w={w}")]
    if not shares:
        return []
    out = ["### Mode switches, CPU busy, fairness and context switches", "",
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
           "- *context switches per op*: the threads' own context switches while they ran the workload "
           "(`getrusage` of each thread), over the operations: voluntary where a thread blocked in the lock, "
           "involuntary where the scheduler preempted it, which a busy machine raises for every contender.",
           "- *other tasks ready*: tasks of other processes ready to run just before a round, while this "
           "run's own threads slept (the kernel's runnable count, less the thread that read it); the median "
           "over the repetitions. Up to the number of cores they compete with the run for CPU time.",
           ""]
    for w in shares:
        for t in detail_counts(res):
            if not res.contenders(f"read_mostly/w={w}/t={t}"):
                continue
            over = " (twice as many threads as cores)" if t > res.all_cores else ""
            out += [f"#### {w} % writes, {t} threads{over}", ""]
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
            "rule sets, shown beside the target. Every factor is measured in this run: the measured ratio "
            "equals the switch-rate ratio times the bound, up to the sampling of the write share in each "
            "benchmark, so each row can be checked by hand.", ""]
    out += turn_rule_table(res)
    out.append("")
    return out


def flood_table(res):
    prefix = f"read_flood/t={res.all_cores}"
    base = f"{prefix}/pthread_rwlock_prefer_writer"

    def cells(k):
        def us(v):
            return fmt_time(None if v is None else v * 1e3)
        mx = res.values(k, "max_us")
        starved = int(sum(res.values(k, "starved_rounds")))
        rounds = sum(b["iterations"] for b in res.runs[k])
        p99 = flood_pooled(res, k, 0.99)
        return [us(flood_pooled(res, k, 0.5)), us(p99), fmt_ratio(ratio(p99, flood_pooled(res, base, 0.99))),
                us(max(mx) if mx else None), str(int(sum(res.values(k, "writes")))),
                fmt_rate(res.median(k, "reads_per_s")),
                fmt_ratio(ratio(res.median(k, "reads_per_s"), res.median(base, "reads_per_s"))),
                fmt_fairness(res, k), fmt_switches(switches_per_op(res, k)), f"{starved} / {rounds}"]
    return contender_table(res, prefix, ["writer p50", "writer p99", "p99 / prefer-writer", "writer max", "writes",
                                         "readers Mops/s", "readers / prefer-writer", "readers' fairness",
                                         "context switches per op", "starved rounds"], cells)


# --- plots ------------------------------------------------------------------

def gnuplot(script):
    subprocess.run(["gnuplot"], input=script, text=True, check=True)


def busy_title(load):
    """A second title line for the plots of a run on a busy machine."""
    return f"\\nBUSY MACHINE: {load.short()}" if load.busy else ""


def plot_read_mostly(res, w, work, png, load):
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
set title "Read-mostly throughput, {w} % writes (section of 4 cache lines; medians of the run){busy_title(load)}"
set xlabel 'threads'
set ylabel 'aggregate Mops/s (log scale)'
set logscale x 2
set logscale y
set xtics ({", ".join(str(t) for t in counts)})
set grid
set key outside right top
plot {", ".join(plots)}
""")


def plot_flood(res, work, png, load):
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
            vals = [flood_pooled(res, k, 0.5), flood_pooled(res, k, 0.99), max(mx) if mx else None,
                    None if res.median(k, "reads_per_s") is None else res.median(k, "reads_per_s") / 1e6]
            f.write(f'"{label}" ' + " ".join("NaN" if v is None else f"{max(v, 1e-3):.6g}" for v in vals)
                    + f' "{c.replace("_", " ")}"\n')
    gnuplot(f"""set terminal pngcairo size 1150,1000 font 'DejaVu Sans,10'
set output '{png}'
set multiplot layout 2,1 title "One writer every 100 µs under a flood of {res.all_cores - 1} readers (writer waits pooled over every round of the run){busy_title(load)}"
set tmargin 4
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.8 border -1
set grid ytics
set xtics rotate by -35 left
set bmargin 9
set rmargin 12
set ylabel 'writer wait, µs (log scale)'
set logscale y
set key outside top center horizontal samplen 2 width 2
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
    ap.add_argument("--busy-out", default="",
                    help="where to write instead of --out when the run was busy, so that a busy run never "
                         "stands in for a quiet one")
    args = ap.parse_args()

    context, runs = read_run(args.json)
    all_cores = int(context.get("vorel_all_cores", os.cpu_count() or 2))
    res = Results(runs, all_cores, policies_of(context))
    load = Load(context, runs, args.json, all_cores)
    quiet_out = args.out
    if load.busy and args.busy_out:
        args.out = args.busy_out
    if load.busy:
        print(f"bench-report: WARNING: this run was taken on a BUSY machine ({load.summary()}); "
              f"{os.path.join(args.out, 'RESULTS.md')} says so, and its figures are not those of a quiet machine")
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
    if load.busy:
        add(f"> **Busy machine.** This run was taken while {load.summary()}. Its figures show how the "
            "contenders fare under that load, and only the busy-machine targets judge them; the targets set for a "
            "quiet machine are shown for reference and their verdicts do not count.")
        add("")
    if args.busy_out:
        other = os.path.join(quiet_out if load.busy else args.busy_out, "RESULTS.md")
        if os.path.exists(other):
            link = os.path.relpath(other, args.out)
            add(f"The last full run on a {'quiet' if load.busy else 'busy'} machine: [{link}]({link}).")
            add("")
    add("## Machine")
    add("")
    add("| | |")
    add("|---|---|")
    for k, v in machine(context, args.build):
        add(f"| {k} | {v} |")
    def loads(values):
        return ", ".join(f"{x:.2f}" for x in values) if values else "not recorded"
    add(f"| load average as the run started (1, 5, 15 min) | {loads(load.before)} |")
    add(f"| load average as the run ended (1, 5, 15 min; counts the run's own threads) | {loads(load.after)} |")
    if load.others_mean is not None:
        add(f"| tasks of other processes ready to run during the run (mean, max) | "
            f"{load.others_mean:.1f}, {load.others_max:.1f} |")
    add(f"| verdict | {'**busy machine**' if load.busy else 'quiet machine'}: {load.summary()} |")
    add("")
    add("## How to read it")
    add("")
    add(f"- Every figure is the median of {', '.join(map(str, reps))} repetitions of one run; the repetitions of all "
        "benchmarks are run in a random interleaved order, so a disturbance of the machine falls on every "
        "contender alike. Every ratio is vorel's median over the peer's median from the same run.")
    add("- Times are per operation (lower is better); throughputs are aggregate operations per second over all "
        "threads (higher is better). In the tables a ratio below a time is vorel / peer time; beside a "
        "throughput it is vorel / peer throughput.")
    add("- The machine may be shared with others building and testing while the run goes on, which makes the "
        "figures noisy, above all the ones with many threads. The machine table tells how busy it was: the "
        "load averages as the run started and ended (the latter counts the run's own threads too, up to twice "
        "the cores in the oversubscribed cells), and the tasks of other processes ready to run, sampled before "
        "every round of a throughput workload while the run's own threads slept. A run is marked busy when "
        "the load as it started or those tasks on average reached the cores it used.")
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
        "Google Benchmark's library is a debug build too (the console's \"Library was built as DEBUG\" is about "
        "it, not about vorel); that costs only its bookkeeping between timed loops.")
    add("")

    add("## Targets")
    add("")
    sections = targets(res, load)
    rows = [r for _, rs in sections for r in rs]
    for title, section_rows in sections:
        add(f"### {title}")
        add("")
        add("| target | measured | bound | |")
        add("|---|---|---|---|")
        for label, measured, bound, met in section_rows:
            verdict = "not measured" if met is None else ("met" if met else "**missed**")
            add(f"| {label} | {measured} | {bound} | {verdict} |")
        add("")
    met = sum(1 for r in rows if r[3])
    missed = sum(1 for r in rows if r[3] is False)
    add(f"{met} met, {missed} missed, {len(rows) - met - missed} not measured"
        + (" (on a busy machine: the quiet-machine verdicts are for reference only)." if load.busy else ".")
        + f" Context switches are those of the contender's threads per operation (`getrusage`), voluntary and "
        f"involuntary together; a cell where vorel makes fewer than {SWITCH_FLOOR:g} per operation counts as "
        f"met whatever the peer makes. The busy-machine rows are judged only on a run marked busy; the read "
        f"flood's p99 pools the writer's waits of every round. The bound the alternating policies' own turn "
        f"rule sets is under *The alternating policies' turn-rule bound* below.")
    add("")

    if args.notes and os.path.exists(args.notes):
        if load.busy:
            add(f"The notes on the missed targets (`{args.notes}`) are about a run on a quiet machine and are left "
                "out of this one.")
            add("")
        else:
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
        add(f"Every thread increments one shared counter under the lock, on 2, 4, all {all_cores} cores and "
            f"twice as many threads as cores. Aggregate Mops/s; in brackets vorel / pthread_mutex.")
        add("")
        out.extend(scaling_table(res, "contended_counter", res.rate, "pthread_mutex", fmt_rate))
        add("")
        add("Each vorel kind over its peer (throughput):")
        add("")
        out.extend(counter_ratio_table(res))
        add("")
        add("Context switches per operation (voluntary and involuntary, `getrusage` of the threads); in brackets "
            "vorel / pthread_mutex:")
        add("")
        out.extend(switches_table(res, "contended_counter", "pthread_mutex"))
        add("")
        add("Fairness: per round, the fewest operations of one thread over the mean; the median of the rounds, "
            "and in brackets the least round:")
        add("")
        out.extend(fairness_table(res, "contended_counter"))
        add("")
    if thread_counts(res, "barrier"):
        add("## Barrier")
        add("")
        add("Time per meeting; in brackets vorel / pthread_barrier.")
        add("")
        out.extend(scaling_table(res, "barrier", res.time, "pthread_barrier", fmt_time))
        add("")
        add("Context switches per meeting of one thread; in brackets vorel / pthread_barrier:")
        add("")
        out.extend(switches_table(res, "barrier", "pthread_barrier"))
        add("")

    shares = [w for w in (0, 1, 10) if thread_counts(res, f"read_mostly/w={w}")]
    if shares:
        add("## Read-mostly throughput")
        add("")
        add(f"Every thread mixes reads and writes on 1, 2, 4, 8, all {all_cores} cores and twice as many "
            "threads as cores. Aggregate Mops/s; in brackets vorel / absl::Mutex. Below each table, the ratios "
            "of each policy to absl::Mutex, the yardstick for an exact policy, and to std::shared_mutex, which "
            "lets one thread keep the lock while the others sleep (see its fairness); then the context "
            "switches per operation and the fairness of every contended cell.")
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
            add(f"Context switches per operation, {w} % writes; in brackets vorel / absl::Mutex:")
            add("")
            out.extend(switches_table(res, f"read_mostly/w={w}", "absl_mutex"))
            add("")
            add(f"Fairness, {w} % writes (median of the rounds; in brackets the least round):")
            add("")
            out.extend(fairness_table(res, f"read_mostly/w={w}"))
            add("")
            plot_read_mostly(res, w, work, os.path.join(plots, f"read_mostly_w{w}.png"), load)
        out.extend(contention_section(res))

    if res.contenders(f"read_flood/t={all_cores}"):
        bounds = [b["bound_ms"] for runs_ in res.runs.values() for b in runs_ if "bound_ms" in b]
        bound = f"{max(bounds):g} ms" if bounds else "the starvation bound"
        add("## Writer under a read flood")
        add("")
        add(f"{all_cores - 1} threads take read locks back to back; one writer takes the write lock every "
            f"100 µs and records its wait. A wait longer than {bound} counts as a starved round "
            "and stops the flood so that the writer gets in (its wait then stands for the bound, not for how "
            "long it would have waited). p50 and p99 pool the writer's waits of every round of every repetition "
            "(from a histogram of 16 buckets per doubling, so within 2.2 %), max is over the run; the readers' "
            "throughput and fairness are medians over the repetitions, and the context switches count the "
            "readers' and the writer's per lock taken. The coordinator sleeps through each round, waking only "
            "when a wait could first pass the bound.")
        add("")
        add("![writer under a read flood](plots/read_flood.png)")
        add("")
        out.extend(flood_table(res))
        add("")
        plot_flood(res, work, os.path.join(plots, "read_flood.png"), load)

    with open(os.path.join(args.out, "RESULTS.md"), "w") as f:
        f.write("\n".join(out) + "\n")
    print(f"bench-report: wrote {args.out}/RESULTS.md and {args.out}/plots/")


if __name__ == "__main__":
    main()
