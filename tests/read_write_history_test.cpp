// Random histories of the read-write mutexes checked against the order each policy
// promises. Workers lock in every way a timed_read_write_mutex offers (blocking,
// try and timed read and write locks, promotion, demotion) while the futex sleeps
// fail at random (spurious wake-ups, EINTR, EAGAIN) and a canceller cancels workers
// at random points of their waits and starts new ones. A monitor samples, without
// disturbing anybody, moments at which it can tell exactly who is counted as
// waiting: the workers in a wait of one kind number the same as the word's waiting
// count of that kind, before and after it reads the word. After the run every entry
// is checked against the samples:
//
//   writer_priority  a reader that arrives while writers are counted as waiting
//                    enters after each of them has entered (or given up);
//   reader_priority  a writer that arrives while readers are counted as waiting
//                    enters after each of them has entered (or given up);
//   alternating      a reader that arrives while readers hold the lock, writers
//                    have the next turn and a writer waits, enters only after a
//                    writer has entered since; a writer that arrives while a writer
//                    holds it, readers have the next turn and a reader waits, only
//                    after a reader has entered since (neither check applies when a
//                    waiter of the other kind gave up meanwhile: its leaving
//                    decides again).
//
// "Arrives" is conservative: the entry's call began after the sample was complete.
// Each policy runs with 2, 8 and 64 workers for VOREL_STRESS_SECONDS seconds
// (default 1) in all; the run prints its seed, and VOREL_STRESS_SEED replays the
// workers' random choices.
#include <vorel/thread/read_write_mutex.hpp>

#include <gtest/gtest.h>

#include "support/read_write_access.hpp"
#include "support/read_write_sleep_pause.hpp"
#include "support/test_support.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace rwp = vorel::read_write_scheduling_policy;
namespace rwls = vorel::read_write_lock_state;
using vorel_test::rw_access;
using vorel_test::xtime_in;

typedef vorel::timed_read_write_mutex rw;
typedef rwp::read_write_scheduling_policy_enum policy;

// Which of the promises above a policy makes.
enum promise { writers_first, readers_first, alternating };

promise promise_of(policy sp) {
    switch (sp) {
        case rwp::writer_priority:
            return writers_first;
        case rwp::reader_priority:
            return readers_first;
        case rwp::alternating_many_reads:
        case rwp::alternating_single_read:
            return alternating;
    }
    ADD_FAILURE() << "no promise is known for policy " << vorel_test::policy_name(sp);
    return alternating;
}

double run_seconds() {
    const char* text = std::getenv("VOREL_STRESS_SECONDS");
    const double seconds = text ? std::atof(text) : 1.0;
    return seconds > 0 ? seconds : 1.0;
}

unsigned run_seed() {
    const char* text = std::getenv("VOREL_STRESS_SEED");
    return text ? static_cast<unsigned>(std::strtoul(text, nullptr, 10))
                : static_cast<unsigned>(std::random_device{}());
}

std::atomic<long> g_clock{0};  // one order for every event the check reads
long tick() {
    return ++g_clock;
}

// One acquisition: when its call began, when it entered (0: never) and whether it
// gave up (timed out, was refused, or was cancelled).
struct entry {
    bool writer;
    long call = 0;
    long enter = 0;
    long left = 0;  // when it gave up
    bool gave_up = false;
};

// What the monitor reads of a worker: the acquisition it is in, if any.
struct slot {
    std::atomic<long> call{0};  // 0: in no acquisition
    std::atomic<bool> writer{false};
    std::atomic<bool> entered{false};
};

// A moment at which the monitor knew who was counted as waiting.
struct sample {
    long from;                      // taken before the sample: what happened since may follow the count
    long at;                        // every call after this began after the sample
    bool writers;                   // the kind counted
    std::vector<long> waiting;      // calls of the acquisitions counted as waiting
    bool turn_in_progress = false;  // alternating: the other kind holds, this kind's turn is not next
};

class history {
public:
    explicit history(int slots) : m_slots(slots) {}

    slot& at(int i) { return m_slots[static_cast<std::size_t>(i)]; }
    int size() const { return static_cast<int>(m_slots.size()); }

    void record(const entry& e) {
        std::lock_guard<std::mutex> l(m_mutex);
        m_entries.push_back(e);
    }
    void add(sample s) { m_samples.push_back(std::move(s)); }

    // The broken promises, described; empty when none.
    std::vector<std::string> check(policy sp) {
        std::vector<entry> by_call(m_entries.begin(), m_entries.end());
        std::sort(by_call.begin(), by_call.end(), [](const entry& a, const entry& b) { return a.call < b.call; });
        // A waiter gives up inside its call, before its record is made, so what its
        // leaving decided may take effect anywhere in [call, left].
        std::vector<std::pair<long, long>> left_readers, left_writers;  // (left, call), by left
        std::vector<long> entered_readers, entered_writers;
        for (const entry& e : by_call) {
            if (e.gave_up)
                (e.writer ? left_writers : left_readers).emplace_back(e.left, e.call);
            if (e.enter != 0)
                (e.writer ? entered_writers : entered_readers).push_back(e.enter);
        }
        std::sort(left_readers.begin(), left_readers.end());
        std::sort(left_writers.begin(), left_writers.end());
        std::sort(entered_readers.begin(), entered_readers.end());
        std::sort(entered_writers.begin(), entered_writers.end());
        // For each kind, the smallest call among those that left at or after each one.
        auto suffix_min_call = [](const std::vector<std::pair<long, long>>& by_left) {
            std::vector<long> m(by_left.size());
            long least = 0;
            for (std::size_t i = by_left.size(); i-- > 0;) {
                least = i + 1 == by_left.size() ? by_left[i].second : std::min(least, by_left[i].second);
                m[i] = least;
            }
            return m;
        };
        const std::vector<long> least_reader_call = suffix_min_call(left_readers);
        const std::vector<long> least_writer_call = suffix_min_call(left_writers);
        // Whether a waiter that gave up after `after` had begun its call before `before`.
        auto left_between = [](const std::vector<std::pair<long, long>>& by_left, const std::vector<long>& least,
                               long after, long before) {
            auto it = std::upper_bound(by_left.begin(), by_left.end(), std::make_pair(after, LONG_MAX));
            return it != by_left.end() && least[static_cast<std::size_t>(it - by_left.begin())] < before;
        };
        auto find = [&by_call](long call) -> const entry* {
            auto it = std::lower_bound(by_call.begin(), by_call.end(), call,
                                       [](const entry& e, long c) { return e.call < c; });
            return it != by_call.end() && it->call == call ? &*it : nullptr;
        };
        auto any_between = [](const std::vector<long>& sorted, long after, long before) {
            auto it = std::upper_bound(sorted.begin(), sorted.end(), after);
            return it != sorted.end() && *it < before;
        };
        auto first_after = [&by_call](long at) {
            return std::upper_bound(by_call.begin(), by_call.end(), at,
                                    [](long c, const entry& e) { return c < e.call; });
        };
        auto name = [](bool writer) { return writer ? std::string("a writer") : std::string("a reader"); };
        const int scan_limit = 512;  // newcomers judged per sample
        std::vector<std::string> broken;
        const promise p = promise_of(sp);
        for (const sample& s : m_samples) {
            if (broken.size() > 20)
                break;
            const bool newcomers_write = !s.writers;  // the kind judged: the other one
            if (p != alternating) {
                // The priority policies put newcomers of the other kind behind the counted.
                if ((p == writers_first) != s.writers)
                    continue;
                long last = 0;  // the last entry of the counted ones that entered
                for (long call : s.waiting) {
                    const entry* w = find(call);
                    if (w != nullptr && w->enter != 0)
                        last = std::max(last, w->enter);
                }
                int n = 0;
                for (auto it = first_after(s.at); it != by_call.end() && it->call < last && n < scan_limit; ++it) {
                    if (it->writer != newcomers_write || it->enter == 0)
                        continue;
                    ++n;
                    if (it->enter < last)
                        broken.push_back(name(newcomers_write) + " that arrived at " + std::to_string(it->call) +
                                         " entered at " + std::to_string(it->enter) + ", before " + name(s.writers) +
                                         " counted waiting at " + std::to_string(s.at) + " that entered at " +
                                         std::to_string(last));
                }
            } else if (s.turn_in_progress) {
                // Newcomers of the kind whose turn is in progress wait for the counted kind's turn.
                const std::vector<long>& turns = s.writers ? entered_writers : entered_readers;
                const auto& left = s.writers ? left_writers : left_readers;
                const auto& least = s.writers ? least_writer_call : least_reader_call;
                int n = 0;
                for (auto it = first_after(s.at); it != by_call.end() && n < scan_limit; ++it) {
                    if (it->writer != newcomers_write || it->enter == 0)
                        continue;
                    ++n;
                    if (any_between(turns, s.from, it->enter) || left_between(left, least, s.from, it->enter))
                        continue;
                    broken.push_back(name(newcomers_write) + " that arrived at " + std::to_string(it->call) +
                                     " entered at " + std::to_string(it->enter) + " without a turn of " +
                                     name(s.writers) + " counted waiting at " + std::to_string(s.at));
                }
            }
        }
        return broken;
    }

    std::size_t samples() const { return m_samples.size(); }
    std::size_t entries() const { return m_entries.size(); }

private:
    std::deque<slot> m_slots;
    std::mutex m_mutex;
    std::deque<entry> m_entries;
    std::vector<sample> m_samples;
};

// Marks the acquisition given up when a cancellation unwinds it, and the slot free.
class acquisition {
public:
    acquisition(history& h, int i, bool writer) : m_history(h), m_slot(h.at(i)) {
        m_entry.writer = writer;
        m_slot.entered = false;
        m_slot.writer = writer;
        m_entry.call = tick();
        m_slot.call = m_entry.call;
    }
    ~acquisition() {
        if (m_entry.enter == 0)
            m_entry.gave_up = true;
        if (m_entry.gave_up)
            m_entry.left = tick();
        m_slot.call = 0;
        m_history.record(m_entry);
    }
    void entered() {
        m_slot.entered = true;
        m_entry.enter = tick();
    }
    void gave_up() { m_entry.gave_up = true; }

private:
    history& m_history;
    slot& m_slot;
    entry m_entry;
};

// One random acquisition by worker i, with a short critical section.
void acquire_once(rw& m, history& h, int i, std::minstd_rand& rng) {
    typedef vorel::detail::thread::scoped_timed_read_write_lock<rw> lock;
    const bool writer = rng() % 3 == 0;
    const unsigned how = rng() % 8;  // 0-4 blocking, 5 try, 6-7 timed
    lock l(m, rwls::unlocked);
    {
        acquisition a(h, i, writer);
        bool in = true;
        if (how <= 4) {
            if (writer)
                l.write_lock();
            else
                l.read_lock();
        } else if (how == 5) {
            in = writer ? l.try_write_lock() : l.try_read_lock();
        } else {
            const vorel::xtime xt = xtime_in(static_cast<long>(rng() % 3));
            in = writer ? l.timed_write_lock(xt) : l.timed_read_lock(xt);
        }
        if (in)
            a.entered();
        else
            a.gave_up();
    }
    if (l.state() == rwls::read_locked && rng() % 8 == 0) {
        try {
            l.promote();
        } catch (const vorel::lock_error&) {
        }
    }
    if (l.state() == rwls::write_locked && rng() % 8 == 0)
        l.demote();
    for (unsigned spin = rng() % 64; spin > 0; --spin)
        std::atomic_signal_fence(std::memory_order_seq_cst);
}

struct worker_args {
    rw* m;
    history* h;
    int index;
    unsigned seed;
    std::atomic<bool>* stop;
    std::atomic<bool> finished{false};
};

void* worker_main(void* p) {
    worker_args& a = *static_cast<worker_args*>(p);
    struct mark_finished {
        std::atomic<bool>& f;
        ~mark_finished() { f = true; }
    } on_exit{a.finished};
    std::minstd_rand rng(a.seed);
    while (!a.stop->load())
        acquire_once(*a.m, *a.h, a.index, rng);
    return nullptr;
}

// The monitor's sample: exact when no worker's acquisition changed while it read the word.
void take_sample(rw& m, history& h, policy sp) {
    const int n = h.size();
    const long from = tick();
    std::vector<long> calls(static_cast<std::size_t>(n));
    std::vector<char> kinds(static_cast<std::size_t>(n)), entered(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        calls[i] = h.at(i).call.load();
        kinds[i] = h.at(i).writer.load();
        entered[i] = h.at(i).entered.load();
    }
    const vorel_test::rw_counts c = rw_access::counts(m);
    for (int i = 0; i < n; ++i) {
        if (h.at(i).call.load() != calls[i] || h.at(i).entered.load() != entered[i])
            return;
    }
    const long at = tick();
    for (bool writers : {false, true}) {
        sample s;
        s.from = from;
        s.at = at;
        s.writers = writers;
        for (int i = 0; i < n; ++i) {
            if (calls[i] != 0 && !entered[i] && (kinds[i] != 0) == writers)
                s.waiting.push_back(calls[i]);
        }
        const int counted = writers ? c.waiting_writers - (c.waiting_promotion ? 1 : 0) : c.waiting_readers;
        if (s.waiting.empty() || counted != static_cast<int>(s.waiting.size()))
            continue;
        if (promise_of(sp) == alternating) {
            // Writers wait while readers hold and writers have the next turn, or the reverse.
            s.turn_in_progress = writers ? (c.state > 0 && !c.readers_next) : (c.state == -1 && c.readers_next);
            if (!s.turn_in_progress)
                continue;
        }
        h.add(std::move(s));
    }
}

void run_history(policy sp, int workers, double seconds, unsigned seed) {
    SCOPED_TRACE(std::string(vorel_test::policy_name(sp)) + ", " + std::to_string(workers) + " workers, seed " +
                 std::to_string(seed));
    std::printf("%s, %d workers: seed %u (VOREL_STRESS_SEED=%u replays it)\n", vorel_test::policy_name(sp), workers,
                seed, seed);
    auto m = std::make_unique<rw>(sp);
    history h(workers);
    std::atomic<bool> stop{false};
    std::minstd_rand rng(seed);
    std::vector<std::unique_ptr<worker_args>> args(static_cast<std::size_t>(workers));
    std::vector<pthread_t> threads(static_cast<std::size_t>(workers));
    auto start = [&](int i) {
        args[i].reset(new worker_args{m.get(), &h, i, static_cast<unsigned>(rng()), &stop});
        if (pthread_create(&threads[i], nullptr, &worker_main, args[i].get()) != 0) {
            std::fprintf(stderr, "FATAL: cannot start a history worker\n");
            std::abort();
        }
    };
    auto join = [&](int i) {
        timespec deadline;
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += 20;
        if (pthread_timedjoin_np(threads[i], nullptr, &deadline) != 0) {
            std::fprintf(stderr, "FATAL: a history worker did not end (%s, seed %u)\n", vorel_test::policy_name(sp),
                         seed);
            std::abort();
        }
    };
    for (int i = 0; i < workers; ++i)
        start(i);
    vorel_test::inject_futex_faults(20);
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    long cancels = 0;
    while (std::chrono::steady_clock::now() < end) {
        for (int k = 0; k < 20; ++k) {
            take_sample(*m, h, sp);
            std::this_thread::yield();
        }
        // Now and then a worker is cancelled wherever it is, and a new one takes its place.
        if (rng() % 50 == 0) {
            const int i = static_cast<int>(rng() % static_cast<unsigned>(workers));
            pthread_cancel(threads[i]);
            join(i);
            ++cancels;
            start(i);
        }
    }
    stop = true;
    for (int i = 0; i < workers; ++i)
        join(i);
    vorel_test::inject_futex_faults(0);
    EXPECT_TRUE(rw_access::counts(*m).idle()) << rw_access::counts(*m);
    const std::vector<std::string> broken = h.check(sp);
    for (const std::string& b : broken)
        ADD_FAILURE() << b;
    EXPECT_GT(h.entries(), 0u);
    std::printf("  %zu acquisitions, %zu samples, %ld cancellations, %zu broken promises\n", h.entries(), h.samples(),
                cancels, broken.size());
}

class ReadWriteHistory : public ::testing::TestWithParam<policy> {};

TEST_P(ReadWriteHistory, EntriesKeepThePolicyOrderUnderFaultsAndCancellation) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer cannot follow a thread unwinding from a signal handler";
#endif
    const unsigned seed = run_seed();
    const int counts[] = {2, 8, 64};
    for (int i = 0; i < 3; ++i)
        run_history(GetParam(), counts[i], run_seconds() / 3, seed + static_cast<unsigned>(i));
}

INSTANTIATE_TEST_SUITE_P(EveryPolicy, ReadWriteHistory, ::testing::ValuesIn(vorel_test::all_policies),
                         [](const ::testing::TestParamInfo<policy>& p) {
                             return std::string(vorel_test::policy_name(p.param));
                         });

}  // namespace
