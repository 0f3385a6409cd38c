#include "harness.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <sched.h>

namespace bench {

namespace {

settings the_settings{2, std::chrono::microseconds(100000), 3, 0.2};

// The cores this process may run on: fewer than the machine has under taskset.
int usable_cores() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return CPU_COUNT(&set);
    return static_cast<int>(std::thread::hardware_concurrency());
}

}  // namespace

const settings& config() {
    return the_settings;
}

void configure(bool quick) {
    the_settings.all_cores = std::max(2, usable_cores());
    if (quick) {
        the_settings.round = std::chrono::microseconds(20000);
        the_settings.rounds = 1;
        the_settings.min_time = 0.02;
    }
}

std::vector<int> thread_counts(std::initializer_list<int> wanted) {
    std::vector<int> counts;
    for (int n : wanted)
        if (n < config().all_cores)
            counts.push_back(n);
    counts.push_back(config().all_cores);
    return counts;
}

team::team(std::string name, int threads, body_type body) : m_name(std::move(name)), m_body(std::move(body)) {
    for (int i = 0; i < threads; ++i)
        m_threads.emplace_back(&team::worker, this, i);
}

team::~team() {
    {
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
            m_start.wait(l, [&] { return m_quit || m_generation != seen; });
            if (m_quit)
                return;
            seen = m_generation;
        }
        // Start together: nobody runs alone while the others are still waking.
        m_arrived.fetch_add(1);
        while (m_arrived.load() < static_cast<int>(m_threads.size()))
            std::this_thread::yield();
        long ops = m_body(index, m_stop);
        std::lock_guard<std::mutex> l(m_mutex);
        m_ops += ops;
        if (++m_finished == static_cast<int>(m_threads.size()))
            m_done.notify_one();
    }
}

team::round_result team::run_round(std::chrono::microseconds length, const watch_type& watch) {
    m_stop.store(false);
    m_arrived.store(0);
    {
        std::lock_guard<std::mutex> l(m_mutex);
        m_finished = 0;
        m_ops = 0;
        ++m_generation;
    }
    m_start.notify_all();
    while (m_arrived.load() < static_cast<int>(m_threads.size()))
        std::this_thread::yield();
    const clock::time_point start = clock::now();
    const clock::time_point end = start + length;
    if (watch) {
        while (clock::now() < end && watch(m_stop))
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    } else {
        std::this_thread::sleep_until(end);
    }
    m_stop.store(true);
    std::unique_lock<std::mutex> l(m_mutex);
    if (!m_done.wait_for(l, std::chrono::seconds(30),
                         [&] { return m_finished == static_cast<int>(m_threads.size()); })) {
        std::fprintf(stderr, "vorel_bench: %s: %d of %zu threads still in an operation 30 s after the round ended\n",
                     m_name.c_str(), static_cast<int>(m_threads.size()) - m_finished, m_threads.size());
        std::_Exit(2);
    }
    const std::chrono::duration<double> took = clock::now() - start;
    return round_result{m_ops, took.count()};
}

void run_throughput(benchmark::State& state, const std::string& name, int threads, const team::body_type& body) {
    team t(name, threads, body);
    long ops = 0;
    for (auto _ : state) {
        team::round_result r = t.run_round(config().round);
        ops += r.ops;
        state.SetIterationTime(r.seconds);
    }
    state.counters["ops_per_s"] = benchmark::Counter(static_cast<double>(ops), benchmark::Counter::kIsRate);
}

}  // namespace bench
