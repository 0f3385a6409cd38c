// An exhaustive model of the read-write mutexes' algorithm. It runs the library's
// own transitions (src/read_write_policy.hpp) on a model of the state word and of
// the three kinds' grants (units, sleepers, the futex wait queue), and explores
// every interleaving of small thread scripts, step by atomic step, under every
// policy: every operation (blocking, try, timed, promotion, demotion, cancellation
// while asleep), with spurious wake-ups anywhere and time-outs at any point a timed
// waiter sleeps. In every reachable state it checks mutual exclusion and that the
// word and the grants account for every thread (invariants I1, I2); in every state
// without a move it checks that nobody is stranded and nothing is left over (I3,
// I4, I5); and every decision the library makes is compared with the policy
// tables, written here again as tables.
//
//   read_write_model                 explore every script and policy; exit 0 when all hold
//   read_write_model --plant FAULT   the same with a deliberate fault; exit 0 only when it is caught
//   faults: no-redecide (a waiter giving up does not decide again), lost-wake (a
//           grant added while a thread sleeps wakes nobody), reader-barges (a new
//           reader ignores waiting writers under writer_priority)
#include "../../src/read_write_policy.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace {

namespace rww = vorel::detail::thread::read_write_word;
namespace rwp = vorel::read_write_scheduling_policy;
typedef rwp::read_write_scheduling_policy_enum policy;

enum fault { no_fault, fault_no_redecide, fault_lost_wake, fault_reader_barges };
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
const script s_cancelled_promoter{"CP", {op_read, op_cancellable_promote, op_unlock}};

// ---------------------------------------------------------------------------
// The model state

enum kind { k_reader = 0, k_writer = 1, k_promotion = 2 };
enum holding { h_none = 0, h_read = 1, h_write = 2 };

// Where a thread is inside its current operation.
enum pc_kind : std::uint8_t {
    pc_start,       // about to install the operation's transition
    pc_post,        // installed a transition that granted others; adds their units next
    pc_wake,        // added units and saw sleepers; wakes up to n of them next
    pc_take,        // counted as waiting: tries to take a unit
    pc_register,    // counts itself as a sleeper
    pc_recheck,     // counted as a sleeper: reads the grants word, leaves if a unit is there
    pc_futex,       // the futex compares the word with what it read
    pc_sleeping,    // asleep in the futex
    pc_woken,       // back from the futex, still counted: reads the grants word again
    pc_unregister,  // back from the futex: uncounts itself as a sleeper
    pc_retry,       // tries to take a unit after the sleep
    pc_give_up,     // deadline passed or cancelled: installs the give-up transition
    pc_block_take,  // gave up and found it was granted: waits for its unit
    pc_undo,        // cancelled after its grant: installs the undo transition
    pc_done
};

struct thread_state {
    std::uint8_t op = 0;  // index in the script
    pc_kind pc = pc_start;
    std::uint8_t held = h_none;  // what the thread holds
    std::uint8_t wait_kind = 0;  // the kind it waits as
    std::uint8_t post_kind = 0;  // kind and number of the units it owes
    std::uint8_t post_n = 0;
    std::uint8_t flags = 0;  // bit 0 timed out, bit 1 cancelled, bit 2 after cancellation
    std::uint8_t expected_units = 0, expected_sleepers = 0;  // what the last read of the grants word saw
};

constexpr int max_threads = 5;

struct model_state {
    rww::word_type word = rww::initial;
    std::uint8_t units[3] = {0, 0, 0};
    std::uint8_t sleepers[3] = {0, 0, 0};
    thread_state t[max_threads];

    // The state packed into bytes: the word, the grants and every thread.
    struct key_type {
        std::uint8_t bytes[14 + max_threads * sizeof(thread_state)];
        bool operator==(const key_type& o) const { return std::memcmp(bytes, o.bytes, sizeof bytes) == 0; }
    };
    key_type key() const {
        key_type k;
        std::memcpy(k.bytes, &word, 8);
        std::memcpy(k.bytes + 8, units, 3);
        std::memcpy(k.bytes + 11, sleepers, 3);
        std::memcpy(k.bytes + 14, t, sizeof t);
        return k;
    }
};

struct key_hash {
    std::size_t operator()(const model_state::key_type& k) const {
        std::uint64_t h = 1469598103934665603ull;
        for (std::uint8_t b : k.bytes)
            h = (h ^ b) * 1099511628211ull;
        return static_cast<std::size_t>(h);
    }
};

struct config {
    policy sp;
    std::vector<const script*> scripts;
};

struct violation {
    std::string what;
};

std::string describe(const config& c) {
    std::string s = "policy " + std::to_string(int(c.sp)) + ", scripts";
    for (const script* sc : c.scripts)
        s += std::string(" ") + sc->name;
    return s;
}

bool is_timed(op_kind o) {
    return o == op_timed_read || o == op_timed_write || o == op_timed_promote;
}
bool is_cancellable(op_kind o) {
    return o == op_cancellable_read || o == op_cancellable_promote;
}

// The library's transition for an operation, checked against the tables.
rww::step checked(const config& c, const rww::step& s, const rww::fields& before, const char* what,
                  const rww::fields& expected, const rww::handoff& expected_h) {
    rww::fields got = rww::decode(s.next);
    if (rww::encode(got) != rww::encode(expected) || s.wake.readers != expected_h.readers ||
        s.wake.writers != expected_h.writers || s.wake.promotion != expected_h.promotion) {
        throw violation{std::string("decision differs from the policy tables at ") + what + " from word " +
                        std::to_string(rww::encode(before))};
    }
    (void)c;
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

rww::step give_up_transition(const config& c, kind k, rww::word_type w) {
    rww::fields f = rww::decode(w), e = f;
    bool still_waiting = k == k_reader ? f.waiting_readers > 0 : k == k_writer ? f.waiting_writers > 0 : f.promotion;
    rww::step s = k == k_reader   ? rww::read_give_up(c.sp, w)
                  : k == k_writer ? rww::write_give_up(c.sp, w)
                                  : rww::promote_give_up(c.sp, w);
    if (!still_waiting) {
        if (s.result != rww::granted || s.next != w)
            throw violation{"a waiter giving up after its grant did not keep it"};
        return s;
    }
    if (g_fault == fault_no_redecide) {
        if (k == k_reader)
            --f.waiting_readers;
        else if (k == k_writer)
            --f.waiting_writers;
        else
            f.promotion = false;
        s.next = rww::encode(f);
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

class explorer {
public:
    explicit explorer(const config& c) : m_c(c), m_n(static_cast<int>(c.scripts.size())) {}

    long run() {
        model_state s0;
        m_stack.push_back(s0);
        m_seen.insert(s0.key());
        while (!m_stack.empty()) {
            model_state s = m_stack.back();
            m_stack.pop_back();
            check_state(s);
            bool progress = false;
            for (int i = 0; i < m_n; ++i)
                progress |= moves(s, i);
            if (!progress)
                check_final(s);
        }
        return static_cast<long>(m_seen.size());
    }

private:
    // Threads that run the same script are interchangeable: the state is stored with
    // each run of them sorted, so each arrangement is explored once.
    void push(model_state s) {
        for (int a = 0; a < m_n;) {
            int b = a + 1;
            while (b < m_n && m_c.scripts[b] == m_c.scripts[a])
                ++b;
            std::sort(s.t + a, s.t + b,
                      [](const thread_state& x, const thread_state& y) { return std::memcmp(&x, &y, sizeof x) < 0; });
            a = b;
        }
        if (m_seen.insert(s.key()).second)
            m_stack.push_back(s);
    }

    static kind wait_kind_of(op_kind o) {
        if (o == op_promote || o == op_timed_promote || o == op_cancellable_promote)
            return k_promotion;
        if (o == op_write || o == op_timed_write)
            return k_writer;
        return k_reader;
    }

    // Installs a step for thread i: a compare-and-swap in the library, atomic here.
    void install(model_state& s, int i, const rww::step& st) {
        s.word = st.next;
        thread_state& t = s.t[i];
        if (st.wake.readers + st.wake.writers + st.wake.promotion > 0) {
            t.post_kind = st.wake.readers ? k_reader : st.wake.writers ? k_writer : k_promotion;
            t.post_n = static_cast<std::uint8_t>(st.wake.readers + st.wake.writers + st.wake.promotion);
        }
    }

    // After an operation (and the units it owes) the thread goes on to the next one.
    void next_op(model_state& s, int i) {
        thread_state& t = s.t[i];
        t.flags &= 4;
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

    bool take_unit(model_state& s, int i) {
        thread_state& t = s.t[i];
        if (s.units[t.wait_kind] == 0)
            return false;
        --s.units[t.wait_kind];
        t.held = t.wait_kind == k_reader ? h_read : h_write;
        return true;
    }

    // Every move of thread i from s; returns whether any exists that is not a
    // spurious wake-up or a cancellation (those may never come).
    bool moves(const model_state& s, int i) {
        const thread_state& t0 = s.t[i];
        if (t0.pc == pc_done)
            return false;
        const op_kind o = m_c.scripts[i]->ops[t0.op];
        model_state n = s;
        thread_state& t = n.t[i];
        switch (t0.pc) {
            case pc_start: {
                if (o == op_unlock) {
                    if (t.held == h_none) {
                        next_op(n, i);
                    } else {
                        install(n, i, release_transition(m_c, t.held == h_write, n.word, "a release"));
                        t.held = h_none;
                        next_op(n, i);
                    }
                } else if (o == op_demote) {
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
                        throw violation{"a promotion differs from its table"};
                    install(n, i, st);
                    if (st.result == rww::done) {
                        t.held = h_write;
                        next_op(n, i);
                    } else if (st.result == rww::refused) {
                        next_op(n, i);  // still a reader (lock_error or false)
                    } else {
                        t.wait_kind = k_promotion;
                        t.pc = pc_take;
                    }
                } else {
                    rww::step st = lock_transition(m_c, o, n.word);
                    install(n, i, st);
                    if (st.result == rww::done) {
                        t.held = (o == op_write || o == op_try_write || o == op_timed_write) ? h_write : h_read;
                        next_op(n, i);
                    } else if (st.result == rww::refused) {
                        next_op(n, i);
                    } else {
                        t.wait_kind = wait_kind_of(o);
                        t.pc = pc_take;
                    }
                }
                push(n);
                return true;
            }
            case pc_post: {
                const bool sleepers = n.sleepers[t.post_kind] > 0;
                n.units[t.post_kind] = static_cast<std::uint8_t>(n.units[t.post_kind] + t.post_n);
                if (sleepers && g_fault != fault_lost_wake) {
                    t.pc = pc_wake;
                } else {
                    t.post_n = 0;
                    t.pc = pc_start;
                    next_op_after_post(n, i);
                }
                push(n);
                return true;
            }
            case pc_wake: {
                // The futex wakes up to n of the threads asleep on that kind, any of them.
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
                    w.t[i].post_n = 0;
                    next_op_after_post(w, i);
                    push(w);
                }
                return true;
            }
            case pc_take:
            case pc_retry: {
                // A cancelled thread unwinds from its sleep: it gives up without trying.
                if (t0.pc == pc_retry && (t.flags & 2))
                    t.pc = pc_give_up;
                else if (take_unit(n, i))
                    next_op(n, i);
                else if (t0.pc == pc_retry && (t.flags & 1))
                    t.pc = pc_give_up;
                else
                    t.pc = pc_register;
                push(n);
                return true;
            }
            case pc_register:
                ++n.sleepers[t.wait_kind];
                t.pc = pc_recheck;
                push(n);
                return true;
            case pc_recheck:
                t.expected_units = n.units[t.wait_kind];
                t.expected_sleepers = n.sleepers[t.wait_kind];
                t.pc = t.expected_units == 0 ? pc_futex : pc_unregister;
                push(n);
                return true;
            case pc_futex:
                t.pc = (n.units[t.wait_kind] == t.expected_units && n.sleepers[t.wait_kind] == t.expected_sleepers)
                           ? pc_sleeping
                           : pc_woken;
                push(n);
                return true;
            case pc_woken:
                // A unit: take it. The word as it was: woken for nothing, so leave the
                // sleep and spin again. Only other sleepers changed it: sleep again at once.
                if (n.units[t.wait_kind] != 0 ||
                    (n.units[t.wait_kind] == t.expected_units && n.sleepers[t.wait_kind] == t.expected_sleepers)) {
                    t.pc = pc_unregister;
                } else {
                    t.expected_units = n.units[t.wait_kind];
                    t.expected_sleepers = n.sleepers[t.wait_kind];
                    t.pc = pc_futex;
                }
                push(n);
                return true;
            case pc_sleeping: {
                // Spurious wake-ups anywhere; the deadline of a timed wait at any point;
                // a cancellation of a cancellable one.
                model_state spurious = n;
                spurious.t[i].pc = pc_woken;
                push(spurious);
                bool progress = false;
                if (is_timed(o)) {
                    model_state late = n;
                    late.t[i].pc = pc_unregister;
                    late.t[i].flags |= 1;
                    push(late);
                    progress = true;
                }
                if (is_cancellable(o) && !(t0.flags & 4)) {
                    model_state cancelled = n;
                    cancelled.t[i].pc = pc_unregister;
                    cancelled.t[i].flags |= 2;
                    push(cancelled);
                }
                return progress;
            }
            case pc_unregister:
                --n.sleepers[t.wait_kind];
                t.pc = pc_retry;
                push(n);
                return true;
            case pc_give_up: {
                rww::step st = give_up_transition(m_c, static_cast<kind>(t.wait_kind), n.word);
                install(n, i, st);
                if (st.result == rww::granted) {
                    t.pc = pc_block_take;
                } else {
                    if (t.flags & 2)
                        t.flags |= 4;
                    next_op(n, i);
                }
                push(n);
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
                push(n);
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
                push(n);
                return true;
            }
            case pc_done:
                break;
        }
        return false;
    }

    void next_op_after_post(model_state& n, int i) {
        thread_state& t = n.t[i];
        t.post_n = 0;
        ++t.op;
        t.pc = t.op >= m_c.scripts[i]->ops.size() ? pc_done : pc_start;
        if ((t.flags & 4) && t.pc != pc_done && m_c.scripts[i]->ops[t.op] != op_unlock)
            t.pc = pc_done;
    }

    static bool waits(const thread_state& t, kind k) {
        return t.wait_kind == k && t.pc >= pc_take && t.pc <= pc_block_take;
    }

    void check_state(const model_state& s) {
        rww::fields f = rww::decode(s.word);
        int readers = 0, writers = 0;
        int pending[3] = {0, 0, 0}, waiting[3] = {0, 0, 0}, counted_sleepers[3] = {0, 0, 0};
        for (int i = 0; i < m_n; ++i) {
            const thread_state& t = s.t[i];
            readers += t.held == h_read;
            writers += t.held == h_write;
            if (t.pc == pc_post)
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
        if (s.word != rww::initial && s.word != 0)
            fail(s, "the word is not idle at the end");
        for (int k = 0; k < 3; ++k)
            if (s.units[k] != 0 || s.sleepers[k] != 0)
                fail(s, "a grant is left over at the end (I5)");
    }

    [[noreturn]] void fail(const model_state& s, const char* what) {
        std::string text = std::string(what) + " [" + describe(m_c) + "] word " + std::to_string(s.word);
        for (int i = 0; i < m_n; ++i)
            text += " t" + std::to_string(i) + "(op " + std::to_string(s.t[i].op) + " pc " +
                    std::to_string(int(s.t[i].pc)) + " held " + std::to_string(int(s.t[i].held)) + ")";
        text += " units " + std::to_string(s.units[0]) + "/" + std::to_string(s.units[1]) + "/" +
                std::to_string(s.units[2]);
        throw violation{text};
    }

    const config& m_c;
    const int m_n;
    std::vector<model_state> m_stack;
    std::unordered_set<model_state::key_type, key_hash> m_seen;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--plant") == 0) {
        std::string f = argv[2];
        g_fault = f == "no-redecide"     ? fault_no_redecide
                  : f == "lost-wake"     ? fault_lost_wake
                  : f == "reader-barges" ? fault_reader_barges
                                         : no_fault;
        if (g_fault == no_fault) {
            std::fprintf(stderr, "unknown fault %s\n", argv[2]);
            return 2;
        }
    } else if (argc != 1) {
        std::fprintf(stderr, "usage: %s [--plant no-redecide|lost-wake|reader-barges]\n", argv[0]);
        return 2;
    }

    // Scripts by size: every pair and triple of the small scripts, and fives of the
    // plain ones, under every policy.
    const std::vector<const script*> small = {&s_reader,         &s_writer,           &s_promoter,
                                              &s_demoter,        &s_try_reader,       &s_try_writer,
                                              &s_try_promoter,   &s_timed_reader,     &s_timed_writer,
                                              &s_timed_promoter, &s_cancelled_reader, &s_cancelled_promoter,
                                              &s_demote_promote};
    std::vector<std::vector<const script*>> sets;
    for (std::size_t a = 0; a < small.size(); ++a)
        for (std::size_t b = a; b < small.size(); ++b)
            for (std::size_t c = b; c < small.size(); ++c)
                sets.push_back({small[a], small[b], small[c]});
    // Five threads: readers and writers around one promotion, demotion, or timed
    // waiter; the state space grows fast, so the other scripts stop at three.
    sets.push_back({&s_reader, &s_reader, &s_reader, &s_writer, &s_writer});
    sets.push_back({&s_reader, &s_reader, &s_writer, &s_writer, &s_demoter});
    sets.push_back({&s_reader, &s_reader, &s_writer, &s_writer, &s_promoter});
    sets.push_back({&s_reader, &s_reader, &s_writer, &s_writer, &s_timed_writer});
    if (std::getenv("VOREL_MODEL_FIVES_ONLY"))
        sets.erase(sets.begin(), sets.end() - 4);

    // The policies are independent searches: one thread each.
    struct result {
        long states = 0, runs = 0;
        bool failed = false;
        std::string what;
    };
    const policy policies[] = {rwp::writer_priority, rwp::reader_priority, rwp::alternating_many_reads,
                               rwp::alternating_single_read};
    result results[4];
    std::atomic<bool> found{false};  // one search found a violation: the others stop
    std::vector<std::thread> searches;
    for (int p = 0; p < 4; ++p) {
        searches.emplace_back([&sets, &policies, &results, &found, p] {
            result& r = results[p];
            for (const auto& set : sets) {
                if (found.load())
                    return;
                config c{policies[p], set};
                try {
                    long n = explorer(c).run();
                    if (std::getenv("VOREL_MODEL_VERBOSE"))
                        std::printf("%s: %ld states\n", describe(c).c_str(), n), std::fflush(stdout);
                    r.states += n;
                    ++r.runs;
                } catch (const violation& v) {
                    r.failed = true;
                    r.what = v.what;
                    found.store(true);
                    return;
                }
            }
        });
    }
    long states = 0, runs = 0;
    const result* failure = nullptr;
    for (int p = 0; p < 4; ++p) {
        searches[p].join();
        states += results[p].states;
        runs += results[p].runs;
        if (results[p].failed && failure == nullptr)
            failure = &results[p];
    }
    if (failure != nullptr) {
        if (g_fault != no_fault) {
            std::printf("planted fault %s caught: %s\n", argv[2], failure->what.c_str());
            return 0;
        }
        std::printf("VIOLATION: %s\n", failure->what.c_str());
        return 1;
    }
    if (g_fault != no_fault) {
        std::printf("planted fault %s NOT caught in %ld runs\n", argv[2], runs);
        return 1;
    }
    std::printf("read-write model: %ld runs, %ld states, every check holds\n", runs, states);
    return 0;
}
