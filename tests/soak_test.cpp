// Soak: every primitive outside the read-write mutexes driven hard by several
// threads for a while, each scenario checking its own invariants as it goes.
// Each scenario runs for VOREL_SOAK_SECONDS seconds (default 1, so that CI stays
// quick); a watchdog ends the process with a dump of where every thread is, and
// its counters, once no thread has made progress for VOREL_SOAK_STALL_SECONDS
// (default 30).
#include <vorel/thread/barrier.hpp>
#include <vorel/thread/condition.hpp>
#include <vorel/thread/mutex.hpp>
#include <vorel/thread/once.hpp>
#include <vorel/thread/recursive_mutex.hpp>
#include <vorel/thread/thread.hpp>
#include <vorel/thread/tss.hpp>

#include <gtest/gtest.h>

#include "support/kind_names.hpp"
#include "support/test_support.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

using vorel_test::helper_thread;
using vorel_test::xtime_in;
using steady = std::chrono::steady_clock;

long env_seconds(const char* name, long fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0')
        return fallback;
    long value = std::strtol(text, nullptr, 10);
    return value > 0 ? value : fallback;
}

// What one soak thread reports: where it is and how many steps it has made.
struct worker_state {
    std::atomic<const char*> where{"starting"};
    std::atomic<unsigned long> steps{0};

    void at(const char* place) { where.store(place, std::memory_order_relaxed); }
    void step() { steps.fetch_add(1, std::memory_order_relaxed); }
};

// The running scenario: its deadline, its workers and named counters, and a
// watchdog that dumps them all and aborts once no worker steps for the stall limit.
class soak {
public:
    soak(const char* scenario, int workers)
        : m_scenario(scenario),
          m_workers(workers),
          m_deadline(steady::now() + std::chrono::seconds(env_seconds("VOREL_SOAK_SECONDS", 1))),
          m_stall_limit(std::chrono::seconds(env_seconds("VOREL_SOAK_STALL_SECONDS", 30))),
          m_watchdog([this] { watch(); }) {}
    ~soak() {
        m_stop = true;
        m_watchdog.join();
    }
    soak(const soak&) = delete;
    soak& operator=(const soak&) = delete;

    worker_state& worker(int i) { return m_workers[static_cast<std::size_t>(i)]; }
    bool running() const { return steady::now() < m_deadline; }
    // A counter shown in the dump; the name must be a literal.
    std::atomic<long>& counter(const char* name) {
        std::lock_guard<std::mutex> lock(m_counters_mutex);
        m_counters.emplace_back(new named_counter{name, {0}});
        return m_counters.back()->value;
    }

private:
    struct named_counter {
        const char* name;
        std::atomic<long> value;
    };

    unsigned long total_steps() const {
        unsigned long sum = 0;
        for (const worker_state& w : m_workers)
            sum += w.steps.load(std::memory_order_relaxed);
        return sum;
    }

    void watch() {
        unsigned long last = total_steps();
        steady::time_point last_change = steady::now();
        while (!m_stop) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            unsigned long now_steps = total_steps();
            if (now_steps != last) {
                last = now_steps;
                last_change = steady::now();
            } else if (steady::now() - last_change > m_stall_limit) {
                dump();
                std::abort();
            }
        }
    }

    void dump() const {
        std::fprintf(stderr, "FATAL: soak scenario '%s': no thread progressed for %lld s\n", m_scenario,
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(m_stall_limit).count()));
        for (std::size_t i = 0; i < m_workers.size(); ++i)
            std::fprintf(stderr, "  thread %zu: %lu steps, at: %s\n", i, m_workers[i].steps.load(),
                         m_workers[i].where.load());
        std::lock_guard<std::mutex> lock(m_counters_mutex);
        for (const auto& c : m_counters)
            std::fprintf(stderr, "  %s = %ld\n", c->name, c->value.load());
        std::fflush(stderr);
    }

    const char* m_scenario;
    std::vector<worker_state> m_workers;
    steady::time_point m_deadline;
    std::chrono::seconds m_stall_limit;
    mutable std::mutex m_counters_mutex;  // guards m_counters: made while the watchdog runs
    std::vector<std::unique_ptr<named_counter>> m_counters;
    std::atomic<bool> m_stop{false};
    std::thread m_watchdog;
};

// Runs body(i) on `count` threads and joins them all; the watchdog bounds the run.
template <typename Body>
void run_workers(int count, Body body) {
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i)
        threads.emplace_back([&body, i] { body(i); });
    for (std::thread& t : threads)
        t.join();
}

template <typename M>
constexpr bool is_recursive =
    std::is_same<M, vorel::recursive_mutex>::value || std::is_same<M, vorel::recursive_try_mutex>::value ||
    std::is_same<M, vorel::recursive_timed_mutex>::value;

template <typename M>
class SoakConditionQueue : public testing::Test {};
using all_kinds = testing::Types<vorel::mutex, vorel::try_mutex, vorel::timed_mutex, vorel::recursive_mutex,
                                 vorel::recursive_try_mutex, vorel::recursive_timed_mutex>;
TYPED_TEST_SUITE(SoakConditionQueue, all_kinds, vorel_test::kind_names);

// Producers and consumers share a bounded queue under one mutex and two
// conditions, recursive kinds waiting at depth two, half the waits with a short
// deadline that often passes. Exclusion, the bounds and the totals are checked.
TYPED_TEST(SoakConditionQueue, ProducersAndConsumersKeepExclusionAndLoseNothing) {
    using M = TypeParam;
    const int producers = 2, consumers = 2, capacity = 4;
    soak s("condition queue", producers + consumers);
    std::atomic<long>& produced = s.counter("produced");
    std::atomic<long>& consumed = s.counter("consumed");
    std::atomic<long>& timeouts = s.counter("timed waits that passed their deadline");
    std::atomic<long>& violations = s.counter("invariant violations");
    M m;
    vorel::condition not_empty, not_full;
    int queued = 0, inside = 0, producers_left = producers;

    auto wait_on = [&](vorel::condition& c, typename M::scoped_lock& l, bool timed) {
        if (timed) {
            if (!c.timed_wait(l, xtime_in(2)))
                ++timeouts;
        } else {
            c.wait(l);
        }
    };
    // Runs critical with m held, at depth two for the recursive kinds.
    auto locked = [&](auto critical) {
        typename M::scoped_lock outer(m);
        if constexpr (is_recursive<M>) {
            typename M::scoped_lock inner(m);
            critical(inner);
        } else {
            critical(outer);
        }
    };
    auto enter = [&] {
        if (++inside != 1)
            ++violations;
        if (queued < 0 || queued > capacity)
            ++violations;
    };

    run_workers(producers + consumers, [&](int me) {
        worker_state& w = s.worker(me);
        bool timed = me % 2 == 1;
        if (me < producers) {
            while (s.running()) {
                w.at("producer: taking the mutex");
                locked([&](typename M::scoped_lock& l) {
                    enter();
                    while (queued == capacity) {
                        --inside;
                        w.at("producer: waiting while the queue is full");
                        wait_on(not_full, l, timed);
                        enter();
                    }
                    ++queued;
                    ++produced;
                    --inside;
                    not_empty.notify_one();
                });
                w.step();
            }
            w.at("producer: leaving");
            locked([&](typename M::scoped_lock&) {
                --producers_left;
                not_empty.notify_all();
            });
        } else {
            bool more = true;
            while (more) {
                w.at("consumer: taking the mutex");
                locked([&](typename M::scoped_lock& l) {
                    enter();
                    while (queued == 0 && producers_left > 0) {
                        --inside;
                        w.at("consumer: waiting while the queue is empty");
                        wait_on(not_empty, l, timed);
                        enter();
                    }
                    if (queued > 0) {
                        --queued;
                        ++consumed;
                        not_full.notify_one();
                    } else {
                        more = false;
                    }
                    --inside;
                });
                w.step();
            }
            w.at("consumer: done");
        }
    });
    EXPECT_EQ(violations.load(), 0);
    EXPECT_EQ(queued, 0);
    EXPECT_EQ(produced.load(), consumed.load());
    EXPECT_GT(produced.load(), 0);
}

// Meetings over and over on one barrier. When a thread's wait of meeting g
// returns, all arrivals of meeting g have happened; each meeting has one last
// arriver. The thread that completes a meeting after the deadline names the
// meeting after next as the end, which every thread learns before reaching it.
TEST(Soak, BarrierReusedOverThousandsOfMeetings) {
    const unsigned threads = 4;
    soak s("barrier reuse", static_cast<int>(threads));
    std::atomic<long>& arrivals = s.counter("arrivals");
    std::atomic<long>& lasts = s.counter("meetings completed");
    std::atomic<long>& early = s.counter("waits released before their meeting was complete");
    std::atomic<long> end{-1};
    vorel::barrier b(threads);
    run_workers(static_cast<int>(threads), [&](int me) {
        worker_state& w = s.worker(me);
        for (long g = 0;; ++g) {
            long stop = end.load();
            if (stop >= 0 && g >= stop)
                break;
            ++arrivals;
            w.at("waiting at the barrier");
            if (b.wait()) {
                ++lasts;
                if (!s.running() && end.load() < 0)
                    end = g + 2;
            }
            if (arrivals.load() < (g + 1) * static_cast<long>(threads))
                ++early;
            w.step();
        }
        w.at("done");
    });
    EXPECT_EQ(early.load(), 0);
    EXPECT_EQ(lasts.load(), end.load());
    EXPECT_EQ(arrivals.load(), end.load() * static_cast<long>(threads));
    EXPECT_GE(end.load(), 2);
}

// Threads and groups made and joined in a loop by several creators at once.
TEST(Soak, ThreadsAndGroupsMadeAndJoinedOverAndOver) {
    const int creators = 3;
    soak s("thread and group creation", creators);
    std::atomic<long>& started = s.counter("threads started");
    std::atomic<long>& ran = s.counter("thread bodies run");
    run_workers(creators, [&](int me) {
        worker_state& w = s.worker(me);
        for (int round = 0; s.running(); ++round) {
            w.at("starting and joining one thread");
            vorel::thread t([&] { ++ran; });
            ++started;
            t.join();
            w.at("starting and joining a group");
            vorel::thread_group group;
            for (int i = 0; i < 1 + round % 4; ++i) {
                group.create_thread([&] { ++ran; });
                ++started;
            }
            group.join_all();
            w.step();
        }
        w.at("done");
    });
    EXPECT_EQ(ran.load(), started.load());
}

// Many slots, each with its own handler that checks it gets only its own
// slot's values. Short-lived threads set a varying subset, read every slot back,
// and end; every value set is cleaned up exactly once, by its own handler.
// Values point at tags that outlive every thread: tags[i] == i.
TEST(Soak, ManyTssSlotsSetReadAndCleanedUpAtThreadExit) {
    const int slots = 300, runners = 3;
    struct slot_record {
        std::unique_ptr<vorel::function1<void, void*>> handler;
        std::unique_ptr<vorel::detail::tss> slot;
    };
    // Slots live as long as the process: their numbers are never given back.
    static std::atomic<long> misdelivered{0};
    static std::atomic<long> cleaned{0};
    static std::vector<int> tags(slots);
    static std::vector<slot_record>* table = [] {
        auto* t = new std::vector<slot_record>(slots);
        for (int i = 0; i < slots; ++i) {
            tags[static_cast<std::size_t>(i)] = i;
            slot_record& r = (*t)[static_cast<std::size_t>(i)];
            r.handler.reset(new vorel::function1<void, void*>([i](void* value) {
                if (value == nullptr)
                    return;
                ++cleaned;
                if (*static_cast<int*>(value) != i)
                    ++misdelivered;
            }));
            r.slot.reset(new vorel::detail::tss(r.handler.get()));
        }
        return t;
    }();
    soak s("tss with many slots", runners);
    std::atomic<long>& set_count = s.counter("values set");
    std::atomic<long>& wrong_reads = s.counter("reads that gave another value");
    long cleaned_before = cleaned.load();
    long misdelivered_before = misdelivered.load();
    run_workers(runners, [&](int me) {
        worker_state& w = s.worker(me);
        std::mt19937 random(static_cast<unsigned>(me) + 1);
        while (s.running()) {
            w.at("running a thread that uses the slots");
            int stride = 1 + static_cast<int>(random() % 7);
            int top = static_cast<int>(random() % slots);
            vorel::thread t([&] {
                std::vector<bool> chosen(slots);
                for (int i = top; i >= 0; i -= stride) {
                    chosen[static_cast<std::size_t>(i)] = true;
                    (*table)[static_cast<std::size_t>(i)].slot->set(&tags[static_cast<std::size_t>(i)]);
                    ++set_count;
                }
                for (int i = 0; i < slots; ++i) {
                    void* expect = chosen[static_cast<std::size_t>(i)] ? &tags[static_cast<std::size_t>(i)] : nullptr;
                    if ((*table)[static_cast<std::size_t>(i)].slot->get() != expect)
                        ++wrong_reads;
                }
            });
            t.join();
            w.step();
        }
        w.at("done");
    });
    EXPECT_EQ(wrong_reads.load(), 0);
    EXPECT_EQ(misdelivered.load() - misdelivered_before, 0);
    EXPECT_EQ(cleaned.load() - cleaned_before, set_count.load());
}

// One round of the call_once race: every caller of the round uses this flag and
// this record; the function of every other round throws.
struct once_round {
    vorel::once_flag flag = VOREL_ONCE_INIT;
    bool throwing = false;
    std::atomic<int> runs{0};
    std::atomic<bool> finished{false};
    std::atomic<int> thrown{0};
    std::atomic<int> returned_early{0};
};
std::atomic<once_round*> current_round{nullptr};

void once_round_function() {
    once_round* r = current_round.load();
    ++r->runs;
    std::this_thread::yield();
    r->finished = true;
    if (r->throwing)
        throw std::runtime_error("this round's initialisation fails");
}

// Many threads race call_once on a fresh flag each round, half the rounds with a
// function that throws: it runs once, only its caller sees the exception, and
// nobody returns before it ended.
TEST(Soak, CallOnceRacedByManyThreadsWithThrowingFunctions) {
    const int callers = 8;
    soak s("call_once races", callers);
    std::atomic<long>& rounds = s.counter("rounds");
    std::atomic<long>& wrong = s.counter("rounds that broke an invariant");
    vorel::barrier start(callers), done(callers);
    std::unique_ptr<once_round> round(new once_round);
    round->throwing = false;
    current_round = round.get();
    bool stop = false;
    run_workers(callers, [&](int me) {
        worker_state& w = s.worker(me);
        for (;;) {
            w.at("waiting for the round to start");
            start.wait();
            if (stop)
                break;
            once_round* r = current_round.load();
            w.at("in call_once");
            try {
                vorel::call_once(once_round_function, r->flag);
            } catch (const std::runtime_error&) {
                ++r->thrown;
            }
            if (!r->finished)
                ++r->returned_early;
            w.at("waiting for the round to end");
            done.wait();
            if (me == 0) {
                // Everyone else waits at start: this thread alone checks and prepares.
                if (r->runs != 1 || r->thrown != (r->throwing ? 1 : 0) || r->returned_early != 0)
                    ++wrong;
                ++rounds;
                bool next_throwing = !r->throwing;
                round.reset(new once_round);
                round->throwing = next_throwing;
                current_round = round.get();
                stop = !s.running();
            }
            w.step();
        }
        w.at("done");
    });
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(rounds.load(), 1);
}

// The watchdog's own failure: a scenario whose one thread stops stepping ends
// the process with the dump, naming where the thread is and the counters.
TEST(SoakDeathTest, StalledScenarioAbortsWithADumpOfItsThreadsAndCounters) {
    EXPECT_DEATH(
        {
            setenv("VOREL_SOAK_STALL_SECONDS", "1", 1);
            soak s("stalled on purpose", 1);
            s.counter("apples") = 7;
            s.worker(0).at("stuck where the test left it");
            for (int i = 0; i < 300; ++i)  // a watchdog that never fires fails the test after 30 s
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        },
        "soak scenario 'stalled on purpose': no thread progressed for 1 s\n"
        "  thread 0: 0 steps, at: stuck where the test left it\n"
        "  apples = 7");
}

}  // namespace
