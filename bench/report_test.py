#!/usr/bin/env python3
"""Checks the parts of report.py whose faults would turn a verdict: the busy-machine
rule, the read flood's pooled percentiles, the context-switch verdict and the
busy-machine targets. Runs from ctest with the standard library only."""

import importlib.util
import os
import unittest

_spec = importlib.util.spec_from_file_location("report", os.path.join(os.path.dirname(__file__), "report.py"))
report = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(report)

CORES = 15
FLOOD = f"read_flood/t={CORES}"


POLICIES = list(report.POLICY_TRAITS)  # a run that names every policy the report describes


def results(runs):
    return report.Results({k: list(v) for k, v in runs.items()}, CORES, POLICIES)


class BenchmarkNames(unittest.TestCase):
    def test_what_google_benchmark_appends_is_dropped(self):
        for run_name, key in [
            ("read_mostly/w=10/t=30/absl_mutex/iterations:3/manual_time", "read_mostly/w=10/t=30/absl_mutex"),
            ("condition_ping_pong/vorel_condition/min_time:0.200/real_time/threads:2",
             "condition_ping_pong/vorel_condition"),
            ("lock_unlock/vorel_mutex/min_time:0.200", "lock_unlock/vorel_mutex"),
        ]:
            with self.subTest(run_name=run_name):
                self.assertEqual(report.key_of(run_name), key)


class BusyMachine(unittest.TestCase):
    def load(self, before=None, after=None, others=(), load_avg=None):
        context = {}
        if before is not None:
            context["vorel_load_before"] = before
        if after is not None:
            context["vorel_load_after"] = after
        if load_avg is not None:
            context["load_avg"] = load_avg
        runs = {"contended_counter/t=2/vorel_mutex": [{"other_tasks": o} for o in others]}
        return report.Load(context, runs, "/nonexistent/results.json", CORES)

    def test_rule(self):
        cases = [
            # (why, load before, load after, other tasks sampled, busy)
            ("quiet throughout", "3.0 2.0 1.0", "4.0 3.0 2.0", [1, 2, 0], False),
            ("the run's own threads raise the load after it", "3.0 2.0 1.0", "29.5 12.0 5.0", [1, 0], False),
            ("busy as it started", "15.0 9.0 4.0", "8.0 8.0 4.0", [0, 0], True),
            ("others busy while it ran", "2.0 2.0 2.0", "3.0 3.0 3.0", [14, 16, 20], True),
            ("others just below the cores", "14.9 2.0 2.0", "3.0 3.0 3.0", [14, 14.5], False),
        ]
        for why, before, after, others, busy in cases:
            with self.subTest(why):
                load = self.load(before, after, others)
                self.assertEqual(load.busy, busy)
                self.assertEqual(bool(load.reasons), busy)

    def test_google_benchmark_load_stands_in_for_a_run_without_its_own(self):
        self.assertTrue(self.load(load_avg=[21.0, 10.0, 5.0]).busy)
        self.assertFalse(self.load(load_avg=[1.0, 1.0, 1.0]).busy)


def flood_run(histogram, max_us, p99_us=0.0):
    run = {f"wait_b{b}": float(n) for b, n in histogram.items()}
    run.update({"max_us": max_us, "p99_us": p99_us, "p50_us": 0.0})
    return run


def bucket_us(bucket):
    return 2 ** ((bucket + 0.5) / report.WAIT_BUCKETS_PER_DOUBLING) / 1e3


class PooledWaits(unittest.TestCase):
    def test_quantiles_pool_every_repetition(self):
        # Two of the three repetitions have their own p99 in bucket 100, so the median of
        # the repetitions' p99s lies there; pooled, 200 of the 203 waits lie in bucket
        # 100 and the p99, the 201st, in bucket 200.
        res = results({f"{FLOOD}/c": [flood_run({100: 100}, 1e6), flood_run({100: 100}, 1e6),
                                      flood_run({200: 3}, 1e6)]})
        self.assertAlmostEqual(report.flood_pooled(res, f"{FLOOD}/c", 0.99), bucket_us(200))
        self.assertAlmostEqual(report.flood_pooled(res, f"{FLOOD}/c", 0.5), bucket_us(100))

    def test_a_quantile_never_exceeds_the_longest_wait(self):
        res = results({f"{FLOOD}/c": [flood_run({200: 5}, max_us=bucket_us(200) * 0.99)]})
        self.assertAlmostEqual(report.flood_pooled(res, f"{FLOOD}/c", 0.99), bucket_us(200) * 0.99)

    def test_a_run_without_histograms_uses_the_repetitions_own_p99(self):
        res = results({f"{FLOOD}/c": [flood_run({}, 9.0, p99_us=3.0), flood_run({}, 9.0, p99_us=5.0),
                                      flood_run({}, 9.0, p99_us=7.0)]})
        self.assertEqual(report.flood_pooled(res, f"{FLOOD}/c", 0.99), 5.0)


def switches(per_op):
    return {"vcsw_per_op": per_op, "ivcsw_per_op": 0.0}


class ContextSwitchVerdict(unittest.TestCase):
    def test_rule(self):
        cell = "read_mostly/w=10/t=8"
        cases = [
            # (why, vorel per op, absl per op, met)
            ("at twice absl's", 0.02, 0.01, True),
            ("above twice absl's", 0.03, 0.01, False),
            ("below the floor, absl at none", report.SWITCH_FLOOR / 2, 0.0, True),
            ("above the floor, absl at none", report.SWITCH_FLOOR * 2, 0.0, False),
        ]
        for why, vorel, absl, met in cases:
            with self.subTest(why):
                res = results({f"{cell}/vorel_writer_priority": [switches(vorel)],
                               f"{cell}/absl_mutex": [switches(absl)]})
                self.assertEqual(report.switch_verdict(res, "vorel_writer_priority")[1], met)

    def test_the_worst_cell_is_named(self):
        res = results({
            "read_mostly/w=1/t=8/vorel_writer_priority": [switches(0.002)],
            "read_mostly/w=1/t=8/absl_mutex": [switches(0.001)],
            "read_mostly/w=10/t=30/vorel_writer_priority": [switches(0.05)],
            "read_mostly/w=10/t=30/absl_mutex": [switches(0.01)],
        })
        worst, met = report.switch_verdict(res, "vorel_writer_priority")
        self.assertFalse(met)
        self.assertAlmostEqual(worst[0], 5.0)
        self.assertEqual(worst[1], "10 % writes, 30 thr")


class BusyTargets(unittest.TestCase):
    def rows(self, busy):
        runs = {}
        for t in (8, CORES):
            runs[f"read_mostly/w=10/t={t}/absl_mutex"] = [{"ops_per_s": 100.0}]
            for p in POLICIES:
                runs[f"read_mostly/w=10/t={t}/vorel_{p}"] = [{"ops_per_s": 5.0 if t == CORES else 50.0}]
        load = report.Load({"vorel_load_before": "40 30 20" if busy else "1 1 1"}, runs, "/nonexistent", CORES)
        sections = report.targets(results(runs), load)
        return [r for _, rows in sections for r in rows if r[0].startswith("busy machine:")]

    def test_judged_only_on_a_busy_run(self):
        rows = self.rows(busy=True)
        self.assertEqual(len(rows), len(POLICIES))
        for label, measured, _, met in rows:
            with self.subTest(label):
                self.assertIs(met, False)
                self.assertIn(f"10 % writes, {CORES} thr", measured)
        for label, _, _, met in self.rows(busy=False):
            with self.subTest(label):
                self.assertIsNone(met)


if __name__ == "__main__":
    unittest.main()
