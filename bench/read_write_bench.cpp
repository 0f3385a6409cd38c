// The read-write mutexes: uncontended read and write lock+unlock, and read-mostly
// throughput with 0, 1 and 10 % writes on 1, 2, 4, 8, all cores and twice as many
// threads as cores, each of
// vorel's four policies beside every peer. A critical section reads or writes the
// four cache lines of one section; in the read-mostly workload the section also
// counts how often the lock changed between shared and exclusive mode.
#include "contenders.hpp"
#include "harness.hpp"

#include <atomic>
#include <memory>
#include <string>

namespace bench {

namespace {

template <typename C>
void uncontended(const std::string& name) {
    benchmark::RegisterBenchmark(("read_lock_unlock/" + name).c_str(), [](benchmark::State& state) {
        auto c = std::make_unique<C>();
        section s;
        for (auto _ : state)
            c->read([&] { s.read(); });
    })->MinTime(config().min_time);
    benchmark::RegisterBenchmark(("write_lock_unlock/" + name).c_str(), [](benchmark::State& state) {
        auto c = std::make_unique<C>();
        section s;
        for (auto _ : state)
            c->write([&] { s.write(); });
    })->MinTime(config().min_time);
}

// The four lines of a section, the first of which also records the mode of the
// last section run and counts the changes of mode, the same way under every
// contender. Every section touches the first line anyway, so the common case
// costs one more load of it: a writer compares and sets the mode and counts
// under its exclusive lock with plain stores; a reader only loads the mode, and
// when it differs exchanges it, so that of the readers of one shared turn
// exactly one counts the change. The lock itself orders these accesses between
// a writer and readers, so relaxed atomics suffice; the mode and the readers'
// count are atomic only because readers share the lock.
class switch_counting_section {
public:
    void read() {
        long sum = m_first.value + m_rest[0].value + m_rest[1].value + m_rest[2].value;
        if (m_first.mode.load(std::memory_order_relaxed) != shared_mode &&
            m_first.mode.exchange(shared_mode, std::memory_order_relaxed) != shared_mode)
            m_first.to_shared.fetch_add(1, std::memory_order_relaxed);
        benchmark::DoNotOptimize(sum);
    }
    void write() {
        ++m_first.value;
        for (section::line& l : m_rest)
            ++l.value;
        ++m_first.writes;
        if (m_first.mode.load(std::memory_order_relaxed) != exclusive_mode) {
            m_first.mode.store(exclusive_mode, std::memory_order_relaxed);
            ++m_first.to_exclusive;
        }
        benchmark::ClobberMemory();
    }
    // Read only once the threads that ran sections have been joined with.
    long writes() const { return m_first.writes; }
    long switches() const { return m_first.to_exclusive + m_first.to_shared.load(); }

private:
    static constexpr int shared_mode = 0;
    static constexpr int exclusive_mode = 1;
    struct alignas(64) first_line {
        long value = 0;
        std::atomic<int> mode{shared_mode};  // the mode of the last section that ran
        long writes = 0;                     // write sections; written under the exclusive lock only
        long to_exclusive = 0;               // changes from shared to exclusive; as writes
        std::atomic<long> to_shared{0};      // changes from exclusive to shared, one per shared turn
    };
    first_line m_first;
    section::line m_rest[3];
};

// Every thread mixes reads and writes, each operation a write with the given
// share. Beside run_throughput's counters it reports the changes of mode per
// write and per second.
template <typename C>
void run_read_mostly(benchmark::State& state, const std::string& name, int threads, int percent) {
    struct shared {
        C lock;
        switch_counting_section data;
    };
    auto s = std::make_unique<shared>();
    const unsigned per_mille = static_cast<unsigned>(percent) * 10;
    run_throughput(state, name, threads, [&s, per_mille](int index, const std::atomic<bool>& stop) {
        xorshift random(static_cast<std::uint64_t>(index) + 1);
        long ops = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            if (random.hit(per_mille))
                s->lock.write([&] { s->data.write(); });
            else
                s->lock.read([&] { s->data.read(); });
            ++ops;
        }
        return ops;
    });
    if (percent == 0)
        return;
    const double switches = static_cast<double>(s->data.switches());
    const long writes = s->data.writes();
    state.counters["switches_per_write"] = writes > 0 ? switches / static_cast<double>(writes) : 0;
    state.counters["switches_per_s"] = benchmark::Counter(switches, benchmark::Counter::kIsRate);
}

template <typename C>
void read_mostly(const std::string& contender) {
    for (int percent : {0, 1, 10}) {
        for (int threads : thread_counts({1, 2, 4, 8}, true)) {
            const std::string name =
                "read_mostly/w=" + std::to_string(percent) + "/t=" + std::to_string(threads) + "/" + contender;
            benchmark::RegisterBenchmark(name.c_str(), run_read_mostly<C>, name, threads, percent)
                ->UseManualTime()
                ->Iterations(config().rounds);
        }
    }
}

struct register_both {
    template <typename C>
    void operator()(const std::string& name) const {
        uncontended<C>(name);
        read_mostly<C>(name);
    }
};

}  // namespace

void register_read_write_benchmarks() {
    for_each_read_write(register_both());
    uncontended<vorel_read_write<vorel::try_read_write_mutex, policy::writer_priority>>("vorel_try_writer_priority");
    uncontended<vorel_read_write<vorel::timed_read_write_mutex, policy::writer_priority>>(
        "vorel_timed_writer_priority");
}

}  // namespace bench
