// A writer under a flood of readers: every core but one takes read locks back to
// back while one writer, every 100 microseconds, takes the write lock and records
// how long it waited. Reported per repetition: the writer's wait (p50, p99, max,
// and a histogram of every wait so that the report can pool the waits of all
// repetitions), the readers' throughput and fairness, the context switches, and
// the starved rounds.
//
// Every wait is bounded so that the run ends: when the writer has waited longer
// than the starvation bound, half a round, the round counts as starved and is
// stopped, which ends the flood and lets the writer in. The bound sits far above
// any fair writer's wait, and far enough above a time slice that a busy machine
// preempting the writer is not mistaken for starvation. The coordinator checks for
// it only at the earliest moment a wait could pass the bound, so it wakes a few
// times per round instead of beside the busy threads all the time.
#include "contenders.hpp"
#include "harness.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bench {

namespace {

constexpr std::int64_t writer_gap_ns = 100000;

template <typename C>
struct flood {
    C lock;
    section data;
    std::atomic<std::int64_t> waiting_since{0};  // when the writer's present wait began; 0 while it does not wait
    std::vector<std::int64_t> waits;             // the writer's waits in nanoseconds; touched by the writer only
};

// The writer's waits as a histogram of 16 buckets per doubling (a bucket's upper
// edge 4.4 % above its lower), which the report merges over the repetitions so that
// its percentiles pool every round. Bucket b holds the waits of w nanoseconds with
// floor(16 log2 w) = b. The console leaves these counters out (main.cpp).
constexpr int buckets_per_doubling = 16;

int bucket_of(std::int64_t ns) {
    return ns < 1 ? 0 : static_cast<int>(std::floor(buckets_per_doubling * std::log2(static_cast<double>(ns))));
}

double percentile(std::vector<std::int64_t>& v, double p) {
    if (v.empty())
        return 0;
    auto at = v.begin() + static_cast<std::ptrdiff_t>(p * static_cast<double>(v.size() - 1));
    std::nth_element(v.begin(), at, v.end());
    return static_cast<double>(*at);
}

// Thread 0 is the writer; every other thread reads.
template <typename C>
long flood_body(flood<C>& f, int index, const std::atomic<bool>& stop) {
    if (index == 0) {
        while (!stop.load(std::memory_order_relaxed)) {
            const std::int64_t next = now_ns() + writer_gap_ns;
            while (now_ns() < next && !stop.load(std::memory_order_relaxed))
                std::this_thread::yield();
            const std::int64_t start = now_ns();
            f.waiting_since.store(start);
            f.lock.write([&] { f.data.write(); });
            f.waiting_since.store(0);
            if (f.waits.size() < f.waits.capacity())
                f.waits.push_back(now_ns() - start);
        }
        return 0;  // the writer's operations are not the readers' throughput
    }
    long ops = 0;
    while (!stop.load(std::memory_order_relaxed)) {
        f.lock.read([&] { f.data.read(); });
        ++ops;
    }
    return ops;
}

template <typename C>
void run_read_flood(benchmark::State& state, const std::string& name) {
    auto f = std::make_unique<flood<C>>();
    f->waits.reserve(1 << 20);
    team t(name, config().all_cores,
           [&f](int index, const std::atomic<bool>& stop) { return flood_body(*f, index, stop); });
    const std::chrono::microseconds length = config().round * 2;
    const std::int64_t bound_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(length / 2).count();
    long reads = 0;
    long starved = 0;
    long totals_ops = 0;
    round_totals totals;
    std::vector<double> fairness;
    for (auto _ : state) {
        bool starved_now = false;
        const std::size_t writes_before = f->waits.size();
        // A wait that has not begun when the coordinator looks cannot pass the bound
        // before a bound from now; one that has, not before a bound from its start.
        team::round_result r = t.run_round(length, [&]() -> std::optional<clock::time_point> {
            const std::int64_t since = f->waiting_since.load();
            const std::int64_t now = now_ns();
            starved_now = since != 0 && now - since > bound_ns;
            if (starved_now)
                return std::nullopt;
            return clock::time_point(std::chrono::nanoseconds((since != 0 ? since : now) + bound_ns + 1));
        });
        starved += starved_now;
        reads += r.ops;
        totals.add(r);
        // The writer's operations are not in r.ops; the switches are per lock taken.
        const long writes = static_cast<long>(f->waits.size() - writes_before);
        totals_ops += r.ops + writes;
        fairness.push_back(fairness_of(r.thread_ops.begin() + 1, r.thread_ops.end()));
        state.SetIterationTime(r.seconds);
    }
    std::vector<std::int64_t>& waits = f->waits;
    totals.report(state, totals_ops);
    report_fairness(state, fairness);
    std::map<int, long> histogram;
    for (std::int64_t w : waits)
        ++histogram[bucket_of(w)];
    for (const auto& [bucket, count] : histogram)
        state.counters["wait_b" + std::to_string(bucket)] = static_cast<double>(count);
    state.counters["reads_per_s"] = benchmark::Counter(static_cast<double>(reads), benchmark::Counter::kIsRate);
    state.counters["starved_rounds"] = static_cast<double>(starved);
    state.counters["bound_ms"] = static_cast<double>(bound_ns) / 1e6;
    state.counters["writes"] = static_cast<double>(waits.size());
    state.counters["max_us"] =
        waits.empty() ? 0 : static_cast<double>(*std::max_element(waits.begin(), waits.end())) / 1e3;
    state.counters["p99_us"] = percentile(waits, 0.99) / 1e3;
    state.counters["p50_us"] = percentile(waits, 0.50) / 1e3;
}

template <typename C>
void read_flood(const std::string& contender) {
    const std::string name = "read_flood/t=" + std::to_string(config().all_cores) + "/" + contender;
    benchmark::RegisterBenchmark(name.c_str(), run_read_flood<C>, name)
        ->UseManualTime()
        ->Iterations(config().rounds + 2);
}

struct register_flood {
    template <typename C>
    void operator()(const std::string& name) const {
        read_flood<C>(name);
    }
};

}  // namespace

void register_read_flood_benchmarks() {
    for_each_read_write(register_flood());
}

}  // namespace bench
