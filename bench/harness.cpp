/*
 * Runs a body on a fixed set of threads in timed rounds and turns the raw figures into benchmark
 * counters. The coordinator raises a generation number under a mutex to release the sleeping
 * workers, everyone meets at an atomic arrival count, and a stop flag ends the bodies. Workers add
 * their results under the same mutex, and the last one wakes the coordinator, which reads the
 * totals before the next round clears them. Settings live in one object that configure() adjusts;
 * it has to run before benchmarks are registered, because registration copies values from it.
 */
#include "harness.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <numeric>

#include <sched.h>
#include <sys/resource.h>
#include <time.h>

namespace bench {

namespace {

// configure() replaces the first two values on every run, but the 100 ms round, 3 rounds and 0.2 s
// remain unless quick is set.
settings the_settings{2, 4, std::chrono::microseconds(100000), 3, 0.2};

// The cores this process may run on: fewer than the machine has under taskset.
int usable_cores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return CPU_COUNT(&set);
    // This may return 0 when the count is unknown; the lower bound of 2 in configure() covers
    // that.
    return static_cast<int>(std::thread::hardware_concurrency());
}

// This clock advances only while the calling thread is on a core, so each worker has to read it
// for itself.
double thread_cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Takes a copy because it sorts. The input must not be empty, which report_fairness checks first.
// For example {0.9, 0.5, 0.7} gives 0.7, and {0.5, 0.7} gives 0.6.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

const settings& config() {
    return the_settings;
}

void configure(bool quick) {
    // A process held to one core still gets 2 here and 4 for oversubscribed, so contended
    // workloads keep at least two threads.
    the_settings.all_cores = std::max(2, usable_cores());
    the_settings.oversubscribed = 2 * the_settings.all_cores;
    if (quick) {
        the_settings.round = std::chrono::microseconds(20000);
        the_settings.rounds = 1;
        the_settings.min_time = 0.02;
    }
}

// Dropping counts at or above all_cores avoids duplicates: {2, 4} with oversubscribe gives 2, 4,
// 15, 30 on 15 cores, but 2, 4, 8 on 4 cores.
std::vector<int> thread_counts(std::initializer_list<int> wanted, bool oversubscribe) {
    std::vector<int> counts;
    for (int n : wanted)
        if (n < config().all_cores)
            counts.push_back(n);
    counts.push_back(config().all_cores);
    if (oversubscribe)
        counts.push_back(config().oversubscribed);
    return counts;
}

// The counts run from the thread's start, so callers take one reading before and one after and
// subtract.
switches thread_switches() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return switches{usage.ru_nvcsw, usage.ru_nivcsw};
}

int other_runnable_tasks() {
    std::FILE* f = std::fopen("/proc/loadavg", "r");
    if (f == nullptr)
        return -1;
    int running = 0;
    // The starred fields are skipped and not counted, so success is exactly 1. From "0.10 0.20
    // 0.30 3/250" it reads 3, and the result is 2.
    const int read = std::fscanf(f, "%*f %*f %*f %d/", &running);
    std::fclose(f);
    return read == 1 ? std::max(0, running - 1) : -1;
}

void report_thread_switches(benchmark::State& state, const switches& before) {
    const switches after = thread_switches();
    // The lower bound of 1 keeps the divisions below defined when no iteration ran.
    const double iterations = static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
    // Each thread adds its own per-iteration figure; the average over the threads
    // is the figure of one thread's iteration.
    state.counters["vcsw_per_op"] = benchmark::Counter(
        static_cast<double>(after.voluntary - before.voluntary) / iterations, benchmark::Counter::kAvgThreads);
    state.counters["ivcsw_per_op"] = benchmark::Counter(
        static_cast<double>(after.involuntary - before.involuntary) / iterations, benchmark::Counter::kAvgThreads);
}

team::team(std::string name, int threads, body_type body)
    : m_name(std::move(name)), m_body(std::move(body)), m_thread_ops(static_cast<std::size_t>(threads)) {
    // Threads start in the constructor's body, when every member exists; m_threads is declared
    // before m_mutex, so starting them in its initialiser would let a worker use the mutex too
    // early.
    for (int i = 0; i < threads; ++i)
        m_threads.emplace_back(&team::worker, this, i);
}

team::~team() {
    {
        // Setting m_quit under the mutex keeps a worker from missing the wake-up between testing
        // its condition and falling asleep.
        std::lock_guard<std::mutex> l(m_mutex);
        m_quit = true;
    }
    m_start.notify_all();
    for (std::thread& t : m_threads)
        t.join();
}

void team::worker(int index) {
    long seen = 0;
    for (;;) {
        {
            std::unique_lock<std::mutex> l(m_mutex);
            if (++m_idle == static_cast<int>(m_threads.size()))
                m_done.notify_one();
            // Comparing generations lets a worker that reaches the wait after the notify still
            // join the round, and keeps one that has finished from running the same round twice.
            m_start.wait(l, [&] { return m_quit || m_generation != seen; });
            --m_idle;
            if (m_quit)
                return;
            seen = m_generation;
        }
        // Start together: nobody runs alone while the others are still waking.
        m_arrived.fetch_add(1);
        while (m_arrived.load() < static_cast<int>(m_threads.size()))
            std::this_thread::yield();
        // Readings start after the arrival loop, so its yields are not charged to the body.
        const switches switches_start = thread_switches();
        const double cpu_start = thread_cpu_seconds();
        const long ops = m_body(index, m_stop);
        const double cpu = thread_cpu_seconds() - cpu_start;
        const switches switches_end = thread_switches();
        // This lock lasts to the end of the loop pass, so a worker's figures and its m_finished
        // increment appear together.
        std::lock_guard<std::mutex> l(m_mutex);
        m_thread_ops[static_cast<std::size_t>(index)] = ops;
        m_cpu_seconds += cpu;
        m_switches.voluntary += switches_end.voluntary - switches_start.voluntary;
        m_switches.involuntary += switches_end.involuntary - switches_start.involuntary;
        if (++m_finished == static_cast<int>(m_threads.size()))
            m_done.notify_one();
    }
}

team::round_result team::run_round(std::chrono::microseconds length, const watch_type& watch) {
    const int threads = static_cast<int>(m_threads.size());
    int other_tasks = -1;
    // Both resets come before the generation changes; otherwise a released worker could see the
    // last round's stop flag or arrival count and run at the wrong time.
    m_stop.store(false);
    m_arrived.store(0);
    {
        std::unique_lock<std::mutex> l(m_mutex);
        // Once every worker sleeps, new ones and those of the last round alike, the
        // runnable tasks are those of other processes.
        if (!m_done.wait_for(l, std::chrono::seconds(30), [&] { return m_idle == threads; })) {
            std::fprintf(stderr, "vorel_bench: %s: %d of %d threads not back 30 s after their round\n", m_name.c_str(),
                         threads - m_idle, threads);
            // _Exit runs no destructors; a normal unwinding would reach ~team and wait forever to
            // join the stuck thread.
            std::_Exit(2);
        }
        other_tasks = other_runnable_tasks();
        m_finished = 0;
        std::fill(m_thread_ops.begin(), m_thread_ops.end(), 0);
        m_cpu_seconds = 0;
        m_switches = switches{};
        ++m_generation;
    }
    m_start.notify_all();
    // The clock starts only once all workers have arrived, so their wake-up time is not part of
    // the round.
    while (m_arrived.load() < static_cast<int>(m_threads.size()))
        std::this_thread::yield();
    const clock::time_point start = clock::now();
    const clock::time_point end = start + length;
    bool full_length = true;
    if (watch) {
        std::optional<clock::time_point> next = watch();
        // A time at or past the end also leaves this loop, but with next still set, so the round
        // runs its full length; only an empty next cuts it short.
        while (next && *next < end) {
            std::this_thread::sleep_until(*next);
            next = watch();
        }
        full_length = next.has_value();
    }
    if (full_length)
        std::this_thread::sleep_until(end);
    m_stop.store(true);
    std::unique_lock<std::mutex> l(m_mutex);
    if (!m_done.wait_for(l, std::chrono::seconds(30),
                         [&] { return m_finished == static_cast<int>(m_threads.size()); })) {
        std::fprintf(stderr, "vorel_bench: %s: %d of %zu threads still in an operation 30 s after the round ended\n",
                     m_name.c_str(), static_cast<int>(m_threads.size()) - m_finished, m_threads.size());
        std::_Exit(2);
    }
    // Measured after the last worker has finished: a 100 ms round whose last operation blocks 40
    // ms longer counts as about 0.14 s.
    const std::chrono::duration<double> took = clock::now() - start;
    const long ops = std::accumulate(m_thread_ops.begin(), m_thread_ops.end(), 0L);
    return round_result{ops, took.count(), m_cpu_seconds, m_thread_ops, m_switches, other_tasks};
}

void run_throughput(benchmark::State& state, const std::string& name, int threads, const team::body_type& body) {
    team t(name, threads, body);
    long ops = 0;
    double seconds = 0;
    double cpu_seconds = 0;
    std::vector<double> fairness;
    round_totals totals;
    for (auto _ : state) {
        team::round_result r = t.run_round(config().round);
        ops += r.ops;
        seconds += r.seconds;
        cpu_seconds += r.cpu_seconds;
        totals.add(r);
        fairness.push_back(fairness_of(r.thread_ops.begin(), r.thread_ops.end()));
        state.SetIterationTime(r.seconds);
    }
    state.counters["ops_per_s"] = benchmark::Counter(static_cast<double>(ops), benchmark::Counter::kIsRate);
    // For example, 4 threads using 0.6 s of CPU in 0.3 s of rounds give 0.6 / (0.3 * 4) = 0.5.
    state.counters["cpu_busy"] = seconds > 0 ? cpu_seconds / (seconds * threads) : 0;
    report_fairness(state, fairness);
    totals.report(state, ops);
}

// Taking a range lets a caller judge a subset of the threads. Operations of 50, 100 and 150 have a
// mean of 100 and give 0.5.
double fairness_of(std::vector<long>::const_iterator first, std::vector<long>::const_iterator last) {
    if (first == last)
        return 0;
    const double mean = static_cast<double>(std::accumulate(first, last, 0L)) / static_cast<double>(last - first);
    return mean > 0 ? static_cast<double>(*std::min_element(first, last)) / mean : 0;
}

void report_fairness(benchmark::State& state, const std::vector<double>& per_round) {
    state.counters["fairness"] = per_round.empty() ? 0 : median(per_round);
    state.counters["fairness_min"] = per_round.empty() ? 0 : *std::min_element(per_round.begin(), per_round.end());
}

void round_totals::add(const team::round_result& r) {
    m_switches.voluntary += r.body_switches.voluntary;
    m_switches.involuntary += r.body_switches.involuntary;
    // A sample of -1 means the load could not be read, so it must not enter the mean.
    if (r.other_tasks >= 0) {
        m_other_tasks += r.other_tasks;
        ++m_samples;
    }
}

void round_totals::report(benchmark::State& state, long ops) const {
    const double per = static_cast<double>(std::max(1L, ops));
    state.counters["vcsw_per_op"] = static_cast<double>(m_switches.voluntary) / per;
    state.counters["ivcsw_per_op"] = static_cast<double>(m_switches.involuntary) / per;
    // Without a single valid sample the counter is left out rather than shown as 0, which would
    // read as a quiet machine.
    if (m_samples > 0)
        state.counters["other_tasks"] = static_cast<double>(m_other_tasks) / m_samples;
}

}  // namespace bench
