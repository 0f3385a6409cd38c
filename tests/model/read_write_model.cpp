// An exhaustive model of the read-write mutexes' algorithm. It runs the library's
// own transitions (src/read_write_policy.hpp) on a model of the state word and of
// the three kinds' grants (units, sleepers, turns, the two futex wait queues), and
// explores every interleaving of small thread scripts, step by atomic step, under
// every policy: every operation (blocking, try, timed, promotion, demotion,
// cancellation), with spurious wake-ups anywhere, time-outs at any point a timed
// waiter sleeps, and cancellation at every point the library can be cancelled:
// entering the futex, asleep in it, and returning from it, a wake-up just spent.
// Readers admitted by their turn (every policy but alternating_single_read) take
// no unit in the library; the model counts their grants as units of its own, so
// that the checks below read them as they read the other kinds'.
//
// In every reachable state it checks mutual exclusion and that the word and the
// grants account for every thread (invariants I1, I2); at every entry into the
// lock, that the thread entered in the order the policy promises (a grant goes only
// to a thread that was waiting when it was decided, so no newcomer takes a turn
// from the threads a decision chose, nor joins a readers' turn; under
// writer_priority no reader enters ahead of a writer waiting when it arrived, under
// reader_priority no writer ahead of such a reader); when a reader whom turns
// admit (readers_by_turn) gives up its place, that no turn admitted it (I5); in
// every state without a move, that nobody is stranded and nothing is left over
// (I3, I4, I5); and every decision the library makes is compared with the policy
// tables, written here again as tables.
//
// When a check fails, the search is run again breadth first on the script set that
// failed, and the shortest interleaving that reaches the failure is printed step by
// step: which thread moved and what it did, where it is now, the state word decoded
// and the grants.
//
// Usage: vorel_read_write_model [OPTION]...
//   --policy=NAME     search this policy only (a name of the library's list of
//                     policies, which --help prints); may repeat; default: every
//                     policy, searched in parallel, one thread each
//   --script=N[-M]    search the script set numbered N (or N to M) only; --list
//                     prints the numbers
//   --plant=FAULT     run with a deliberate fault (also --plant FAULT); exit 0 only
//                     when it is caught and its interleaving printed
//   --large           add the two largest script sets, five threads around a
//                     demotion or a timed writer: about 30 million states and 1.6 GB
//                     each per policy, a few minutes on one core
//   --list            print the numbered script sets and exit
//   --help            print this text and exit
// Faults: no-redecide (a waiter giving up does not decide again), lost-wake (a
//   grant added while a thread sleeps wakes nobody), reader-barges (a new reader
//   ignores waiting writers under writer_priority), newcomer-takes-unit (a waiter
//   takes any unit of its kind, whenever it arrived, and gives up without asking
//   whether it holds a waiting place), cancel-strands (a cancelled waiter gives up
//   its place at once, without first taking the unit there for it),
//   reader-ignores-turn (a reader admitted by its turn, giving up, reads only the
//   posted turn and misses a turn decided for it and not yet posted).
// Environment: VOREL_MODEL_VERBOSE=1 prints the states of every run as it ends.
// Exit status: 0 when every check holds (or the planted fault is caught), 1 on a
// violation (or a planted fault missed), 2 on a bad command line.
#include "../../src/read_write_policy.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace rww = vorel::detail::thread::read_write_word;
namespace rwp = vorel::read_write_scheduling_policy;
typedef rwp::read_write_scheduling_policy_enum policy;

enum fault {
    no_fault,
    fault_no_redecide,
    fault_lost_wake,
    fault_reader_barges,
    fault_newcomer_takes_unit,
    fault_cancel_strands,
    fault_reader_ignores_turn
};
fault g_fault = no_fault;

// ---------------------------------------------------------------------------
// The policy tables, as data: an oracle independent of the library's code.

// Who may enter.
bool table_reader_enters(policy sp, const rww::fields& f) {
    const bool writers_waiting = f.waiting_writers > 0 || f.promotion;
    switch (sp) {
        case rwp::reader_priority:
            return !f.writer;
        case rwp::writer_priority:
            return !f.writer && !writers_waiting;
        case rwp::alternating_many_reads:
            return !f.writer && !writers_waiting;
        case rwp::alternating_single_read:
            return !f.writer && !writers_waiting;
    }
    return false;
}
bool table_writer_enters(const rww::fields& f) {
    return !f.writer && f.readers == 0;
}

// The kind a priority policy lets go first, ahead of the other kind's threads that
// arrive while it waits: 'w' writers and the promotion, 'r' readers, '-' neither
// (the alternating policies' turns are checked at each decision instead).
char table_first(policy sp) {
    switch (sp) {
        case rwp::writer_priority:
            return 'w';
        case rwp::reader_priority:
            return 'r';
        case rwp::alternating_many_reads:
        case rwp::alternating_single_read:
            return '-';
    }
    return '-';
}

// Whom a change of state wakes: 'w' one writer (or the promotion), '1' one reader,
// 'a' all waiting readers, '-' nobody.
char table_whom(policy sp, const rww::fields& f) {
    const bool ww = f.waiting_writers > 0 || f.promotion, wr = f.waiting_readers > 0;
    if (ww && wr) {
        switch (sp) {
            case rwp::reader_priority:
                return 'a';
            case rwp::writer_priority:
                return 'w';
            case rwp::alternating_single_read:
                return f.readers_next ? '1' : 'w';
            case rwp::alternating_many_reads:
                return f.readers_next ? 'a' : 'w';
        }
    }
    if (ww)
        return 'w';
    if (wr)
        return 'a';
    return '-';
}

// The word a decision must leave, and what it must grant.
rww::fields table_decide(policy sp, rww::fields f, rww::handoff& h) {
    h = rww::handoff();
    char c = table_whom(sp, f);
    if (c == 'w') {
        if (f.promotion) {
            if (f.readers == 1 && !f.writer) {
                f.promotion = false;
                f.readers = 0;
                f.writer = true;
                h.promotion = 1;
            }
        } else if (!f.writer && f.readers == 0 && f.waiting_writers > 0) {
            --f.waiting_writers;
            f.writer = true;
            f.readers_next = true;
            h.writers = 1;
        }
    } else if ((c == '1' || c == 'a') && !f.writer && f.waiting_readers > 0) {
        unsigned n = c == '1' ? 1 : f.waiting_readers;
        f.waiting_readers -= n;
        f.readers += n;
        f.readers_next = false;
        h.readers = n;
    }
    return f;
}

// ---------------------------------------------------------------------------
// Scripts

enum op_kind {
    op_read,
    op_write,
    op_unlock,
    op_promote,
    op_demote,
    op_try_read,
    op_try_write,
    op_try_promote,
    op_timed_read,
    op_timed_write,
    op_timed_promote,
    op_cancellable_read,
    op_cancellable_write,
    op_cancellable_promote
};

struct script {
    const char* name;
    std::vector<op_kind> ops;
};

const script s_reader{"R", {op_read, op_unlock}};
const script s_writer{"W", {op_write, op_unlock}};
const script s_promoter{"P", {op_read, op_promote, op_unlock}};
const script s_demoter{"D", {op_write, op_demote, op_unlock}};
const script s_demote_promote{"DP", {op_write, op_demote, op_promote, op_unlock}};
const script s_try_reader{"TR", {op_try_read, op_unlock}};
const script s_try_writer{"TW", {op_try_write, op_unlock}};
const script s_try_promoter{"TP", {op_read, op_try_promote, op_unlock}};
const script s_timed_reader{"XR", {op_timed_read, op_unlock}};
const script s_timed_writer{"XW", {op_timed_write, op_unlock}};
const script s_timed_promoter{"XP", {op_read, op_timed_promote, op_unlock}};
const script s_cancelled_reader{"CR", {op_cancellable_read, op_unlock}};
const script s_cancelled_writer{"CW", {op_cancellable_write, op_unlock}};
const script s_cancelled_promoter{"CP", {op_read, op_cancellable_promote, op_unlock}};

// ---------------------------------------------------------------------------
// The model state

enum kind { k_reader = 0, k_writer = 1, k_promotion = 2 };

// The library's waiting place of each kind.
rww::waiting_place place_of(kind k) {
    switch (k) {
        case k_reader:
            return rww::reader_place;
        case k_writer:
            return rww::writer_place;
        case k_promotion:
            return rww::promotion_place;
    }
    return rww::promotion_place;
}
enum holding { h_none = 0, h_read = 1, h_write = 2 };

// Where a thread is inside its current operation. The steps mirror the waiting of
// the grant semaphore in src/read_write_grants.cpp (take(), sleep_for_unit(),
// sleep_for_turn() and post()) and the give-up in src/read_write_mutex.cpp
// (leave()), one atomic access of the library's each (a load, a compare-and-swap,
// an add, a futex call), so the search interleaves threads wherever the library can
// be interleaved; a change there is a change here.
enum pc_kind : std::uint8_t {
    pc_start,          // about to install the operation's transition
    pc_post,           // installed a transition that granted others; posts their units and turn next
    pc_wake,           // posted and saw unit sleepers; wakes up to n of them next
    pc_wake_turn,      // posted and saw the turn flag; wakes every turn sleeper next
    pc_take,           // counted as waiting: tries to take a unit it may take
    pc_choose,         // found none: sleeps for a unit if a turn since its arrival is posted, else for a turn
    pc_register,       // counts itself a unit sleeper
    pc_recheck,        // counted as a sleeper: reads the grants word, leaves if a unit is there
    pc_futex,          // the futex compares the word's low half with what it read
    pc_sleeping,       // asleep in the futex for a unit
    pc_woken,          // back from the futex, still counted: reads the grants word again
    pc_unregister,     // back from the sleep: uncounts itself a sleeper
    pc_retry,          // tries to take a unit after the sleep
    pc_turn_flag,      // waits for a turn: sets the flag that makes the next post wake it
    pc_turn_futex,     // the futex compares the word's high half with what it read
    pc_turn_sleeping,  // asleep in the futex for a turn
    pc_turn_woken,     // back from the futex: reads the grants word again
    pc_leave_try,      // deadline passed or cancelled: takes a unit there for it first
    pc_leave,          // found none: installs the give-up transition (or waits for a post on its way)
    pc_block_take,     // gave up and found it was granted: waits for its unit
    pc_undo,           // cancelled after its grant: installs the undo transition
    pc_done
};

// A thread in the wait of a lock or promotion, counted or holding a grant.
bool in_wait(pc_kind pc) {
    return pc >= pc_take && pc <= pc_block_take;
}

const char* pc_name(pc_kind pc) {
    switch (pc) {
        case pc_start:
            return "about to begin";
        case pc_post:
            return "owes units to those it granted";
        case pc_wake:
            return "wakes unit sleepers";
        case pc_wake_turn:
            return "wakes turn sleepers";
        case pc_take:
            return "waiting: tries to take a unit";
        case pc_choose:
            return "waiting: reads the grants to choose its sleep";
        case pc_register:
            return "waiting: counts itself a sleeper";
        case pc_recheck:
            return "waiting: reads the grants";
        case pc_futex:
            return "waiting: enters the futex for a unit";
        case pc_sleeping:
            return "asleep in the futex for a unit";
        case pc_woken:
            return "back from the futex";
        case pc_unregister:
            return "waiting: uncounts itself a sleeper";
        case pc_retry:
            return "waiting: tries to take a unit after its sleep";
        case pc_turn_flag:
            return "waiting for a turn: sets the turn flag";
        case pc_turn_futex:
            return "waiting for a turn: enters the futex";
        case pc_turn_sleeping:
            return "asleep in the futex for a turn";
        case pc_turn_woken:
            return "back from the futex for a turn";
        case pc_leave_try:
            return "leaving: tries to take a unit first";
        case pc_leave:
            return "leaving: gives up its place";
        case pc_block_take:
            return "gave up but was granted: takes its unit";
        case pc_undo:
            return "cancelled after its grant: gives it back";
        case pc_done:
            return "done";
    }
    return "?";
}

const char* op_name(op_kind o) {
    switch (o) {
        case op_read:
            return "read lock";
        case op_write:
            return "write lock";
        case op_unlock:
            return "unlock";
        case op_promote:
            return "promotion";
        case op_demote:
            return "demotion";
        case op_try_read:
            return "try read lock";
        case op_try_write:
            return "try write lock";
        case op_try_promote:
            return "try promotion";
        case op_timed_read:
            return "timed read lock";
        case op_timed_write:
            return "timed write lock";
        case op_timed_promote:
            return "timed promotion";
        case op_cancellable_read:
            return "cancellable read lock";
        case op_cancellable_write:
            return "cancellable write lock";
        case op_cancellable_promote:
            return "cancellable promotion";
    }
    return "?";
}

using vorel::detail::thread::read_write_policies;
typedef vorel::detail::thread::read_write_policy_entry policy_entry;

const char* policy_name(policy sp) {
    for (const policy_entry& e : read_write_policies)
        if (e.policy == sp)
            return e.name;
    return "?";
}

struct thread_state {
    std::uint8_t op = 0;  // index in the script
    pc_kind pc = pc_start;
    std::uint8_t held = h_none;  // what the thread holds
    std::uint8_t wait_kind = 0;  // the kind it waits as
    std::uint8_t post_kind = 0;  // kind and number of the units it owes
    std::uint8_t post_n = 0;
    std::uint8_t post_turn = 0;  // bit 0: its post counts a turn; bit 1: the post saw the turn flag
    std::uint8_t flags = 0;      // bit 0 timed out, bit 1 cancelled, bit 2 after cancellation
    std::uint8_t expected_units = 0, expected_sleepers = 0;  // what the last read of the grants word saw
    std::uint8_t expected_flag = 0;                          // and of its turn flag
    std::uint8_t arrival = 0;                                // while it waits: when it was counted as waiting
    std::uint8_t ahead = 0;                                  // while it waits: the threads it must not enter ahead of
    std::uint32_t turn = 0;           // while it waits: its kind's turn as it arrived (the library's arrival turn)
    std::uint32_t expected_turn = 0;  // the posted turn the last read of the grants word saw
};

constexpr int max_threads = 5;

// Times are ranks of the events still in the state, kept as small as their order
// allows (see normalize): an arrival of a waiting thread, a decision that grants.
// The units of a kind are unaddressed, but the model keeps, beside them, a stamp
// for each grant with the time of the decision that made it, so that every entry
// can be checked against the threads that decision chose from.
struct model_state {
    rww::word_type word = rww::initial;
    std::uint8_t units[3] = {0, 0, 0};
    std::uint8_t sleepers[3] = {0, 0, 0};
    // The grants of each kind made and not yet taken, posted or not, by the time of
    // the decision that made them, in ascending order.
    std::uint8_t chosen[3] = {0, 0, 0};
    std::uint8_t stamps[3][max_threads] = {};
    std::uint8_t turn_flag[2] = {0, 0};  // readers, writers: somebody sleeps for the next turn
    std::uint32_t posted[2] = {0, 0};    // readers, writers: the turns posted
    thread_state t[max_threads];

    // The state packed into bytes: the word, the grants and every thread.
    struct key_type {
        std::uint8_t bytes[27 + sizeof stamps + max_threads * sizeof(thread_state)];
        bool operator==(const key_type& o) const { return std::memcmp(bytes, o.bytes, sizeof bytes) == 0; }
    };
    key_type key() const {
        key_type k;
        std::memcpy(k.bytes, &word, 8);
        std::memcpy(k.bytes + 8, units, 3);
        std::memcpy(k.bytes + 11, sleepers, 3);
        std::memcpy(k.bytes + 14, stamps, sizeof stamps);
        std::memcpy(k.bytes + 14 + sizeof stamps, turn_flag, 2);
        std::memcpy(k.bytes + 16 + sizeof stamps, posted, 8);
        std::memcpy(k.bytes + 24 + sizeof stamps, chosen, 3);
        std::memcpy(k.bytes + 27 + sizeof stamps, t, sizeof t);
        return k;
    }

    // A time after every event in the state.
    std::uint8_t now() const {
        std::uint8_t latest = 0;
        for (const thread_state& th : t)
            latest = std::max(latest, th.arrival);
        for (int k = 0; k < 3; ++k)
            if (chosen[k] > 0)
                latest = std::max(latest, stamps[k][chosen[k] - 1]);
        return static_cast<std::uint8_t>(latest + 1);
    }

    // Renumbers the times 1, 2, ... keeping only the order the checks can ask
    // about, so that states that differ in nothing else are one state. A waiter's
    // arrival is compared only with the grants of its kind, and every new event
    // comes after all of these; so each kind is numbered on its own, and adjacent
    // arrivals, or adjacent grants, of a kind share a time.
    void normalize() {
        for (int k = 0; k < 3; ++k) {
            std::uint8_t used[4 * max_threads];
            bool is_grant[256] = {};
            int n = 0;
            for (const thread_state& th : t) {
                if (th.arrival != 0 && th.wait_kind == k)
                    used[n++] = th.arrival;
            }
            for (int u = 0; u < chosen[k]; ++u)
                is_grant[used[n++] = stamps[k][u]] = true;
            std::sort(used, used + n);
            n = static_cast<int>(std::unique(used, used + n) - used);
            std::uint8_t to[256] = {};
            std::uint8_t rank = 0;
            for (int g = 0; g < n; ++g) {
                if (g == 0 || is_grant[used[g]] != is_grant[used[g - 1]])
                    ++rank;
                to[used[g]] = rank;
            }
            for (thread_state& th : t) {
                if (th.wait_kind == k)
                    th.arrival = to[th.arrival];
            }
            for (int u = 0; u < chosen[k]; ++u)
                stamps[k][u] = to[stamps[k][u]];
        }
    }
};

// The states seen, as 128-bit fingerprints in one open-addressed table kept at
// most three quarters full: 16 bytes a slot rather than a node of the whole state.
// Two states with one fingerprint would let the search skip the second; with 128
// bits the chance of that anywhere in a search of 10^9 states is below 10^-20.
class seen_set {
public:
    seen_set() : m_slots(std::size_t(1) << 16) {}

    // True when k was not seen before.
    bool insert(const model_state::key_type& k) {
        slot f = fingerprint(k);
        if (4 * (m_count + 1) > 3 * m_slots.size())
            grow();
        if (!place(m_slots, f))
            return false;
        ++m_count;
        return true;
    }
    std::size_t size() const { return m_count; }

private:
    struct slot {
        std::uint64_t a = 0, b = 0;  // a == 0: empty
    };

    static std::uint64_t mix(std::uint64_t x) {
        x ^= x >> 32;
        x *= 0xd6e8feb86659fd93ull;
        x ^= x >> 32;
        x *= 0xd6e8feb86659fd93ull;
        return x ^ (x >> 32);
    }

    static slot fingerprint(const model_state::key_type& k) {
        std::uint64_t a = 0x9e3779b97f4a7c15ull, b = 0x6a09e667f3bcc909ull;
        for (std::size_t at = 0; at < sizeof k.bytes; at += 8) {
            std::uint64_t w = 0;
            std::memcpy(&w, k.bytes + at, std::min<std::size_t>(8, sizeof k.bytes - at));
            a = mix(a ^ w) + at;
            b = mix(b + (w ^ 0xa0761d6478bd642full)) ^ at;
        }
        slot f;
        f.a = a | 1;  // never empty
        f.b = b;
        return f;
    }

    static bool place(std::vector<slot>& slots, const slot& f) {
        const std::size_t mask = slots.size() - 1;
        for (std::size_t at = f.b & mask;; at = (at + 1) & mask) {
            if (slots[at].a == 0) {
                slots[at] = f;
                return true;
            }
            if (slots[at].a == f.a && slots[at].b == f.b)
                return false;
        }
    }

    void grow() {
        std::vector<slot> bigger(m_slots.size() * 2);
        for (const slot& f : m_slots)
            if (f.a != 0)
                place(bigger, f);
        m_slots.swap(bigger);
    }

    std::vector<slot> m_slots;
    std::size_t m_count = 0;
};

struct config {
    policy sp = rwp::writer_priority;
    std::vector<const script*> scripts;
};

struct violation {
    explicit violation(std::string w = std::string()) : what(std::move(w)) {}
    std::string what;
    std::string trace;  // the interleaving that reached it, when replayed
};

std::string describe(const config& c) {
    std::string s = std::string(policy_name(c.sp)) + ", scripts";
    for (const script* sc : c.scripts)
        s += std::string(" ") + sc->name;
    return s;
}

// The word decoded.
std::string describe_fields(const rww::fields& f) {
    std::string text = f.writer        ? "write-locked"
                       : f.readers > 0 ? "read-locked by " + std::to_string(f.readers)
                                       : "unlocked";
    if (f.promotion)
        text += ", promotion waiting";
    text += ", waiting readers " + std::to_string(f.waiting_readers) + " writers " + std::to_string(f.waiting_writers);
    text += f.readers_next ? ", readers' turn" : ", writers' turn";
    return text;
}

std::string describe_handoff(const rww::handoff& h) {
    if (h.readers + h.writers + h.promotion == 0)
        return "grants nobody";
    return h.readers > 0   ? "grants " + std::to_string(h.readers) + " reader(s)"
           : h.writers > 0 ? std::string("grants a writer")
                           : std::string("grants the promotion");
}

// The word decoded, then the grants of each kind: units not yet taken, sleepers.
std::string describe_word(const model_state& s) {
    std::string text = describe_fields(rww::decode(s.word));
    const char* kinds[] = {"reader", "writer", "promotion"};
    for (int k = 0; k < 3; ++k)
        if (s.units[k] > 0 || s.sleepers[k] > 0)
            text += std::string("; ") + kinds[k] + " units " + std::to_string(s.units[k]) + " sleepers " +
                    std::to_string(s.sleepers[k]);
    return text;
}

// One thread: its name (t, its number at the start, its script), its operation and
// where it is in it, and what it holds.
std::string thread_name(const config& c, int display) {
    return "t" + std::to_string(display) + " " + c.scripts[display]->name;
}

std::string describe_thread(const config& c, const thread_state& t, int display) {
    const script& sc = *c.scripts[display];
    std::string text = thread_name(c, display);
    if (t.pc != pc_done)
        text += std::string(" in its ") + op_name(sc.ops[t.op]);
    text += std::string(": ") + pc_name(t.pc);
    if (t.held != h_none)
        text += t.held == h_read ? ", holds a read lock" : ", holds the write lock";
    if (t.post_n > 0)
        text += ", owes " + std::to_string(t.post_n) + " unit" + (t.post_n > 1 ? "s" : "");
    if (t.flags & 1)
        text += ", timed out";
    if (t.flags & 2)
        text += ", cancelled";
    return text;
}

bool is_timed(op_kind o) {
    return o == op_timed_read || o == op_timed_write || o == op_timed_promote;
}
bool is_cancellable(op_kind o) {
    return o == op_cancellable_read || o == op_cancellable_write || o == op_cancellable_promote;
}

// The library's transition for an operation, checked against the tables.
rww::step checked(const config& c, const rww::step& s, const rww::fields& before, const char* what,
                  const rww::fields& expected, const rww::handoff& expected_h) {
    rww::fields got = rww::decode(s.next);
    if (rww::encode(got) != rww::encode(expected) || s.wake.readers != expected_h.readers ||
        s.wake.writers != expected_h.writers || s.wake.promotion != expected_h.promotion) {
        throw violation{std::string("decision differs from the policy tables at ") + what + " [" + describe(c) +
                        "]\n    from: " + describe_fields(before) +
                        "\n    the library leaves: " + describe_fields(got) + ", " + describe_handoff(s.wake) +
                        "\n    the tables leave: " + describe_fields(expected) + ", " + describe_handoff(expected_h) +
                        "\n"};
    }
    return s;
}

rww::step lock_transition(const config& c, op_kind o, rww::word_type w) {
    rww::fields f = rww::decode(w), e = f;
    rww::handoff none;
    const bool reader = o == op_read || o == op_try_read || o == op_timed_read || o == op_cancellable_read;
    const bool may_wait = !(o == op_try_read || o == op_try_write);
    if (reader) {
        rww::step s = rww::read_lock(c.sp, w, may_wait);
        if (g_fault == fault_reader_barges && c.sp == rwp::writer_priority && !f.writer && s.result == rww::waiting) {
            ++f.readers;
            f.readers_next = false;
            s.next = rww::encode(f);
            s.result = rww::done;
            f = rww::decode(w);
        }
        if (table_reader_enters(c.sp, f)) {
            ++e.readers;
            e.readers_next = false;
        } else if (may_wait) {
            ++e.waiting_readers;
        }
        return checked(c, s, f, "a read lock", e, none);
    }
    rww::step s = rww::write_lock(c.sp, w, may_wait);
    if (table_writer_enters(f)) {
        e.writer = true;
        e.readers_next = true;
    } else if (may_wait) {
        ++e.waiting_writers;
    }
    return checked(c, s, f, "a write lock", e, none);
}

rww::step release_transition(const config& c, bool write, rww::word_type w, const char* what) {
    rww::fields f = rww::decode(w), e = f;
    if (write)
        e.writer = false;
    else
        --e.readers;
    rww::handoff h;
    e = table_decide(c.sp, e, h);
    rww::step s = write ? rww::write_unlock(c.sp, w) : rww::read_unlock(c.sp, w);
    return checked(c, s, f, what, e, h);
}

rww::step demote_transition(const config& c, rww::word_type w) {
    rww::fields f = rww::decode(w), e = f;
    e.writer = false;
    e.readers = 1;
    rww::handoff h;
    e = table_decide(c.sp, e, h);
    return checked(c, rww::demote(c.sp, w), f, "a demotion", e, h);
}

// A give-up from word w: the library's plain transition for the kind, or the step
// given (what the library's guard in front of it returned), checked the same way.
rww::step give_up_transition(const config& c, kind k, rww::word_type w, const rww::step* given = nullptr) {
    rww::fields f = rww::decode(w), e = f;
    bool still_waiting = k == k_reader ? f.waiting_readers > 0 : k == k_writer ? f.waiting_writers > 0 : f.promotion;
    rww::step s = given != nullptr ? *given : rww::give_up(c.sp, w, place_of(k));
    if (!still_waiting) {
        if (s.result != rww::granted || s.next != w)
            throw violation{"a waiter giving up after its grant did not keep it [" + describe(c) + "]\n"};
        return s;
    }
    if (g_fault == fault_no_redecide) {
        if (k == k_reader)
            --f.waiting_readers;
        else if (k == k_writer)
            --f.waiting_writers;
        else
            f.promotion = false;
        s.next = rww::encode(f) | (w & rww::turns_mask);
        s.wake = rww::handoff();
        f = rww::decode(w);
    }
    if (k == k_reader)
        --e.waiting_readers;
    else if (k == k_writer)
        --e.waiting_writers;
    else
        e.promotion = false;
    rww::handoff h;
    e = table_decide(c.sp, e, h);
    return checked(c, s, f, "a waiter giving up", e, h);
}

// Searches every state of one configuration. The search proper is depth first and
// keeps only the states seen; the replay of a failed search is breadth first and
// keeps each state's parent and move, so the interleaving it prints is a shortest one.
class explorer {
public:
    explorer(const config& c, bool replay) : m_c(c), m_n(static_cast<int>(c.scripts.size())), m_replay(replay) {}

    long run() {
        model_state s0;
        m_seen.insert(s0.key());
        if (m_replay) {
            node root;
            root.s = s0;
            for (int i = 0; i < max_threads; ++i)
                root.perm[i] = static_cast<std::uint8_t>(i);
            m_nodes.push_back(root);
            for (std::size_t q = 0; q < m_nodes.size(); ++q) {
                m_current = q;
                const model_state s = m_nodes[q].s;
                try {
                    expand(s);
                } catch (violation& v) {
                    v.trace = interleaving(q);
                    throw;
                }
            }
        } else {
            m_stack.push_back(s0);
            while (!m_stack.empty()) {
                model_state s = m_stack.back();
                m_stack.pop_back();
                expand(s);
            }
        }
        return static_cast<long>(m_seen.size());
    }

private:
    void expand(const model_state& s) {
        m_mover = -1;
        check_state(s);
        bool progress = false;
        for (int i = 0; i < m_n; ++i) {
            m_mover = i;
            progress |= moves(s, i);
        }
        m_mover = -1;
        if (!progress)
            check_final(s);
    }

    // Threads that run the same script are interchangeable: the state is stored with
    // each run of them sorted, so each arrangement is explored once. The replay
    // remembers where the sort put each thread, so its trace follows every thread.
    void push(model_state unsorted, const char* event) {
        normalize_turns(unsorted, m_n);
        unsorted.normalize();
        keep_ahead(unsorted);
        model_state s = unsorted;
        std::uint8_t perm[max_threads];
        for (int a = 0; a < m_n;) {
            int b = a + 1;
            while (b < m_n && m_c.scripts[b] == m_c.scripts[a])
                ++b;
            int order[max_threads];
            for (int j = a; j < b; ++j)
                order[j] = j;
            std::stable_sort(order + a, order + b, [&unsorted](int x, int y) {
                return std::memcmp(&unsorted.t[x], &unsorted.t[y], sizeof(thread_state)) < 0;
            });
            for (int j = a; j < b; ++j) {
                s.t[j] = unsorted.t[order[j]];
                perm[order[j]] = static_cast<std::uint8_t>(j);
            }
            a = b;
        }
        for (int j = 0; j < m_n; ++j) {
            std::uint8_t mask = 0;
            for (int b = 0; b < m_n; ++b)
                if (s.t[j].ahead & (1u << b))
                    mask = static_cast<std::uint8_t>(mask | (1u << perm[b]));
            s.t[j].ahead = mask;
        }
        if (!m_seen.insert(s.key()))
            return;
        if (!m_replay) {
            m_stack.push_back(s);
            return;
        }
        node n;
        n.s = s;
        n.parent = m_current;
        n.mover = static_cast<std::uint8_t>(m_mover);
        std::memcpy(n.perm, perm, sizeof perm);
        n.event = event;
        m_nodes.push_back(n);
    }

    // Whether a move changed another thread in what the trace shows of it (the
    // times and turns it keeps are renumbered by every move).
    static bool visibly_moved(const thread_state& a, const thread_state& b) {
        return a.pc != b.pc || a.held != b.held || a.post_n != b.post_n || a.flags != b.flags;
    }

    // The moves from the initial state to node q, one line each: the thread that
    // moved, where it is now and what it did, any other thread the move changed, and
    // the word and grants it left.
    std::string interleaving(std::size_t q) const {
        std::vector<std::size_t> path;
        for (std::size_t at = q; at != 0; at = m_nodes[at].parent)
            path.push_back(at);
        std::reverse(path.begin(), path.end());
        int display[max_threads];  // the thread at each position, by its number at the start
        for (int i = 0; i < max_threads; ++i)
            display[i] = i;
        std::string text = "interleaving of " + std::to_string(path.size()) + " steps [" + describe(m_c) + "]\n";
        text += "  start: " + describe_word(m_nodes[0].s) + "\n";
        const model_state* before = &m_nodes[0].s;
        int step = 0;
        for (std::size_t at : path) {
            const node& n = m_nodes[at];
            int next[max_threads];
            for (int j = 0; j < m_n; ++j)
                next[n.perm[j]] = display[j];
            const int mover = display[n.mover];
            text += "  " + std::to_string(++step) + ". " + thread_name(m_c, mover) + " " + n.event + "\n";
            text += "       now " + describe_thread(m_c, n.s.t[n.perm[n.mover]], mover) + "\n";
            for (int j = 0; j < m_n; ++j)
                if (j != n.mover && visibly_moved(before->t[j], n.s.t[n.perm[j]]))
                    text += "       and " + describe_thread(m_c, n.s.t[n.perm[j]], display[j]) + "\n";
            if (before->word != n.s.word || std::memcmp(before->units, n.s.units, 3) != 0 ||
                std::memcmp(before->sleepers, n.s.sleepers, 3) != 0)
                text += "       word " + describe_word(n.s) + "\n";
            std::memcpy(display, next, sizeof display);
            before = &n.s;
        }
        text += "  in the end:\n";
        for (int shown = 0; shown < m_n; ++shown)
            for (int j = 0; j < m_n; ++j)
                if (display[j] == shown)
                    text += "    " + describe_thread(m_c, before->t[j], shown) + "\n";
        text += "    word " + describe_word(*before) + "\n";
        if (m_mover >= 0)
            text += "  and the failing move is " + thread_name(m_c, display[m_mover]) + "'s next\n";
        return text;
    }

    static kind wait_kind_of(op_kind o) {
        if (o == op_promote || o == op_timed_promote || o == op_cancellable_promote)
            return k_promotion;
        if (o == op_write || o == op_try_write || o == op_timed_write || o == op_cancellable_write)
            return k_writer;
        return k_reader;
    }

    // Installs a step for thread i: a compare-and-swap in the library, atomic here.
    void install(model_state& s, int i, const rww::step& st) {
        s.word = st.next;
        thread_state& t = s.t[i];
        if (st.wake.readers + st.wake.writers + st.wake.promotion > 0) {
            t.post_turn = st.wake.promotion > 0 ? 0 : 1;
            t.post_kind = st.wake.readers ? k_reader : st.wake.writers ? k_writer : k_promotion;
            t.post_n = static_cast<std::uint8_t>(st.wake.readers + st.wake.writers + st.wake.promotion);
            const std::uint8_t now = s.now();
            for (int u = 0; u < t.post_n; ++u)
                s.stamps[t.post_kind][s.chosen[t.post_kind]++] = now;
            // A turn that admits readers grants them with the decision: the model's
            // units of such readers count them from here, and its post adds none.
            if (by_turn(t.post_kind))
                s.units[t.post_kind] = static_cast<std::uint8_t>(s.units[t.post_kind] + t.post_n);
        }
    }

    // After an operation (and the units it owes) the thread goes on to the next one.
    void next_op(model_state& s, int i) {
        thread_state& t = s.t[i];
        t.flags &= 4;
        t.arrival = 0;
        t.ahead = 0;
        t.turn = 0;
        t.expected_turn = 0;
        t.expected_flag = 0;
        if (t.post_n > 0) {
            t.pc = pc_post;
            return;
        }
        ++t.op;
        t.pc = t.op >= m_c.scripts[i]->ops.size() ? pc_done : pc_start;
        // A thread cancelled in a wait leaves its script; its scoped lock then releases what it holds.
        if ((t.flags & 4) && t.pc != pc_done && m_c.scripts[i]->ops[t.op] != op_unlock)
            t.pc = pc_done;
    }

    // The kinds that count turns: readers and writers. The promoting reader is alone
    // in its kind and may take any unit of it.
    static unsigned word_turn(rww::word_type w, int k) {
        return k == k_reader ? rww::reader_turn(w) : rww::writer_turn(w);
    }
    static unsigned turn_bits(int k) { return k == k_reader ? rww::reader_turn_bits : rww::writer_turn_bits; }

    // Readers admitted by their turn (the library's readers_by_turn) take no unit:
    // the turn posted after they arrived is their grant. The model keeps their
    // grants as units all the same, counted from the decision (install) and read
    // only by the model's checks (the library posts none), so that each entry is
    // checked against the decision that admitted it and the word's accounting
    // holds as for the other kinds.
    bool by_turn(int k) const { return k == k_reader && rww::readers_by_turn(m_c.sp); }

    // Whether the thread may take its kind's units: once a turn has been posted
    // since it arrived (the library's may_take). A thread admitted by its turn then
    // holds its grant.
    static bool may_take(const model_state& s, const thread_state& t) {
        if (t.wait_kind == k_promotion || g_fault == fault_newcomer_takes_unit)
            return true;
        return rww::posted_since(s.posted[t.wait_kind], t.turn);
    }

    // Takes a unit of the thread's kind, if there is one it may take: it holds the
    // lock now. The units are not addressed, and one decision's units may be posted
    // after a later one's, so the check matches the thread with the oldest grant,
    // posted or not, decided after it arrived: a grant may go to any of the threads
    // waiting when it was decided, never to one that arrived after it. Taking the
    // oldest leaves the later grants, which more threads may take, to those after.
    bool take_unit(model_state& s, int i) {
        thread_state& t = s.t[i];
        const int k = t.wait_kind;
        if (by_turn(k) && may_take(s, t) && s.units[k] == 0)
            fail(s, "a reader entered by a turn that granted it nothing");
        if (s.units[k] == 0 || !may_take(s, t))
            return false;
        int u = 0;
        while (u < s.chosen[k] && s.stamps[k][u] <= t.arrival)
            ++u;
        if (u == s.chosen[k])
            fail(s,
                 "a thread took a grant decided before it arrived: a newcomer entered in the place of a thread "
                 "the decision chose");
        std::copy(s.stamps[k] + u + 1, s.stamps[k] + s.chosen[k], s.stamps[k] + u);
        s.stamps[k][--s.chosen[k]] = 0;
        --s.units[k];
        check_entry(s, i, t.wait_kind == k_reader, true);
        t.held = t.wait_kind == k_reader ? h_read : h_write;
        t.arrival = 0;
        t.ahead = 0;
        t.turn = 0;
        t.expected_turn = 0;
        return true;
    }

    // Whether a grant of its kind decided since the thread arrived is still to be
    // taken. The grants are kept oldest first. For a reader admitted by its turn
    // this tells whether a turn admitted it, as every such turn admits all readers
    // waiting and each takes the oldest grant decided after its arrival.
    static bool granted_since_arrival(const model_state& s, const thread_state& t) {
        const int k = t.wait_kind;
        return s.chosen[k] > 0 && s.stamps[k][s.chosen[k] - 1] > t.arrival;
    }

    // Turn numbers count from the last turn posted of each kind, so that states
    // that differ only in how many turns have passed are one state; the library
    // compares turns only by their differences.
    static void normalize_turns(model_state& s, int n) {
        for (int k = k_reader; k <= k_writer; ++k) {
            const std::uint32_t by = s.posted[k];
            if (by == 0)
                continue;
            s.posted[k] = 0;
            const rww::word_type mask = k == k_reader ? rww::reader_turn_mask : rww::writer_turn_mask;
            const unsigned shift = k == k_reader ? rww::reader_turn_shift : rww::writer_turn_shift;
            const unsigned turn = (word_turn(s.word, k) - by) & ((1u << turn_bits(k)) - 1);
            s.word = (s.word & ~mask) | (rww::word_type(turn) << shift);
            for (int j = 0; j < n; ++j) {
                thread_state& t = s.t[j];
                if (t.wait_kind == k && in_wait(t.pc)) {
                    t.turn = (t.turn - by) & rww::turn_modulus_mask;
                    t.expected_turn = (t.expected_turn - by) & rww::turn_modulus_mask;
                }
            }
        }
    }

    // The order the priority policies promise between the kinds: under
    // writer_priority a reader never enters ahead of a writer or the promotion that
    // was waiting when the reader arrived; under reader_priority a writer or the
    // promotion never enters ahead of a reader waiting when it arrived. The threads
    // of the other side that wait as it arrives, which it must let go first.
    std::uint8_t other_side_waiting(const model_state& s, int i, bool reader) const {
        std::uint8_t mask = 0;
        const bool applies = table_first(m_c.sp) == (reader ? 'w' : 'r');
        for (int j = 0; j < m_n; ++j)
            if (applies && j != i &&
                (reader ? waits(s.t[j], k_writer) || waits(s.t[j], k_promotion) : waits(s.t[j], k_reader)))
                mask = static_cast<std::uint8_t>(mask | (1u << j));
        return mask;
    }

    // A thread stops holding others back once they no longer wait.
    void keep_ahead(model_state& s) const {
        for (int i = 0; i < m_n; ++i)
            if (s.t[i].ahead != 0)
                s.t[i].ahead &= other_side_waiting(s, i, s.t[i].wait_kind == k_reader);
    }

    // Every entry into the lock, against that order. A thread that enters without
    // waiting arrives as it enters. The alternating policies' turns are checked at
    // each decision and, for who takes a turn, by the stamps of their grants.
    void check_entry(const model_state& s, int i, bool reader, bool waited) {
        const std::uint8_t ahead = waited ? s.t[i].ahead : other_side_waiting(s, i, reader);
        if ((ahead & other_side_waiting(s, i, reader)) == 0)
            return;
        fail(s, reader ? "a reader entered ahead of a writer that was waiting when it arrived"
                       : "a writer entered ahead of a reader that was waiting when it arrived");
    }

    // The give-up of a waiter that found no unit to take (pc_leave): the library's
    // leave(). A reader or writer leaves its waiting place only once give_up_in_turn
    // tells that it holds one; the promoting reader gives up by its flag. The
    // grants word that give_up_in_turn reads is read here at the compare-and-swap:
    // the library reads it after loading the word it swaps, and a post in between
    // only adds a unit to a turn the word already counts, which can turn a
    // "leave" into a "settle first" (a retry) but never the other way.
    rww::step leave_transition(const model_state& s, const thread_state& t) const {
        const int k = t.wait_kind;
        const bool plain = k == k_promotion || g_fault == fault_newcomer_takes_unit ||
                           (g_fault == fault_cancel_strands && (t.flags & 2));
        if (plain)
            return give_up_transition(m_c, static_cast<kind>(k), s.word);
        const policy sp = m_c.sp;
        const rww::waiting_place p = place_of(static_cast<kind>(k));
        auto give_up = [sp, p](rww::word_type w) { return rww::give_up(sp, w, p); };
        if (by_turn(k)) {
            // Granted by a turn decided since it arrived, the reader keeps its grant
            // and waits for the turn's post; else it is counted and leaves. The
            // planted fault takes a turn decided and not yet posted for none.
            if (g_fault == fault_reader_ignores_turn && !rww::posted_since(s.posted[k], t.turn))
                return give_up_transition(m_c, static_cast<kind>(k), s.word);
            rww::step st =
                rww::give_up_by_turn(s.word, word_turn(s.word, k), turn_bits(k), t.turn, s.posted[k], give_up);
            if (st.result != rww::granted)
                return give_up_transition(m_c, static_cast<kind>(k), s.word, &st);
            if (st.next != s.word)
                throw violation{"a reader granted by its turn changed the word as it gave up [" + describe(m_c) +
                                "]\n"};
            return st;
        }
        rww::step st =
            rww::give_up_in_turn(s.word, word_turn(s.word, k), turn_bits(k), t.turn, s.posted[k], s.units[k], give_up);
        if (st.result == rww::unsettled)
            return st;
        return give_up_transition(m_c, static_cast<kind>(k), s.word, &st);
    }

    // Every move of thread i from s; returns whether any exists that is not a
    // spurious wake-up, a cancellation or a wait for another thread's step (those
    // may never come, or need another thread to move).
    bool moves(const model_state& s, int i) {
        const thread_state& t0 = s.t[i];
        if (t0.pc == pc_done)
            return false;
        const op_kind o = m_c.scripts[i]->ops[t0.op];
        model_state n = s;
        thread_state& t = n.t[i];
        const int k = t.wait_kind;
        switch (t0.pc) {
            case pc_start: {
                const char* event = "";
                if (o == op_unlock) {
                    if (t.held == h_none) {
                        event = "has nothing to unlock";
                        next_op(n, i);
                    } else {
                        event = t.held == h_write ? "releases the write lock" : "releases a read lock";
                        install(n, i, release_transition(m_c, t.held == h_write, n.word, "a release"));
                        t.held = h_none;
                        next_op(n, i);
                    }
                } else if (o == op_demote) {
                    event = "demotes the write lock to a read lock";
                    install(n, i, demote_transition(m_c, n.word));
                    t.held = h_read;
                    next_op(n, i);
                } else if (o == op_promote || o == op_try_promote || o == op_timed_promote ||
                           o == op_cancellable_promote) {
                    rww::fields f = rww::decode(n.word);
                    rww::step st = rww::promote(n.word, o != op_try_promote);
                    const char* expected = f.readers == 1                         ? "done"
                                           : (f.promotion || o == op_try_promote) ? "refused"
                                                                                  : "waiting";
                    const char* got = st.result == rww::done      ? "done"
                                      : st.result == rww::refused ? "refused"
                                                                  : "waiting";
                    if (std::strcmp(expected, got) != 0)
                        throw violation{std::string("a promotion differs from its table [") + describe(m_c) +
                                        "]: " + got + " where the table says " + expected + "\n"};
                    install(n, i, st);
                    if (st.result == rww::done) {
                        event = "promotes at once";
                        t.held = h_write;
                        next_op(n, i);
                    } else if (st.result == rww::refused) {
                        event = "is refused its promotion";
                        next_op(n, i);  // still a reader (lock_error or false)
                    } else {
                        event = "asks for promotion and is counted as waiting";
                        t.wait_kind = k_promotion;
                        t.arrival = n.now();
                        t.ahead = other_side_waiting(n, i, false);
                        t.pc = pc_take;
                    }
                } else {
                    rww::step st = lock_transition(m_c, o, n.word);
                    install(n, i, st);
                    if (st.result == rww::done) {
                        event = "arrives and enters at once";
                        t.held = wait_kind_of(o) == k_writer ? h_write : h_read;
                        check_entry(n, i, t.held == h_read, false);
                        next_op(n, i);
                    } else if (st.result == rww::refused) {
                        event = "arrives and is refused";
                        next_op(n, i);
                    } else {
                        // Its turn: the posted one plus the decisions its kind's word counts
                        // and has not posted yet.
                        event = "arrives and is counted as waiting";
                        t.wait_kind = wait_kind_of(o);
                        if (t.wait_kind != k_promotion)
                            t.turn = rww::arrival_turn(word_turn(n.word, t.wait_kind), turn_bits(t.wait_kind),
                                                       n.posted[t.wait_kind]);
                        t.arrival = n.now();
                        t.ahead = other_side_waiting(n, i, t.wait_kind == k_reader);
                        t.pc = pc_take;
                    }
                }
                push(n, event);
                return true;
            }
            case pc_post: {
                // One atomic step: the units, the turn and the cleared turn flag.
                const int pk = t.post_kind;
                const bool sleepers = n.sleepers[pk] > 0;
                const bool flagged = pk != k_promotion && n.turn_flag[pk] != 0;
                if (!by_turn(pk))
                    n.units[pk] = static_cast<std::uint8_t>(n.units[pk] + t.post_n);
                if (pk != k_promotion) {
                    if (t.post_turn & 1)
                        n.posted[pk] = (n.posted[pk] + 1) & rww::turn_modulus_mask;
                    n.turn_flag[pk] = 0;
                }
                if (flagged)
                    t.post_turn |= 2;
                if (sleepers && g_fault != fault_lost_wake)
                    t.pc = pc_wake;
                else if (flagged)
                    t.pc = pc_wake_turn;
                else
                    next_op_after_post(n, i);
                push(n, sleepers || flagged ? "posts the units it owes and sees sleepers" : "posts the units it owes");
                return true;
            }
            case pc_wake: {
                // The futex wakes up to n of the threads asleep for a unit of that kind, any of them.
                std::vector<int> asleep;
                for (int j = 0; j < m_n; ++j)
                    if (n.t[j].pc == pc_sleeping && n.t[j].wait_kind == t.post_kind)
                        asleep.push_back(j);
                const int count = static_cast<int>(asleep.size()), wake = t.post_n < count ? t.post_n : count;
                for (unsigned mask = 0; mask < (1u << count); ++mask) {
                    if (__builtin_popcount(mask) != wake)
                        continue;
                    model_state w = n;
                    for (int b = 0; b < count; ++b)
                        if (mask & (1u << b))
                            w.t[asleep[b]].pc = pc_woken;
                    if (w.t[i].post_turn & 2)
                        w.t[i].pc = pc_wake_turn;
                    else
                        next_op_after_post(w, i);
                    push(w, "wakes unit sleepers through the futex");
                }
                return true;
            }
            case pc_wake_turn:
                for (int j = 0; j < m_n; ++j)
                    if (n.t[j].pc == pc_turn_sleeping && n.t[j].wait_kind == t.post_kind)
                        n.t[j].pc = pc_turn_woken;
                next_op_after_post(n, i);
                push(n, "wakes every turn sleeper through the futex");
                return true;
            case pc_take:
                if (take_unit(n, i))
                    next_op(n, i);
                else
                    t.pc = pc_choose;
                push(n, t.held != h_none ? "takes a unit and holds the lock" : "finds no unit it may take");
                return true;
            case pc_choose:
                t.pc = !by_turn(k) && may_take(n, t) ? pc_register : pc_turn_flag;
                push(n, t.pc == pc_register ? "may take a unit: sleeps for one" : "has no turn yet: sleeps for one");
                return true;
            case pc_register:
                ++n.sleepers[k];
                t.pc = pc_recheck;
                push(n, "counts itself a sleeper");
                return true;
            case pc_recheck:
                t.expected_units = n.units[k];
                t.expected_sleepers = n.sleepers[k];
                t.pc = t.expected_units == 0 ? pc_futex : pc_unregister;
                push(n, t.expected_units == 0 ? "reads the grants: no unit" : "reads the grants: a unit is there");
                return true;
            case pc_futex:
                cancel(n, i, "is cancelled as it enters the futex", pc_unregister);
                t.pc =
                    (n.units[k] == t.expected_units && n.sleepers[k] == t.expected_sleepers) ? pc_sleeping : pc_woken;
                push(n, t.pc == pc_sleeping ? "sleeps: the grants word is as it read it"
                                            : "does not sleep: the grants word changed");
                return true;
            case pc_woken:
                cancel(n, i, "is cancelled as it returns from the futex", pc_unregister);
                // A unit: take it. The word as it was: woken for nothing, so leave the
                // sleep and spin again. Only other sleepers changed it: sleep again at once.
                if (n.units[k] != 0 || (n.units[k] == t.expected_units && n.sleepers[k] == t.expected_sleepers)) {
                    t.pc = pc_unregister;
                } else {
                    t.expected_units = n.units[k];
                    t.expected_sleepers = n.sleepers[k];
                    t.pc = pc_futex;
                }
                push(n, t.pc == pc_futex ? "reads the grants: only sleepers changed, sleeps again"
                                         : "reads the grants and leaves the sleep");
                return true;
            case pc_sleeping:
            case pc_turn_sleeping: {
                // Spurious wake-ups anywhere; the deadline of a timed wait at any point;
                // a cancellation of a cancellable one.
                const bool unit = t0.pc == pc_sleeping;
                model_state spurious = n;
                spurious.t[i].pc = unit ? pc_woken : pc_turn_woken;
                push(spurious, "wakes spuriously");
                bool progress = false;
                if (is_timed(o)) {
                    model_state late = n;
                    late.t[i].pc = unit ? pc_unregister : pc_retry;
                    late.t[i].flags |= 1;
                    push(late, "reaches its deadline");
                    progress = true;
                }
                cancel(n, i, "is cancelled in its sleep", unit ? pc_unregister : pc_leave_try);
                return progress;
            }
            case pc_unregister:
                --n.sleepers[k];
                t.pc = (t.flags & 2) ? pc_leave_try : pc_retry;
                push(n, "uncounts itself a sleeper");
                return true;
            case pc_retry:
                if (take_unit(n, i))
                    next_op(n, i);
                else
                    t.pc = (t.flags & 1) ? pc_leave_try : pc_take;
                push(n, t.held != h_none       ? "takes a unit and holds the lock"
                        : t.pc == pc_leave_try ? "finds no unit and gives up waiting"
                                               : "finds no unit and waits on");
                return true;
            case pc_turn_flag:
                if (may_take(n, t)) {
                    t.pc = pc_retry;
                } else {
                    n.turn_flag[k] = 1;
                    t.expected_flag = 1;
                    t.expected_turn = n.posted[k];
                    t.pc = pc_turn_futex;
                }
                push(n, t.pc == pc_retry ? "reads the grants: a turn has come" : "sets the turn flag");
                return true;
            case pc_turn_futex:
                cancel(n, i, "is cancelled as it enters the futex", pc_leave_try);
                t.pc = n.turn_flag[k] == t.expected_flag && n.posted[k] == t.expected_turn ? pc_turn_sleeping
                                                                                           : pc_turn_woken;
                push(n, t.pc == pc_turn_sleeping ? "sleeps: the turn is as it read it"
                                                 : "does not sleep: the turn or its flag changed");
                return true;
            case pc_turn_woken:
                cancel(n, i, "is cancelled as it returns from the futex", pc_leave_try);
                t.pc = n.turn_flag[k] == t.expected_flag && n.posted[k] == t.expected_turn ? pc_retry : pc_turn_flag;
                push(n, t.pc == pc_retry ? "reads the grants: as it read them, leaves the sleep"
                                         : "reads the grants: the turn or its flag changed");
                return true;
            case pc_leave_try:
                // A thread that leaves its wait first takes a unit there for it (the
                // thread a release just woke may be this one), unless the planted fault
                // has a cancelled one give up at once.
                if (!(g_fault == fault_cancel_strands && (t.flags & 2)) && take_unit(n, i)) {
                    if (t.flags & 2)
                        t.pc = pc_undo;
                    else
                        next_op(n, i);
                    push(n, "takes a unit there for it and holds the lock");
                } else {
                    t.pc = pc_leave;
                    push(n, "finds no unit it may take");
                }
                return true;
            case pc_leave: {
                rww::step st = leave_transition(n, t);
                if (st.result == rww::unsettled) {
                    // A unit of a turn that reached it is there or on its way: settle first.
                    // Only a post by another thread lets it on when no unit it may take is there.
                    t.pc = pc_leave_try;
                    push(n, "cannot leave yet: a unit that may be its own is there or on its way");
                    return n.units[k] > 0 && may_take(n, t);
                }
                if (st.result == rww::done && by_turn(k) && granted_since_arrival(n, t))
                    fail(n, "a reader admitted by its turn gave up its place (I5)");
                install(n, i, st);
                if (st.result == rww::granted) {
                    t.pc = pc_block_take;
                } else {
                    if (t.flags & 2)
                        t.flags |= 4;
                    next_op(n, i);
                }
                push(n,
                     st.result == rww::granted ? "gives up and finds it was granted" : "gives up and leaves its wait");
                return true;
            }
            case pc_block_take:
                if (!take_unit(n, i))
                    return false;
                if (t.flags & 2) {
                    t.pc = pc_undo;
                } else {
                    next_op(n, i);
                }
                push(n, "takes the unit of its grant");
                return true;
            case pc_undo: {
                // A cancelled waiter that was granted gives back what it was granted: a
                // reader its read lock, the promotion the write lock (demoting to its read lock).
                if (t.wait_kind == k_promotion) {
                    install(n, i, demote_transition(m_c, n.word));
                    t.held = h_read;
                } else {
                    install(n, i, release_transition(m_c, t.held == h_write, n.word, "a cancelled waiter's undo"));
                    t.held = h_none;
                }
                t.flags |= 4;
                next_op(n, i);
                push(n, "gives back what it was granted");
                return true;
            }
            case pc_done:
                break;
        }
        return false;
    }

    // The thread's wait can be cancelled only inside the futex call, where the
    // thread has asynchronous cancellation on: as it enters, while it sleeps, and as
    // it returns, when a wake-up may already have been spent on it. It unwinds
    // through its sleep (uncounting itself a sleeper) into its leave.
    void cancel(const model_state& s, int i, const char* event, pc_kind to) {
        const thread_state& t = s.t[i];
        if (!is_cancellable(m_c.scripts[i]->ops[t.op]) || (t.flags & 6))
            return;
        model_state cancelled = s;
        cancelled.t[i].pc = to;
        cancelled.t[i].flags |= 2;
        push(cancelled, event);
    }

    void next_op_after_post(model_state& n, int i) {
        thread_state& t = n.t[i];
        t.post_n = 0;
        t.post_turn = 0;
        ++t.op;
        t.pc = t.op >= m_c.scripts[i]->ops.size() ? pc_done : pc_start;
        if ((t.flags & 4) && t.pc != pc_done && m_c.scripts[i]->ops[t.op] != op_unlock)
            t.pc = pc_done;
    }

    static bool waits(const thread_state& t, kind k) { return t.wait_kind == k && in_wait(t.pc); }

    void check_state(const model_state& s) {
        rww::fields f = rww::decode(s.word);
        int readers = 0, writers = 0;
        int pending[3] = {0, 0, 0}, waiting[3] = {0, 0, 0}, counted_sleepers[3] = {0, 0, 0};
        for (int i = 0; i < m_n; ++i) {
            const thread_state& t = s.t[i];
            readers += t.held == h_read;
            writers += t.held == h_write;
            if (t.pc == pc_post && !by_turn(t.post_kind))
                pending[t.post_kind] += t.post_n;
            for (int k = 0; k < 3; ++k) {
                waiting[k] += waits(t, static_cast<kind>(k));
                counted_sleepers[k] +=
                    t.wait_kind == k && (t.pc == pc_recheck || t.pc == pc_futex || t.pc == pc_sleeping ||
                                         t.pc == pc_woken || t.pc == pc_unregister);
            }
        }
        if (writers > 1 || (writers == 1 && readers > 0))
            fail(s, "mutual exclusion broken");
        const int granted_promotions = s.units[k_promotion] + pending[k_promotion];
        const int granted_writes = s.units[k_writer] + pending[k_writer] + granted_promotions;
        if (f.writer != (writers + granted_writes == 1) || writers + granted_writes > 1)
            fail(s, "the write lock is not accounted for (I2)");
        // A promoting reader still counts as holding its read lock until it takes its grant.
        if (int(f.readers) != readers - granted_promotions + s.units[k_reader] + pending[k_reader])
            fail(s, "the read locks are not accounted for (I2)");
        if (int(f.waiting_readers) + s.units[k_reader] + pending[k_reader] != waiting[k_reader])
            fail(s, "waiting readers are not accounted for (I2)");
        if (int(f.waiting_writers) + s.units[k_writer] + pending[k_writer] != waiting[k_writer])
            fail(s, "waiting writers are not accounted for (I2)");
        if (int(f.promotion) + s.units[k_promotion] + pending[k_promotion] != waiting[k_promotion])
            fail(s, "the promotion is not accounted for (I2)");
        for (int k = 0; k < 3; ++k)
            if (s.sleepers[k] != counted_sleepers[k])
                fail(s, "sleepers are not accounted for");
        if (!f.writer && f.readers == 0 && (f.waiting_readers > 0 || f.waiting_writers > 0))
            fail(s, "the word is unlocked while threads wait (I1)");
    }

    void check_final(const model_state& s) {
        for (int i = 0; i < m_n; ++i)
            if (s.t[i].pc != pc_done)
                fail(s, "a waiter is stranded (I3, I4)");
        if ((s.word & ~rww::turns_mask) != rww::initial && (s.word & ~rww::turns_mask) != 0)
            fail(s, "the word is not idle at the end");
        for (int k = 0; k < 3; ++k)
            if (s.units[k] != 0 || s.sleepers[k] != 0)
                fail(s, "a grant is left over at the end (I5)");
    }

    [[noreturn]] void fail(const model_state& s, const char* what) {
        // The replay prints the state at the end of its interleaving, with every thread
        // named as at the start.
        std::string text = std::string(what) + " [" + describe(m_c) + "]\n";
        if (!m_replay) {
            for (int i = 0; i < m_n; ++i)
                text += "    " + describe_thread(m_c, s.t[i], i) + "\n";
            text += "    word " + describe_word(s) + "\n";
        }
        throw violation{text};
    }

    // A state the replay reached, and how.
    struct node {
        model_state s;
        std::size_t parent = 0;
        std::uint8_t mover = 0;          // the position in the parent of the thread that moved
        std::uint8_t perm[max_threads];  // where each of the parent's positions went
        const char* event = "";
    };

    const config& m_c;
    const int m_n;
    const bool m_replay;
    std::vector<model_state> m_stack;
    seen_set m_seen;
    std::vector<node> m_nodes;
    std::size_t m_current = 0;
    int m_mover = 0;
};

}  // namespace

const char* const usage_options =
    "  --script=N[-M]  search the script set numbered N (or N to M) only; --list numbers them\n"
    "  --plant=FAULT   plant a fault and exit 0 only when it is caught: no-redecide,\n"
    "                  lost-wake, reader-barges, newcomer-takes-unit, cancel-strands,\n"
    "                  reader-ignores-turn\n"
    "  --large         add the largest script sets (minutes and gigabytes more)\n"
    "  --list          print the numbered script sets\n"
    "  VOREL_MODEL_VERBOSE=1 prints the states of every run\n";

// The usage text, with the policies of the library's list.
std::string usage_text() {
    std::string names;
    for (const policy_entry& e : read_write_policies)
        names += std::string(names.empty() ? "" : ", ") + e.name;
    return "usage: vorel_read_write_model [--policy=NAME]... [--script=N[-M]] [--plant=FAULT] [--large] [--list] "
           "[--help]\n"
           "  --policy=NAME   search this policy only; may repeat. The policies:\n"
           "                  " +
           names + "\n" + usage_options;
}

bool starts_with(const char* arg, const char* prefix, const char*& rest) {
    const std::size_t n = std::strlen(prefix);
    if (std::strncmp(arg, prefix, n) != 0)
        return false;
    rest = arg + n;
    return true;
}

bool parse_range(const char* text, std::size_t& first, std::size_t& last) {
    char* end = nullptr;
    first = std::strtoul(text, &end, 10);
    if (end == text)
        return false;
    last = first;
    if (*end == '-') {
        const char* second = end + 1;
        last = std::strtoul(second, &end, 10);
        if (end == second)
            return false;
    }
    return *end == '\0' && first <= last;
}

bool parse_fault(const std::string& f) {
    g_fault = f == "no-redecide"           ? fault_no_redecide
              : f == "lost-wake"           ? fault_lost_wake
              : f == "reader-barges"       ? fault_reader_barges
              : f == "newcomer-takes-unit" ? fault_newcomer_takes_unit
              : f == "cancel-strands"      ? fault_cancel_strands
              : f == "reader-ignores-turn" ? fault_reader_ignores_turn
                                           : no_fault;
    return g_fault != no_fault;
}

int main(int argc, char** argv) {
    const std::string usage_string = usage_text();
    const char* const usage = usage_string.c_str();
    std::vector<policy> policies;
    std::size_t first = 0, last = ~std::size_t(0);
    bool list = false, large = false;
    const char* planted = nullptr;
    for (int a = 1; a < argc; ++a) {
        const char* rest = nullptr;
        if (std::strcmp(argv[a], "--help") == 0) {
            std::fputs(usage, stdout);
            return 0;
        } else if (std::strcmp(argv[a], "--list") == 0) {
            list = true;
        } else if (std::strcmp(argv[a], "--large") == 0) {
            large = true;
        } else if (starts_with(argv[a], "--policy=", rest)) {
            const policy_entry* p =
                std::find_if(std::begin(read_write_policies), std::end(read_write_policies),
                             [rest](const policy_entry& e) { return std::strcmp(e.name, rest) == 0; });
            if (p == std::end(read_write_policies)) {
                std::fprintf(stderr, "unknown policy %s\n%s", rest, usage);
                return 2;
            }
            if (std::find(policies.begin(), policies.end(), p->policy) == policies.end())
                policies.push_back(p->policy);
        } else if (starts_with(argv[a], "--script=", rest)) {
            if (!parse_range(rest, first, last)) {
                std::fprintf(stderr, "bad script number or range %s\n%s", rest, usage);
                return 2;
            }
        } else if (starts_with(argv[a], "--plant=", rest) ||
                   (std::strcmp(argv[a], "--plant") == 0 && a + 1 < argc && (rest = argv[++a]) != nullptr)) {
            planted = rest;
            if (!parse_fault(rest)) {
                std::fprintf(stderr, "unknown fault %s\n%s", rest, usage);
                return 2;
            }
        } else {
            std::fprintf(stderr, "unknown option %s\n%s", argv[a], usage);
            return 2;
        }
    }
    if (policies.empty())
        for (const policy_entry& e : read_write_policies)
            policies.push_back(e.policy);

    // Scripts by size, numbered in this order: every triple of the small scripts
    // (pairs are inside them: a thread may finish before the others start), then
    // fours and fives of the plain ones around one special script, under every policy.
    const std::vector<const script*> small = {
        &s_reader,           &s_writer,           &s_promoter,           &s_demoter,       &s_try_reader,
        &s_try_writer,       &s_try_promoter,     &s_timed_reader,       &s_timed_writer,  &s_timed_promoter,
        &s_cancelled_reader, &s_cancelled_writer, &s_cancelled_promoter, &s_demote_promote};
    std::vector<std::vector<const script*>> sets;
    for (std::size_t a = 0; a < small.size(); ++a)
        for (std::size_t b = a; b < small.size(); ++b)
            for (std::size_t c = b; c < small.size(); ++c)
                sets.push_back({small[a], small[b], small[c]});
    // Four threads: two of each kind waiting together around a demotion, a timed
    // waiter or a cancelled one, where a turn can pass over or to a newcomer.
    for (const script* x :
         {&s_demoter, &s_timed_writer, &s_timed_reader, &s_cancelled_writer, &s_cancelled_reader, &s_promoter}) {
        sets.push_back({&s_reader, &s_writer, &s_writer, x});
        sets.push_back({&s_reader, &s_reader, &s_writer, x});
    }
    // Five threads: readers and writers, alone or around a promotion; with --large
    // also around a demotion or a timed writer, which hold most of the states.
    sets.push_back({&s_reader, &s_reader, &s_reader, &s_writer, &s_writer});
    sets.push_back({&s_reader, &s_reader, &s_writer, &s_writer, &s_promoter});
    if (large) {
        sets.push_back({&s_reader, &s_reader, &s_writer, &s_writer, &s_demoter});
        sets.push_back({&s_reader, &s_reader, &s_writer, &s_writer, &s_timed_writer});
    }

    if (list) {
        for (std::size_t k = 0; k < sets.size(); ++k) {
            std::printf("%zu:", k);
            for (const script* sc : sets[k])
                std::printf(" %s", sc->name);
            std::printf("\n");
        }
        return 0;
    }
    if (first >= sets.size()) {
        std::fprintf(stderr, "no script set %zu: they are numbered 0 to %zu\n", first, sets.size() - 1);
        return 2;
    }
    last = std::min(last, sets.size() - 1);

    // The policies are independent searches: one thread each.
    struct result {
        long states = 0, runs = 0;
        bool failed = false;
        violation what;
        config failed_config;
    };
    std::vector<result> results(policies.size());
    std::atomic<bool> found{false};  // one search found a violation: the others stop
    std::vector<std::thread> searches;
    for (std::size_t p = 0; p < policies.size(); ++p) {
        searches.emplace_back([&, p] {
            result& r = results[p];
            for (std::size_t k = first; k <= last; ++k) {
                if (found.load())
                    return;
                config c{policies[p], sets[k]};
                try {
                    long n = explorer(c, false).run();
                    if (std::getenv("VOREL_MODEL_VERBOSE"))
                        std::printf("%zu %s: %ld states\n", k, describe(c).c_str(), n), std::fflush(stdout);
                    r.states += n;
                    ++r.runs;
                } catch (const violation& v) {
                    r.failed = true;
                    r.what = v;
                    r.failed_config = c;
                    found.store(true);
                    return;
                }
            }
        });
    }
    long states = 0, runs = 0;
    result* failure = nullptr;
    for (std::size_t p = 0; p < policies.size(); ++p) {
        searches[p].join();
        states += results[p].states;
        runs += results[p].runs;
        if (results[p].failed && failure == nullptr)
            failure = &results[p];
    }
    if (failure != nullptr) {
        // The search that failed, again breadth first, for the shortest way there.
        bool replayed = false;
        try {
            explorer(failure->failed_config, true).run();
        } catch (const violation& v) {
            failure->what = v;
            replayed = true;
        }
        std::printf("%s%s: %s%s", g_fault != no_fault ? "planted fault " : "VIOLATION", planted ? planted : "",
                    failure->what.what.c_str(), failure->what.trace.c_str());
        if (!replayed) {
            std::printf("the replay did not reach the violation again\n");
            return 1;
        }
        if (g_fault != no_fault) {
            std::printf("planted fault %s caught, with its interleaving\n", planted);
            return 0;
        }
        return 1;
    }
    if (g_fault != no_fault) {
        std::printf("planted fault %s NOT caught in %ld runs\n", planted, runs);
        return 1;
    }
    std::printf("read-write model: %ld runs, %ld states, every check holds\n", runs, states);
    return 0;
}
