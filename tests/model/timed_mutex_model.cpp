// An exhaustive model of the timed mutex kinds' lock word (detail/native_mutex.hpp,
// src/timed_word.cpp): the word (held, pending, contended), the gate, the futex
// wait queue on the word, and a condition whose native wait uses the gate. Small
// thread scripts run step by atomic step, as the library's code does them:
// blocking lockers, timed lockers that may time out whenever they sleep, lockers
// cancelled while asleep, condition waiters and their notifiers. Every
// interleaving is explored breadth first; in every state it checks
//
//   - mutual exclusion: at most one thread has taken the word;
//   - the condition's guarantee: no locker has returned holding the mutex while a
//     condition waiter is between its release and its block (W1, W2);
//   - the mark: contended is set only on a held word (W3);
//   - in a state without a move: every thread has finished (nobody asleep on a
//     free mutex, no waiter whose notification came too early: W3, W4), and the
//     word is 0 and the gate free.
//
// A violation prints the shortest interleaving that reaches it.
//
// Usage: vorel_timed_mutex_model [--plant=FAULT]
// Faults: no-pending (a condition wait releases without marking the word pending),
//   no-hand-on (a locker cancelled asleep leaves without marking or waking),
//   lost-wake (a release reads the word, then stores 0, so a mark made in between
//   wakes nobody), unchecked-sleep (the sleep does not compare the word first),
//   take-unmarked (a woken locker takes the word without the mark, which other
//   sleepers still need), gate-skipped (a locker whose exchange took a pending
//   word returns without passing the gate), timeout-unmarked (a locker at its
//   deadline gives up on a held word it only read, without marking it),
//   hand-on-marks-only (a locker cancelled asleep marks a held word but wakes
//   nobody on a free one), hand-on-wakes-only (it wakes one on a free word but
//   leaves a held one unmarked).
// Exit status: 0 when every check holds (or the planted fault is caught), 1 on a
// violation (or a planted fault missed), 2 on a bad command line.
#include <vorel/thread/detail/native_mutex.hpp>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// The word's layout, from the library itself.
struct word_layout : vorel::detail::thread::timed_lock_word {
    static constexpr std::uint32_t held_bit = held;
    static constexpr std::uint32_t pending_bit = pending;
    static constexpr std::uint32_t contended_bit = contended;
};
const std::uint32_t held = word_layout::held_bit;
const std::uint32_t pending = word_layout::pending_bit;
const std::uint32_t contended = word_layout::contended_bit;
const std::uint32_t marked = held | contended;  // what a locker about to sleep leaves

enum fault {
    no_fault,
    fault_no_pending,
    fault_no_hand_on,
    fault_lost_wake,
    fault_unchecked_sleep,
    fault_take_unmarked,
    fault_gate_skipped,
    fault_timeout_unmarked,
    fault_hand_on_marks_only,
    fault_hand_on_wakes_only
};
fault g_fault = no_fault;

// What a thread does.
enum role : std::uint8_t {
    blocking_locker,     // lock, unlock
    timed_locker,        // timed lock, which may time out at every sleep; unlock if taken
    cancelled_locker,    // lock, and may be cancelled while asleep
    condition_waiter,    // lock; while not notified, condition wait; unlock
    condition_notifier,  // lock; set notified; notify all; unlock
};

// Where a thread is. The acquire steps are those of acquire_contended; a thread
// in the critical section holds the mutex.
enum pc : std::uint8_t {
    start,
    quiet_take,     // try_take: one compare-and-swap from 0
    spin_load,      // the spin, once: read the word
    spin_cas,       // ... and try to take it
    reload,         // the sleeping loop: w = load
    decide,         // the loop's choice on w
    exchange,       // w = exchange(held | contended)
    gate_lock,      // pass_gate: lock the gate
    gate_clear,     //            clear pending
    gate_unlock,    //            unlock the gate
    sleep,          // futex wait on held | contended
    asleep,         // in the futex wait queue
    woken,          // taken off the queue by a wake, not yet back from the sleep
    leave,          // hand_on: mark a held word, or wake one on a free word
    critical,       // holds the mutex
    release,        // the inline compare-and-swap from held to 0
    release_xchg,   // release_contended: exchange to 0, deciding whether to wake
    release_store,  // the lost-wake fault's store of 0 after its read
    wake,           // the wake that a release, or a locker leaving, decided on
    cv_gate_lock,   // release_for_wait: lock the gate
    cv_release,     //                   exchange to pending, deciding whether to wake
    cv_block,       // the condition's native wait: unlock the gate and block, atomically
    cv_blocked,     // blocked on the condition
    cv_regate,      // notified: the native wait takes the gate back
    cv_clear,       // acquire_after_wait: clear pending
    cv_ungate,      //                     unlock the gate, then acquire
    notify,         // the notifier: notified = true, notify all
    done,
};

const char* pc_name(int p) {
    static const char* names[] = {
        "start",     "quiet_take", "spin_load",    "spin_cas",      "reload",    "decide",       "exchange",
        "gate_lock", "gate_clear", "gate_unlock",  "sleep",         "asleep",    "woken",        "leave",
        "critical",  "release",    "release_xchg", "release_store", "wake",      "cv_gate_lock", "cv_release",
        "cv_block",  "cv_blocked", "cv_regate",    "cv_clear",      "cv_ungate", "notify",       "done"};
    return names[p];
}

const int max_threads = 4;

struct thread_state {
    std::uint8_t pc;
    std::uint32_t w;     // the word as the thread last read it
    bool in_time;        // a timed locker's deadline has not passed
    bool taken;          // its exchange took a pending word: it passes the gate holding it
    std::uint8_t after;  // where the thread goes once its wake is made
};

struct state {
    std::uint32_t word;
    int gate;       // the thread holding the gate, or -1
    bool notified;  // the waiters' predicate
    thread_state t[max_threads];
};

std::string key(const state& s, int n) {
    std::string k;
    k.append(reinterpret_cast<const char*>(&s.word), sizeof s.word);
    k.push_back(static_cast<char>(s.gate));
    k.push_back(s.notified);
    for (int i = 0; i < n; ++i) {
        const thread_state& t = s.t[i];
        k.push_back(static_cast<char>(t.pc));
        k.append(reinterpret_cast<const char*>(&t.w), sizeof t.w);
        k.push_back(static_cast<char>(t.in_time | t.taken << 1));
        k.push_back(static_cast<char>(t.after));
    }
    return k;
}

struct script {
    const char* name;
    std::vector<role> roles;
};

// One successor with the move that made it, for the trace.
struct move {
    state next;
    std::string what;
};

// Wakes one thread asleep on the word, each choice a successor of its own; none
// asleep: the one successor is s itself.
void wake_one(const state& s, int n, std::vector<state>& out) {
    bool any = false;
    for (int i = 0; i < n; ++i) {
        if (s.t[i].pc == asleep) {
            state next = s;
            next.t[i].pc = woken;
            out.push_back(next);
            any = true;
        }
    }
    if (!any)
        out.push_back(s);
}

void go(state& s, int i, std::uint8_t to) {
    s.t[i].pc = to;
}

// The moves of thread i.
void moves_of(const state& s, int n, const std::vector<role>& roles, int i, std::vector<move>& out) {
    const thread_state& t = s.t[i];
    const role r = roles[static_cast<std::size_t>(i)];
    auto add = [&](const state& next, const char* what) { out.push_back(move{next, what}); };
    auto add_all = [&](const std::vector<state>& nexts, const char* what) {
        for (const state& next : nexts)
            add(next, what);
    };
    state s2 = s;
    thread_state& u = s2.t[i];
    switch (t.pc) {
        case start:
            u.in_time = true;
            go(s2, i, quiet_take);
            add(s2, "begins to lock");
            return;
        case quiet_take:
            if (s.word == 0) {
                s2.word = held;
                go(s2, i, critical);
                add(s2, "takes the free mutex");
            } else {
                go(s2, i, spin_load);
                add(s2, "finds the mutex busy");
            }
            return;
        case spin_load:
            u.w = s.word;
            go(s2, i, (u.w & pending) != 0 || (u.w & held) != 0 ? reload : spin_cas);
            add(s2, "spins: reads the word");
            return;
        case spin_cas:
            if (s.word == t.w) {
                s2.word = t.w | held;
                go(s2, i, critical);
                add(s2, "spins: takes the mutex");
            } else {
                go(s2, i, reload);
                add(s2, "spins: loses the compare-and-swap");
            }
            return;
        case reload:
            u.w = s.word;
            go(s2, i, decide);
            add(s2, "reads the word");
            return;
        case decide:
            if ((t.w & pending) != 0) {
                go(s2, i, gate_lock);
                add(s2, "finds the word pending");
            } else if (t.w == marked && t.in_time) {
                go(s2, i, sleep);
                add(s2, "finds the word marked");
            } else if (t.w == marked || (g_fault == fault_timeout_unmarked && !t.in_time && (t.w & held) != 0)) {
                go(s2, i, done);
                add(s2, "gives up at its deadline on a held word");
            } else {
                go(s2, i, exchange);
                add(s2, "goes to exchange");
            }
            return;
        case exchange: {
            const std::uint32_t old = s.word;
            // A locker that has slept takes the word with the mark, since others may sleep.
            s2.word = g_fault == fault_take_unmarked && (old & held) == 0 ? held : marked;
            u.w = old;
            if ((old & held) == 0) {
                if ((old & pending) != 0 && g_fault != fault_gate_skipped) {
                    u.taken = true;
                    go(s2, i, gate_lock);
                    add(s2, "takes a pending word by exchange");
                } else {
                    go(s2, i, critical);
                    add(s2, "takes the mutex by exchange");
                }
            } else if (!t.in_time) {
                go(s2, i, done);
                add(s2, "marks the held word and gives up at its deadline");
            } else {
                go(s2, i, sleep);
                add(s2, "marks the held word");
            }
            return;
        }
        case gate_lock:
            if (s.gate < 0) {
                s2.gate = i;
                go(s2, i, gate_clear);
                add(s2, "takes the gate");
            }
            return;
        case gate_clear:
            s2.word &= ~pending;
            go(s2, i, gate_unlock);
            add(s2, "clears pending");
            return;
        case gate_unlock:
            s2.gate = -1;
            u.taken = false;
            go(s2, i, t.taken ? critical : reload);
            add(s2, "gives the gate back");
            return;
        case sleep:
            if (s.word != marked && g_fault != fault_unchecked_sleep) {
                go(s2, i, reload);
                add(s2, "sleeps on a changed word: returns at once");
            } else {
                go(s2, i, asleep);
                add(s2, "sleeps");
            }
            return;
        case asleep:
            // Woken only by another thread's wake; a timed locker's deadline may pass,
            // and a cancellable one may be cancelled.
            if (r == timed_locker && t.in_time) {
                u.in_time = false;
                go(s2, i, reload);
                add(s2, "times out");
            }
            if (r == cancelled_locker) {
                state c = s;
                c.t[i].pc = leave;
                add(c, "is cancelled asleep");
            }
            return;
        case woken:
            // A cancellation may still act before the woken sleep returns: the wake
            // is spent on a thread that leaves without looking. A timed locker's
            // deadline may pass as it is woken.
            go(s2, i, reload);
            add(s2, "comes back from its sleep");
            if (r == timed_locker && t.in_time) {
                state c = s2;
                c.t[i].in_time = false;
                add(c, "comes back from its sleep at its deadline");
            }
            if (r == cancelled_locker) {
                state c = s;
                c.t[i].pc = leave;
                add(c, "is cancelled as it wakes");
            }
            return;
        case leave:
            // hand_on's compare-and-swap loop: it sets the mark on a held word, or
            // sees a free one and then wakes.
            if (g_fault == fault_no_hand_on) {
                go(s2, i, done);
            } else if ((s.word & held) != 0) {
                if (g_fault != fault_hand_on_wakes_only)
                    s2.word |= contended;
                go(s2, i, done);
            } else if (g_fault == fault_hand_on_marks_only) {
                go(s2, i, done);
            } else {
                u.after = done;
                go(s2, i, wake);
            }
            add(s2, "leaves without the mutex");
            return;
        case wake: {
            std::vector<state> woken;
            go(s2, i, t.after);
            wake_one(s2, n, woken);
            add_all(woken, "wakes one sleeper");
            return;
        }
        case critical:
            if (r == condition_waiter && !s.notified) {
                go(s2, i, cv_gate_lock);
                add(s2, "begins a condition wait");
            } else if (r == condition_notifier && !s.notified) {
                go(s2, i, notify);
                add(s2, "holds the mutex");
            } else {
                go(s2, i, release);
                add(s2, "unlocks");
            }
            return;
        case notify:
            // notify_all: a waiter that has not blocked yet when this comes is missed,
            // and stays blocked for ever, unless the guarantee holds.
            s2.notified = true;
            go(s2, i, release);
            for (int j = 0; j < n; ++j) {
                if (s.t[j].pc == cv_blocked)
                    s2.t[j].pc = cv_regate;
            }
            add(s2, "notifies the condition");
            return;
        case release:
            if (g_fault == fault_lost_wake) {
                u.w = s.word;
                go(s2, i, release_store);
                add(s2, "reads the word to release it");
            } else if (s.word == held) {
                s2.word = 0;
                go(s2, i, done);
                add(s2, "releases an unmarked word");
            } else {
                go(s2, i, release_xchg);
                add(s2, "finds the word marked");
            }
            return;
        case release_xchg:
        case release_store: {
            const std::uint32_t old = t.pc == release_store ? t.w : s.word;
            s2.word = 0;
            u.after = done;
            go(s2, i, (old & contended) != 0 ? wake : done);
            add(s2, "releases");
            return;
        }
        case cv_gate_lock:
            if (s.gate < 0) {
                s2.gate = i;
                go(s2, i, cv_release);
                add(s2, "condition wait: takes the gate");
            }
            return;
        case cv_release: {
            const std::uint32_t old = s.word;
            s2.word = g_fault == fault_no_pending ? 0 : pending;
            u.after = cv_block;
            go(s2, i, (old & contended) != 0 ? wake : cv_block);
            add(s2, "condition wait: releases");
            return;
        }
        case cv_block:
            s2.gate = -1;
            go(s2, i, cv_blocked);
            add(s2, "condition wait: blocks, giving the gate up");
            return;
        case cv_blocked:
            return;
        case cv_regate:
            if (s.gate < 0) {
                s2.gate = i;
                go(s2, i, cv_clear);
                add(s2, "condition wait: takes the gate back");
            }
            return;
        case cv_clear:
            s2.word &= ~pending;
            go(s2, i, cv_ungate);
            add(s2, "relock: clears pending");
            return;
        case cv_ungate:
            s2.gate = -1;
            go(s2, i, quiet_take);
            add(s2, "relock: gives the gate back");
            return;
        case done:
            return;
    }
}

bool finished_thread(const thread_state& t) {
    return t.pc == done;
}

// Empty when s is sound.
std::string check(const state& s, int n, bool stuck) {
    int takers = 0;
    int holders = 0;
    bool in_window = false;
    for (int i = 0; i < n; ++i) {
        const int p = s.t[i].pc;
        const bool returned = p == critical || p == notify || p == release || p == release_xchg || p == release_store ||
                              p == cv_gate_lock || p == cv_release;
        holders += returned;
        takers += returned || s.t[i].taken;
        in_window |= p == cv_block || (p == wake && s.t[i].after == cv_block);
    }
    if (takers > 1)
        return "two threads hold the mutex";
    if (holders > 0 && in_window)
        return "the mutex is held while a condition waiter is between its release and its block";
    if ((s.word & contended) != 0 && (s.word & held) == 0)
        return "the word is marked contended but not held";
    if (stuck) {
        for (int i = 0; i < n; ++i) {
            if (!finished_thread(s.t[i]))
                return std::string("no thread can move, and thread ") + std::to_string(i) + " is stuck at " +
                       pc_name(s.t[i].pc);
        }
        if (s.word != 0)
            return "every thread has finished, and the word is not 0";
        if (s.gate >= 0)
            return "every thread has finished, and the gate is held";
    }
    return std::string();
}

struct node {
    state s;
    int parent;
    std::string what;
};

void print_state(const state& s, int n) {
    std::printf("    word: %s%s%s; gate: %s; notified: %s\n", (s.word & held) ? "held " : "free ",
                (s.word & pending) ? "pending " : "", (s.word & contended) ? "contended" : "",
                s.gate < 0 ? "free" : std::to_string(s.gate).c_str(), s.notified ? "yes" : "no");
    for (int i = 0; i < n; ++i)
        std::printf("    thread %d at %s\n", i, pc_name(s.t[i].pc));
}

// Breadth first, so the first violation found comes by a shortest interleaving.
bool search(const script& sc, long& states) {
    const int n = static_cast<int>(sc.roles.size());
    state init;
    std::memset(&init, 0, sizeof init);
    init.gate = -1;
    for (int i = 0; i < n; ++i)
        init.t[i].pc = start;
    std::vector<node> nodes{node{init, -1, "start"}};
    std::map<std::string, int> seen{{key(init, n), 0}};
    for (std::size_t at = 0; at < nodes.size(); ++at) {
        const state s = nodes[at].s;
        std::vector<move> moves;
        for (int i = 0; i < n; ++i) {
            std::size_t before = moves.size();
            moves_of(s, n, sc.roles, i, moves);
            for (std::size_t m = before; m < moves.size(); ++m)
                moves[m].what = "thread " + std::to_string(i) + " " + moves[m].what;
        }
        std::string bad = check(s, n, moves.empty());
        if (!bad.empty()) {
            std::printf("%s: %s\n", sc.name, bad.c_str());
            std::vector<int> path;
            for (int k = static_cast<int>(at); k >= 0; k = nodes[static_cast<std::size_t>(k)].parent)
                path.push_back(k);
            for (auto k = path.rbegin(); k != path.rend(); ++k) {
                std::printf("  %s\n", nodes[static_cast<std::size_t>(*k)].what.c_str());
                print_state(nodes[static_cast<std::size_t>(*k)].s, n);
            }
            states += static_cast<long>(nodes.size());
            return false;
        }
        for (const move& m : moves) {
            auto inserted = seen.emplace(key(m.next, n), static_cast<int>(nodes.size()));
            if (inserted.second)
                nodes.push_back(node{m.next, static_cast<int>(at), m.what});
        }
    }
    states += static_cast<long>(nodes.size());
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const char* planted = nullptr;
    for (int a = 1; a < argc; ++a) {
        if (std::strncmp(argv[a], "--plant=", 8) == 0) {
            planted = argv[a] + 8;
        } else if (std::strcmp(argv[a], "--plant") == 0 && a + 1 < argc) {
            planted = argv[++a];
        } else {
            std::fprintf(stderr, "usage: vorel_timed_mutex_model [--plant=FAULT]\n");
            return 2;
        }
    }
    if (planted != nullptr) {
        const struct {
            const char* name;
            fault f;
        } faults[] = {{"no-pending", fault_no_pending},
                      {"no-hand-on", fault_no_hand_on},
                      {"lost-wake", fault_lost_wake},
                      {"unchecked-sleep", fault_unchecked_sleep},
                      {"take-unmarked", fault_take_unmarked},
                      {"gate-skipped", fault_gate_skipped},
                      {"timeout-unmarked", fault_timeout_unmarked},
                      {"hand-on-marks-only", fault_hand_on_marks_only},
                      {"hand-on-wakes-only", fault_hand_on_wakes_only}};
        for (const auto& f : faults) {
            if (std::strcmp(planted, f.name) == 0)
                g_fault = f.f;
        }
        if (g_fault == no_fault) {
            std::fprintf(stderr, "unknown fault %s\n", planted);
            return 2;
        }
    }
    const script scripts[] = {
        {"two blocking lockers", {blocking_locker, blocking_locker}},
        {"three blocking lockers", {blocking_locker, blocking_locker, blocking_locker}},
        {"a timed locker and two blocking ones", {timed_locker, blocking_locker, blocking_locker}},
        {"a timed locker and three blocking ones", {timed_locker, blocking_locker, blocking_locker, blocking_locker}},
        {"a cancelled locker and two blocking ones", {cancelled_locker, blocking_locker, blocking_locker}},
        {"a timed and a cancelled locker beside a blocking one", {timed_locker, cancelled_locker, blocking_locker}},
        {"a condition waiter and its notifier", {condition_waiter, condition_notifier}},
        {"a condition waiter, its notifier and a locker", {condition_waiter, condition_notifier, blocking_locker}},
        {"a condition waiter, its notifier and a timed locker", {condition_waiter, condition_notifier, timed_locker}},
        {"two condition waiters and their notifier", {condition_waiter, condition_waiter, condition_notifier}},
        {"a condition waiter, its notifier, a cancelled and a blocking locker",
         {condition_waiter, condition_notifier, cancelled_locker, blocking_locker}},
    };
    long states = 0;
    bool sound = true;
    for (const script& sc : scripts) {
        if (!search(sc, states)) {
            sound = false;
            break;
        }
    }
    if (planted != nullptr) {
        std::printf(sound ? "planted fault %s NOT caught in %ld states\n" : "planted fault %s caught\n", planted,
                    states);
        return sound ? 1 : 0;
    }
    std::printf(sound ? "every check holds in %ld states\n" : "VIOLATION after %ld states\n", states);
    return sound ? 0 : 1;
}
