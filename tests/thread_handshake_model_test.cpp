// An exhaustive model of the start-up handshake of thread's starting constructor:
// every interleaving of the creator and the new thread, with spurious wake-ups,
// and a yielding phase whose hint may be seen at any point. It checks that the
// creator returns only after the report, destroys the record only once the new
// thread is done with it, and never sleeps for ever.
//
// Creator: yield while the hint is unset (any number of times), lock, and while
// not started wait on the condition; unlock; destroy the record.
// New thread: copy the body, lock, set started and the hint, notify, unlock.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

enum creator_pc { c_yield, c_lock, c_check, c_waiting, c_relock, c_unlock, c_destroy, c_done };
enum new_pc { n_copy, n_lock, n_report, n_notify, n_unlock, n_done };
enum owner { nobody, creator, new_thread };

struct state {
    int c = c_yield;
    int n = n_copy;
    int mutex = nobody;
    bool started = false;
    bool hint = false;
    bool signalled = false;  // a notify reached the waiting creator
    bool destroyed = false;

    bool operator<(const state& o) const {
        return std::tie(c, n, mutex, started, hint, signalled, destroyed) <
               std::tie(o.c, o.n, o.mutex, o.started, o.hint, o.signalled, o.destroyed);
    }
};

// Variations of the steps, so that the model shows what it catches.
struct protocol {
    bool notify_after_unlock;  // the new thread notifies once the mutex is released
    bool trust_hint;           // the creator returns on the hint, without the mutex
    bool wait_first;           // the creator waits once before testing started
};

// The successors of s: each thread's next step, where it can take one.
std::vector<state> successors(const state& s, const protocol& p) {
    std::vector<state> next;
    auto step = [&next](state t) { next.push_back(t); };

    switch (s.c) {
        case c_yield: {
            // Yielding only delays: the phase ends at any point, by the hint or by
            // its count, so one step stands for every number of yields.
            state t = s;
            t.c = p.trust_hint && s.hint ? c_destroy : c_lock;
            step(t);
            break;
        }
        case c_lock:
        case c_relock:
            if (s.mutex == nobody) {
                state t = s;
                t.mutex = creator;
                t.c = p.wait_first && s.c == c_lock ? c_waiting : c_check;
                if (t.c == c_waiting) {
                    t.mutex = nobody;
                    t.signalled = false;
                }
                step(t);
            }
            break;
        case c_check: {
            state t = s;
            if (s.started) {
                t.c = c_unlock;
            } else {
                t.c = c_waiting;  // releases the mutex and sleeps, in one step
                t.mutex = nobody;
                t.signalled = false;
            }
            step(t);
            break;
        }
        case c_waiting:
            if (s.signalled) {
                state t = s;
                t.c = c_relock;
                step(t);
            }
            {
                state t = s;  // a spurious wake-up
                t.c = c_relock;
                step(t);
            }
            break;
        case c_unlock: {
            state t = s;
            t.mutex = nobody;
            t.c = c_destroy;
            step(t);
            break;
        }
        case c_destroy: {
            state t = s;
            t.destroyed = true;
            t.c = c_done;
            step(t);
            break;
        }
        default:
            break;
    }

    switch (s.n) {
        case n_copy: {
            state t = s;
            t.n = n_lock;
            step(t);
            break;
        }
        case n_lock:
            if (s.mutex == nobody) {
                state t = s;
                t.mutex = new_thread;
                t.n = n_report;
                step(t);
            }
            break;
        case n_report: {
            state t = s;
            t.started = true;
            t.hint = true;
            t.n = p.notify_after_unlock ? n_unlock : n_notify;
            step(t);
            break;
        }
        case n_notify: {
            state t = s;
            if (s.c == c_waiting)
                t.signalled = true;
            t.n = p.notify_after_unlock ? n_done : n_unlock;
            step(t);
            break;
        }
        case n_unlock: {
            state t = s;
            t.mutex = nobody;
            t.n = p.notify_after_unlock ? n_notify : n_done;
            step(t);
            break;
        }
        default:
            break;
    }
    return next;
}

struct verdict {
    std::string fault;  // empty when every reachable state is sound
    std::size_t states = 0;
};

verdict explore(const protocol& p) {
    std::set<state> seen;
    std::vector<state> todo{state()};
    verdict v;
    while (!todo.empty()) {
        state s = todo.back();
        todo.pop_back();
        if (!seen.insert(s).second)
            continue;
        // The new thread touches the record at every step before n_done.
        if (s.destroyed && s.n != n_done)
            return {"the record is destroyed while the new thread still uses it", seen.size()};
        if (s.c >= c_unlock && !s.started)
            return {"the creator returns before the new thread reported", seen.size()};
        // A spurious wake-up may come, but relying on one is no progress.
        if (s.c == c_waiting && s.n == n_done && !s.signalled)
            return {"the creator sleeps with nobody left to wake it", seen.size()};
        std::vector<state> next = successors(s, p);
        if (next.empty() && !(s.c == c_done && s.n == n_done))
            return {"a thread waits for ever", seen.size()};
        for (const state& t : next)
            todo.push_back(t);
    }
    v.states = seen.size();
    return v;
}

TEST(ThreadHandshakeModel, EveryInterleavingIsSound) {
    verdict v = explore({false, false, false});
    EXPECT_EQ(v.fault, "");
    EXPECT_GT(v.states, 20u) << "the model explored too little to mean anything";
}

// The same model finds the faults of the variants one might be tempted to write.
TEST(ThreadHandshakeModel, FindsTheFaultsOfUnsoundVariants) {
    struct row {
        const char* name;
        protocol p;
        const char* fault;
    };
    const row rows[] = {
        {"notify after unlocking", {true, false, false}, "the record is destroyed while the new thread still uses it"},
        {"return on the hint alone",
         {false, true, false},
         "the record is destroyed while the new thread still uses it"},
        {"wait before testing the flag", {false, false, true}, "the creator sleeps with nobody left to wake it"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(explore(r.p).fault, r.fault);
    }
}

}  // namespace
