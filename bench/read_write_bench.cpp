// The read-write mutexes: uncontended read and write lock+unlock, and read-mostly
// throughput with 0, 1 and 10 % writes on 1, 2, 4, 8 and all cores, each of
// vorel's four policies beside every peer. A critical section reads or writes the
// four cache lines of one section.
#include "contenders.hpp"
#include "harness.hpp"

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

// Every thread mixes reads and writes, each operation a write with the given share.
template <typename C>
void run_read_mostly(benchmark::State& state, const std::string& name, int threads, int percent) {
    struct shared {
        C lock;
        section data;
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
}

template <typename C>
void read_mostly(const std::string& contender) {
    for (int percent : {0, 1, 10}) {
        for (int threads : thread_counts({1, 2, 4, 8})) {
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
