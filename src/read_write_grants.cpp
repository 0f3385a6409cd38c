// The grant semaphore of the read-write mutexes (see read_write_grants.hpp, which
// states what it keeps: I2a and I4).
#include "read_write_grants.hpp"

#include <vorel/noncopyable.hpp>
#include <vorel/thread/detail/assert.hpp>

#include "cpu_relax.hpp"
#include "park.hpp"
#include "read_write_policy.hpp"

#include <sched.h>
#include <time.h>

namespace vorel {
namespace detail {
namespace thread {

namespace rww = read_write_word;

namespace {

// How a waiter spends the time before it sleeps. It polls its grants, with the
// pause instruction between polls, for at least spin_min; then for as long as the
// state word or its grants changed within moving_window (the lock is being handed
// on, and a grant may come any moment), up to spin_max; after yield_after it
// yields the CPU between polls, so that a holder or a granted thread that was
// preempted can run. A lock that went quiet for moving_window puts it to sleep,
// and a timed waiter stops at its deadline.
//
// Chosen by the read-mostly benchmark on the 15-core benchmark machine under a
// load of 23 to 27 (other engineers' builds; medians of 12 short rounds per
// setting, the settings run in turn), against the former fixed spin of 256 pauses
// (8 us): with 10 % writes these values gave 1.6 x its throughput for
// writer_priority at 8 threads and 1.3 x at 30, 1.6 x and 2.1 x for
// reader_priority, 2.1 x and 6.6 x for alternating_many_reads; with 1 % writes
// 0.8 x to 1.3 x, within the noise of those rounds. A shorter budget (5 us at
// least, 20 us window, 200 us at most, yielding after 10 us) and the middle one
// (10, 50, 1000, 20 us) were no better at 10 % writes and worse at 30 threads,
// where waiters outnumber the cores and a grant often waits for a preempted
// thread; a longer one (50, 200, 2000, 100 us) was no better than this. The
// figures still vary by 2 to 3 x from round to round on a machine this busy.
//
// yield_after alone was measured again later, the other three as above: 5 us
// against the former 50 us, the read-mostly cells of three policies at 8, 15 and
// 30 threads with 1 % and 10 % writes, four rounds each run in turn, load 15 to
// 30. The geometric mean of the cells' medians rose 2.4 x (2 us: 2.2 x, 20 us:
// 1.5 x); the cells at 15 and 30 threads by 1.3 to 9 x. A waiter that spins on is
// often on the core of the thread the lock waits for (a holder, or a granted
// thread that has yet to take its grant), and the lock waits until the spinner
// lets it run: with yield_after at 50 us the waits that outlasted 10 us nearly all
// lasted 50 to 200 us.
const long spin_min_ns = 20000;
const long moving_window_ns = 100000;
const long spin_max_ns = 2000000;
const long yield_after_ns = 5000;

// The polls between two readings of the clock and of the words it watches.
const unsigned polls_per_check = 8;

long monotonic_ns() {
    timespec now;
    int res = clock_gettime(CLOCK_MONOTONIC, &now);
    VOREL_ASSERT(res == 0);
    return static_cast<long>(now.tv_sec) * 1000000000L + now.tv_nsec;
}

std::uint32_t low_half(grants_word g) {
    return static_cast<std::uint32_t>(g);
}
std::uint32_t high_half(grants_word g) {
    return static_cast<std::uint32_t>(g >> 32);
}

bool may_take(const place& p, grants_word g) {
    return p.any || rww::posted_since(posted_of(g), p.arrival);
}

// Counts the calling thread as a sleeper for its life, unwinding included.
class sleeping : private noncopyable {
public:
    explicit sleeping(read_write_grants& g) : m_grants(g) {
        grants_word before = m_grants.word.fetch_add(read_write_grants::one_sleeper, std::memory_order_seq_cst);
        VOREL_ASSERT((before & read_write_grants::sleepers_mask) != read_write_grants::sleepers_mask);
    }
    ~sleeping() { m_grants.word.fetch_sub(read_write_grants::one_sleeper, std::memory_order_relaxed); }

private:
    read_write_grants& m_grants;
};

// Sleeps on one half of g's word (the high one when on_high) until wanted(word)
// holds: false when the deadline passed. Before each sleep ready(word) may change
// the word, and returns false to have it tested again. Woken to find the half it
// slept on as it left it (a wake whose change has been taken back, or a spurious
// return), it returns for the caller to try again; woken to find the half changed
// by others without what it wants, it sleeps again at once, so that threads
// changing the word together settle.
template <typename Wanted, typename Ready>
bool sleep_on_half(read_write_grants& g, bool on_high, const sleep_deadline* deadline, Wanted wanted, Ready ready) {
    grants_word w = g.word.load(std::memory_order_seq_cst);
    while (!wanted(w)) {
        if (!ready(w))
            continue;
        const std::uint32_t seen = on_high ? high_half(w) : low_half(w);
        if (!park_wait(on_high ? high_half_word(g.word) : low_half_word(g.word), seen, deadline))
            return false;
        w = g.word.load(std::memory_order_seq_cst);
        if ((on_high ? high_half(w) : low_half(w)) == seen)
            break;
    }
    return true;
}

// Sleeps until a unit is there: false when the deadline passed. Counted as a
// sleeper throughout, so that every post sees it.
bool sleep_for_unit(read_write_grants& g, const sleep_deadline* deadline) {
    sleeping counted(g);
    return sleep_on_half(
        g, false, deadline, [](grants_word w) { return units_of(w) > 0; }, [](grants_word&) { return true; });
}

// Sleeps until a turn of its kind has been posted since the thread arrived: false
// when the deadline passed. The flag tells the next post to wake it.
bool sleep_for_turn(read_write_grants& g, const place& p, const sleep_deadline* deadline) {
    return sleep_on_half(
        g, true, deadline, [&p](grants_word w) { return may_take(p, w); },
        [&g](grants_word& w) {
            if ((w & read_write_grants::newcomers_asleep) != 0)
                return true;
            if (!g.word.compare_exchange_weak(w, w | read_write_grants::newcomers_asleep, std::memory_order_seq_cst,
                                              std::memory_order_seq_cst))
                return false;
            w |= read_write_grants::newcomers_asleep;
            return true;
        });
}

// Spins for a unit of g that p may take, on the time budget above: true once it
// took one; false when the lock went quiet, the budget ran out or the deadline
// (null: none) passed.
bool spin_for_grant(read_write_grants& g, const place& p, const state_word& word, const sleep_deadline* deadline) {
    const long start = monotonic_ns();
    long last_move = start;
    rww::word_type seen = word.load(std::memory_order_relaxed);
    grants_word seen_grants = g.word.load(std::memory_order_relaxed);
    for (unsigned i = 1;; ++i) {
        if (try_take(g, p))
            return true;
        if (i % polls_per_check != 0) {
            cpu_relax();
            continue;
        }
        const long now = monotonic_ns();
        const rww::word_type w = word.load(std::memory_order_relaxed);
        const grants_word gw = g.word.load(std::memory_order_relaxed);
        if (w != seen || gw != seen_grants) {
            seen = w;
            seen_grants = gw;
            last_move = now;
        }
        const long spun = now - start;
        if (spun >= spin_max_ns || (spun >= spin_min_ns && now - last_move >= moving_window_ns) ||
            deadline_passed(deadline))
            return false;
        if (spun >= yield_after_ns)
            sched_yield();
        else
            cpu_relax();
    }
}

}  // namespace

bool try_take(read_write_grants& g, const place& p) {
    grants_word w = g.word.load(std::memory_order_acquire);
    if (p.by_turn)
        return may_take(p, w);
    while (units_of(w) > 0 && may_take(p, w)) {
        if (g.word.compare_exchange_weak(w, w - 1, std::memory_order_acquire, std::memory_order_relaxed))
            return true;
    }
    return false;
}

void post(read_write_grants& g, std::uint32_t n, bool turn) {
    const grants_word add = n + (turn ? read_write_grants::one_turn : 0);
    grants_word before = g.word.load(std::memory_order_relaxed);
    while (!g.word.compare_exchange_weak(before, (before + add) & ~read_write_grants::newcomers_asleep,
                                         std::memory_order_seq_cst, std::memory_order_relaxed)) {
    }
    VOREL_ASSERT(units_of(before) + n <= read_write_grants::units_mask);
    if ((before & read_write_grants::sleepers_mask) != 0)
        park_wake(low_half_word(g.word), n);
    if ((before & read_write_grants::newcomers_asleep) != 0)
        park_wake(high_half_word(g.word), ~std::uint32_t(0));
}

// Spins while the lock keeps moving, then sleeps: for a unit once a turn since its
// arrival has been posted, and for that turn before (a thread admitted by its turn
// sleeps only for the turn). A thread woken always tries to take a grant first
// (I4). One woken with nothing new for it (its grant went to a waiter that was
// spinning, or the wake-up was spurious) spins again before it sleeps again: the
// wake-up has already cost it its sleep, and it is now a running waiter of its
// kind to catch the next grant at once, rather than leaving that grant to a
// sleeper that would hold the lock unused while it wakes. The model's waiting
// steps (tests/model/read_write_model.cpp) mirror this function: a spin that may
// take a unit or end at any poll (the time budget is not modelled), the sleep on
// either half of the grants word, and the wake that tries a unit first.
bool take(read_write_grants& g, const place& p, const state_word& word, const sleep_deadline* deadline) {
    for (;;) {
        if (spin_for_grant(g, p, word, deadline))
            return true;
        const bool in_time = !p.by_turn && may_take(p, g.word.load(std::memory_order_seq_cst))
                                 ? sleep_for_unit(g, deadline)
                                 : sleep_for_turn(g, p, deadline);
        if (try_take(g, p))
            return true;
        if (!in_time)
            return false;
    }
}

}  // namespace thread
}  // namespace detail
}  // namespace vorel
