// Stress for the read-write mutexes: many threads drive combined and single-mode
// scoped locks through random operations (every blocking, try and timed one the
// mutex class has, promotions, demotions and the set operations) under every
// policy, checking mutual exclusion in every critical section. A run that stops
// making progress for several seconds fails at once with a dump of the counters.
//
// Each policy runs for VOREL_STRESS_SECONDS seconds per mutex class (default 1),
// with VOREL_STRESS_THREADS workers (default 6). Every run prints its seed;
// VOREL_STRESS_SEED=n runs the workers' random choices from that seed again.
#include <vorel/thread/read_write_mutex.hpp>

#include <gtest/gtest.h>

#include "support/read_write_access.hpp"
#include "support/test_support.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <random>
#include <type_traits>
#include <vector>

namespace {

namespace rwp = vorel::read_write_scheduling_policy;
namespace rwls = vorel::read_write_lock_state;
using vorel_test::rw_access;
using vorel_test::xtime_in;

typedef rwls::read_write_lock_state_enum lock_state;

double stress_seconds() {
    const char* text = std::getenv("VOREL_STRESS_SECONDS");
    double seconds = text ? std::atof(text) : 1.0;
    return seconds > 0 ? seconds : 1.0;
}

// VOREL_STRESS_THREADS workers per run (default 6); more threads than cores is the
// case where a spinning design would livelock.
int workers() {
    const char* text = std::getenv("VOREL_STRESS_THREADS");
    int n = text ? std::atoi(text) : 6;
    return n > 0 ? n : 6;
}

// The seed of a run: VOREL_STRESS_SEED when set, else a fresh one; printed either way.
unsigned run_seed(const char* what) {
    const char* text = std::getenv("VOREL_STRESS_SEED");
    const unsigned seed =
        text ? static_cast<unsigned>(std::strtoul(text, nullptr, 10)) : static_cast<unsigned>(std::random_device{}());
    std::printf("%s: seed %u (VOREL_STRESS_SEED=%u replays it)\n", what, seed, seed);
    return seed;
}

constexpr auto stall_limit = std::chrono::seconds(5);

// What the critical sections check: who is inside, and data only writers change.
struct shared_state {
    std::atomic<int> readers{0};
    std::atomic<int> writers{0};
    std::atomic<long> violations{0};
    std::atomic<long> progress{0};
    long value = 0;  // written only under the write lock; a race here is an exclusion failure

    void section(lock_state s) {
        if (s == rwls::read_locked) {
            ++readers;
            if (writers.load() != 0)
                ++violations;
            volatile long seen = value;
            (void)seen;
            --readers;
        } else if (s == rwls::write_locked) {
            if (++writers != 1 || readers.load() != 0)
                ++violations;
            ++value;
            --writers;
        }
    }
};

template <typename RW>
struct kind_traits {
    static constexpr bool has_try = !std::is_same<RW, vorel::read_write_mutex>::value;
    static constexpr bool has_timed = std::is_same<RW, vorel::timed_read_write_mutex>::value;
    typedef typename std::conditional<
        has_timed, vorel::detail::thread::scoped_timed_read_write_lock<RW>,
        typename std::conditional<has_try, vorel::detail::thread::scoped_try_read_write_lock<RW>,
                                  vorel::detail::thread::scoped_read_write_lock<RW>>::type>::type combined;
};

// A deadline a little ahead, or already past.
vorel::xtime deadline(std::minstd_rand& rng) {
    return xtime_in(static_cast<long>(rng() % 4) - 1);
}

lock_state any_state(std::minstd_rand& rng) {
    return static_cast<lock_state>(rng() % 3);
}

// One random operation on a combined lock. Requests that do not fit its state
// throw lock_error, as does a blocking promotion while another one waits; both
// leave the lock as it was.
template <typename RW>
void random_step(typename kind_traits<RW>::combined& l, std::minstd_rand& rng) {
    typedef kind_traits<RW> traits;
    const int blocking_ops = 7, try_ops = 5, timed_ops = 5;
    const int ops = blocking_ops + (traits::has_try ? try_ops : 0) + (traits::has_timed ? timed_ops : 0);
    int op = static_cast<int>(rng() % ops);
    switch (op) {
        case 0:
            l.read_lock();
            return;
        case 1:
            l.write_lock();
            return;
        case 2:
            l.unlock();
            return;
        case 3:
            l.promote();
            return;
        case 4:
            l.demote();
            return;
        case 5:
            l.set_lock(any_state(rng), rng() % 2 == 0);
            return;
        case 6:
            l.set_lock(any_state(rng), false);
            return;
    }
    if constexpr (traits::has_try) {
        switch (op - blocking_ops) {
            case 0:
                l.try_read_lock();
                return;
            case 1:
                l.try_write_lock();
                return;
            case 2:
                l.try_promote();
                return;
            case 3:
                l.try_demote();
                return;
            case 4:
                l.try_set_lock(any_state(rng));
                return;
        }
    }
    if constexpr (traits::has_timed) {
        switch (op - blocking_ops - try_ops) {
            case 0:
                l.timed_read_lock(deadline(rng));
                return;
            case 1:
                l.timed_write_lock(deadline(rng));
                return;
            case 2:
                l.timed_promote(deadline(rng));
                return;
            case 3:
                l.timed_demote(deadline(rng));
                return;
            case 4:
                l.timed_set_lock(any_state(rng), deadline(rng));
                return;
        }
    }
}

// The single-mode locks, one critical section each.
template <typename RW>
void single_mode_section(RW& m, shared_state& s, std::minstd_rand& rng) {
    typedef kind_traits<RW> traits;
    if (rng() % 2 == 0) {
        typename RW::scoped_read_lock l(m);
        s.section(rwls::read_locked);
    } else {
        typename RW::scoped_write_lock l(m);
        s.section(rwls::write_locked);
    }
    if constexpr (traits::has_try) {
        {
            typename RW::scoped_try_read_lock r(m, false);
            if (r.try_lock())
                s.section(rwls::read_locked);
        }
        typename RW::scoped_try_write_lock w(m, false);
        if (w.try_lock())
            s.section(rwls::write_locked);
    }
    if constexpr (traits::has_timed) {
        if (rng() % 2 == 0) {
            typename RW::scoped_timed_read_lock r(m, false);
            if (r.timed_lock(deadline(rng)))
                s.section(rwls::read_locked);
        } else {
            typename RW::scoped_timed_write_lock w(m, false);
            if (w.timed_lock(deadline(rng)))
                s.section(rwls::write_locked);
        }
    }
}

template <typename RW>
void worker(RW& m, shared_state& s, std::atomic<bool>& stop, unsigned seed) {
    std::minstd_rand rng(seed);
    while (!stop) {
        if (rng() % 4 == 0) {
            single_mode_section(m, s, rng);
        } else {
            typename kind_traits<RW>::combined l(m, rwls::unlocked);
            int steps = 1 + static_cast<int>(rng() % 4);
            for (int i = 0; i < steps; ++i) {
                try {
                    random_step<RW>(l, rng);
                } catch (const vorel::lock_error&) {
                }
                s.section(l.state());
            }
        }
        ++s.progress;
    }
}

template <typename RW>
class ReadWriteStress : public ::testing::Test {};
typedef ::testing::Types<vorel::read_write_mutex, vorel::try_read_write_mutex, vorel::timed_read_write_mutex> rw_kinds;
TYPED_TEST_SUITE(ReadWriteStress, rw_kinds, vorel_test::rw_kind_names);

TYPED_TEST(ReadWriteStress, RandomOperationsKeepExclusionAndProgress) {
    const auto run_for = std::chrono::duration<double>(stress_seconds());
    for (rwp::read_write_scheduling_policy_enum sp : vorel_test::all_policies) {
        SCOPED_TRACE(vorel_test::policy_name(sp));
        auto m = std::make_unique<TypeParam>(sp);
        shared_state s;
        std::atomic<bool> stop{false};
        const unsigned base_seed = run_seed(vorel_test::policy_name(sp));
        std::vector<std::unique_ptr<vorel_test::helper_thread>> threads;
        for (int i = 0; i < workers(); ++i)
            threads.emplace_back(new vorel_test::helper_thread(
                [&, i] { worker(*m, s, stop, base_seed + static_cast<unsigned>(i)); }, "stress worker"));

        auto all_finished = [&] {
            for (auto& t : threads)
                if (!t->finished())
                    return false;
            return true;
        };
        // Runs for run_for, then until every worker has left; fails fast, with the
        // counters, as soon as no worker finishes an iteration for stall_limit.
        const auto start = std::chrono::steady_clock::now();
        long last_progress = -1;
        auto last_change = start;
        while (!all_finished()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            auto now = std::chrono::steady_clock::now();
            if (now - start >= run_for)
                stop = true;
            long now_progress = s.progress.load();
            if (now_progress != last_progress) {
                last_progress = now_progress;
                last_change = now;
            } else if (now - last_change > stall_limit && !all_finished()) {
                std::cerr << "FATAL: no progress for " << stall_limit.count() << " s under "
                          << vorel_test::policy_name(sp) << " (seed " << base_seed
                          << "); counters: " << rw_access::counts(*m) << std::endl;
                std::abort();
            }
        }
        for (auto& t : threads)
            t->join();
        EXPECT_EQ(s.violations.load(), 0) << "seed " << base_seed;
        EXPECT_GT(s.progress.load(), 0);
        vorel_test::rw_counts after = rw_access::counts(*m);
        EXPECT_TRUE(after.idle()) << after << " seed " << base_seed;
        m.reset();
    }
}

}  // namespace
