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
#include <string>
#include <thread>
#include <vector>

namespace bench {

// Set once by main before any benchmark runs.
struct settings {
    int all_cores;                    // the cores this process may run on, at least 2
    std::chrono::microseconds round;  // length of one round of a team
    int rounds;                       // rounds of a team per repetition
    double min_time;                  // seconds of one single-threaded repetition
};
const settings& config();
void configure(bool quick);

// The thread counts of the scaling workloads: the given ones below all_cores, and
// all_cores itself.
std::vector<int> thread_counts(std::initializer_list<int> wanted);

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

using clock = std::chrono::steady_clock;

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
// operation still blocked when the round is stopped counts in full. Before it
// stops the round, the coordinator calls watch every 200 microseconds; watch may
// end the round early by returning false (a starved writer). A round whose
// threads have not all returned 30 seconds after it was stopped has a thread stuck
// in a lock: the program names the benchmark and exits, rather than hang.
class team {
public:
    using body_type = std::function<long(int index, const std::atomic<bool>& stop)>;
    using watch_type = std::function<bool(const std::atomic<bool>& stop)>;

    team(std::string name, int threads, body_type body);
    ~team();

    struct round_result {
        long ops;                      // operations of every thread
        double seconds;                // the round's time
        double cpu_seconds;            // CPU time of every thread's body
        std::vector<long> thread_ops;  // operations of each thread, by index
    };
    round_result run_round(std::chrono::microseconds length, const watch_type& watch = watch_type());

private:
    void worker(int index);

    std::string m_name;  // the benchmark's, for the report of a stuck round
    body_type m_body;
    std::vector<std::thread> m_threads;
    std::mutex m_mutex;               // guards m_generation through m_quit
    std::condition_variable m_start;  // workers sleep here between rounds
    std::condition_variable m_done;   // the coordinator waits here for the last worker
    long m_generation = 0;
    int m_finished = 0;
    std::vector<long> m_thread_ops;  // this round's operations of each thread
    double m_cpu_seconds = 0;        // this round's CPU time of every body so far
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
//                 and near 0 when one was starved; fairness_min, the least round.
void run_throughput(benchmark::State& state, const std::string& name, int threads, const team::body_type& body);

// A registration made by one of the workload files.
void register_mutex_benchmarks();
void register_thread_benchmarks();
void register_read_write_benchmarks();
void register_read_flood_benchmarks();

}  // namespace bench

#endif
