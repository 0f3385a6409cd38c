// What every benchmark of vorel_bench shares: the run settings, the section of
// shared data a critical section touches, and a team of threads that runs a
// workload in rounds of a fixed length.
//
// Benchmark names have the form group/parameter.../contender, with no ':' in any
// part of their own, so scripts/bench-report can split what Google Benchmark
// appends (threads:N, iterations:N, manual_time, real_time) from the name.
#ifndef VOREL_BENCH_HARNESS_HPP
#define VOREL_BENCH_HARNESS_HPP

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace bench {

using clock = std::chrono::steady_clock;

// Set once by main before any benchmark runs.
struct settings {
    int all_cores;                    // the cores this process may run on, at least 2
    int oversubscribed;               // twice all_cores: threads that must take turns on the cores
    std::chrono::microseconds round;  // length of one round of a team
    int rounds;                       // rounds of a team per repetition
    double min_time;                  // seconds of one single-threaded repetition
};
const settings& config();
void configure(bool quick);

// The thread counts of the scaling workloads: the given ones below all_cores,
// all_cores itself, and with oversubscribe also twice all_cores, where a lock that
// hands itself to a thread that is not running shows it.
std::vector<int> thread_counts(std::initializer_list<int> wanted, bool oversubscribe = false);

// The context switches of the calling thread so far (getrusage of the thread):
// voluntary ones, where it blocked, and involuntary ones, where it was preempted.
struct switches {
    long voluntary = 0;
    long involuntary = 0;
};
switches thread_switches();

// Tasks of other processes ready to run at this instant: the kernel's count of
// runnable tasks (/proc/loadavg) less the calling thread. Sampled only while this
// program's other threads sleep, it tells how busy the machine is apart from the
// run itself; -1 where the count cannot be read.
int other_runnable_tasks();

// Reports the context switches that threads of a Google Benchmark multithreaded
// benchmark made in their timed loop, per iteration of one thread: each thread
// passes what thread_switches() gave before its loop.
void report_thread_switches(benchmark::State& state, const switches& before);

// Four cache lines, as a small record under a lock would span: a read loads one
// word of each, a write stores one word of each.
struct section {
    struct alignas(64) line {
        long value = 0;
    };
    line lines[4];

    void read() {
        long sum = lines[0].value + lines[1].value + lines[2].value + lines[3].value;
        benchmark::DoNotOptimize(sum);
    }
    void write() {
        for (line& l : lines)
            ++l.value;
        benchmark::ClobberMemory();
    }
};

// A small generator per thread, so that which operations write does not line up
// across threads.
class xorshift {
public:
    explicit xorshift(std::uint64_t seed) : m_state(seed * 0x9E3779B97F4A7C15ull + 1) {}
    bool hit(unsigned per_mille) {  // true with probability per_mille / 1000
        m_state ^= m_state << 13;
        m_state ^= m_state >> 7;
        m_state ^= m_state << 17;
        return (m_state >> 16) % 1000 < per_mille;
    }

private:
    std::uint64_t m_state;
};

inline std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now().time_since_epoch()).count();
}

// n threads started once per repetition and reused for every round. A round
// releases all of them at once; each runs body(index, stop) until it sees stop
// and returns how many operations it did. Between rounds the threads sleep.
// A round reports each thread's operations and the CPU time each spent in its
// body (its thread CPU clock), so that a workload can tell how evenly the lock
// served the threads and how much of the round they ran rather than slept.
//
// The round's time runs from the release to the return of the last thread, so an
// operation still blocked when the round is stopped counts in full. While the round
// runs the coordinator sleeps, so that it takes no CPU from the threads measured.
// A workload that must watch its round (for a starved writer) passes watch: the
// coordinator calls it as the round starts and then at the times it returns, and
// ends the round early when it returns nothing. A round whose threads have not all
// returned 30 seconds after it was stopped has a thread stuck in a lock: the
// program names the benchmark and exits, rather than hang.
class team {
public:
    using body_type = std::function<long(int index, const std::atomic<bool>& stop)>;
    // The next time to be called, or nothing to end the round now.
    using watch_type = std::function<std::optional<clock::time_point>()>;

    team(std::string name, int threads, body_type body);
    ~team();

    struct round_result {
        long ops;                      // operations of every thread
        double seconds;                // the round's time
        double cpu_seconds;            // CPU time of every thread's body
        std::vector<long> thread_ops;  // operations of each thread, by index
        switches body_switches;        // context switches of every thread's body
        int other_tasks;               // other_runnable_tasks() just before the round
    };
    round_result run_round(std::chrono::microseconds length, const watch_type& watch = watch_type());

private:
    void worker(int index);

    std::string m_name;  // the benchmark's, for the report of a stuck round
    body_type m_body;
    std::vector<std::thread> m_threads;
    std::mutex m_mutex;               // guards m_generation through m_quit, and m_idle
    std::condition_variable m_start;  // workers sleep here between rounds
    std::condition_variable m_done;   // the coordinator waits here for the last worker to finish or sleep
    int m_idle = 0;                   // workers asleep on m_start, waiting for a round
    long m_generation = 0;
    int m_finished = 0;
    std::vector<long> m_thread_ops;  // this round's operations of each thread
    double m_cpu_seconds = 0;        // this round's CPU time of every body so far
    switches m_switches;             // this round's context switches of every body so far
    bool m_quit = false;
    std::atomic<int> m_arrived{0};  // workers of this round that are about to run
    std::atomic<bool> m_stop{false};
};

// Runs rounds of a team as the iterations of a Google Benchmark state (manual
// time) and reports as counters:
//   ops_per_s     the aggregate throughput;
//   cpu_busy      the CPU time of the threads over (round time x threads): the
//                 share of the round they ran rather than slept;
//   fairness      the median over the rounds of (fewest operations of one thread
//                 / mean operations per thread), 1 when every thread did as much
//                 and near 0 when one was starved; fairness_min, the least round;
//   vcsw_per_op, ivcsw_per_op
//                 voluntary and involuntary context switches of the threads per
//                 operation;
//   other_tasks   the mean of other_runnable_tasks() over the rounds.
void run_throughput(benchmark::State& state, const std::string& name, int threads, const team::body_type& body);

// The fewest operations of one thread over the mean per thread, of a range of
// threads' operations; 0 for no threads or no operations.
double fairness_of(std::vector<long>::const_iterator first, std::vector<long>::const_iterator last);
// Reports fairness (the median of the rounds' figures) and fairness_min.
void report_fairness(benchmark::State& state, const std::vector<double>& per_round);

// The context switches and machine-load samples of a benchmark's rounds, reported
// as vcsw_per_op, ivcsw_per_op (per operation of the given count) and other_tasks.
class round_totals {
public:
    void add(const team::round_result& r);
    void report(benchmark::State& state, long ops) const;

private:
    switches m_switches;
    long m_other_tasks = 0;
    int m_samples = 0;
};

// A registration made by one of the workload files.
void register_mutex_benchmarks();
void register_thread_benchmarks();
void register_read_write_benchmarks();
void register_read_flood_benchmarks();

}  // namespace bench

#endif
