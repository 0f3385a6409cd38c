// Uses every template of the public headers, for every mutex kind it serves, so
// that the warning check also sees what a template body does once instantiated.
// Compiled only (-fsyntax-only); nothing here runs.
#include <vorel/function/function_template.hpp>
#include <vorel/thread/barrier.hpp>
#include <vorel/thread/condition.hpp>
#include <vorel/thread/exceptions.hpp>
#include <vorel/thread/mutex.hpp>
#include <vorel/thread/once.hpp>
#include <vorel/thread/read_write_mutex.hpp>
#include <vorel/thread/recursive_mutex.hpp>
#include <vorel/thread/thread.hpp>
#include <vorel/thread/tss.hpp>
#include <vorel/thread/version.hpp>
#include <vorel/thread/xtime.hpp>
#include <vorel/throw_exception.hpp>

#include <chrono>
#include <cstdint>

namespace {

// Each helper takes a mutex type as its template parameter and drives the lock classes nested in
// it, so a further call from use_everything instantiates the same body for a further kind. A
// helper is called just with the kinds that have the nested locks it names: all six plain and
// recursive mutexes have scoped_lock, four also scoped_try_lock, two scoped_timed_lock. The
// read-write helpers narrow in the same way, from three classes to two to one.
template <typename M>
bool use_scoped_lock(M& m, vorel::condition& c) {
    typename M::scoped_lock l(m);
    c.wait(l);
    c.notify_one();
    l.unlock();
    l.lock();
    return l.locked() && l;
}

template <typename M>
bool use_scoped_try_lock(M& m, vorel::condition& c, const vorel::xtime& xt) {
    typename M::scoped_try_lock l(m);
    if (!l)
        l.lock();
    l.unlock();
    // The && keeps the wait behind a successful try_lock, so the condition is handed a lock that
    // is held.
    return l.try_lock() && c.timed_wait(l, xt);
}

template <typename M>
bool use_scoped_timed_lock(M& m, vorel::condition& c, const vorel::xtime& xt) {
    typename M::scoped_timed_lock l(m, xt);
    if (!l)
        return l.timed_lock(xt) && c.timed_wait(l, xt);
    l.unlock();
    return l.try_lock();
}

template <typename RW>
bool use_read_write_locks(RW& m) {
    typename RW::scoped_read_write_lock rw(m, vorel::read_write_lock_state::read_locked);
    rw.promote();
    rw.demote();
    rw.unlock();
    rw.write_lock();
    const bool held = rw.locked() && rw.write_locked() && !rw.read_locked() && rw;
    rw.unlock();
    { typename RW::scoped_read_lock r(m); }
    // The read lock above ends with its own block: still held here, it would make this blocking
    // write lock wait for its own thread.
    typename RW::scoped_write_lock w(m);
    return held && w.locked() && w;
}

template <typename RW>
bool use_try_read_write_locks(RW& m) {
    typename RW::scoped_try_read_write_lock rw(m, vorel::read_write_lock_state::unlocked);
    const bool taken = rw.try_read_lock() && rw.try_promote() && rw.try_demote();
    rw.unlock();
    typename RW::scoped_try_read_lock r(m, false);
    typename RW::scoped_try_write_lock w(m, false);
    // rw holds the mutex for writing while r and w, built unlocked, try for it from outside, so
    // both tries should fail.
    return taken && rw.try_write_lock() && !r.try_lock() && !w.try_lock();
}

template <typename RW>
bool use_timed_read_write_locks(RW& m, const vorel::xtime& xt) {
    typename RW::scoped_timed_read_write_lock rw(m, vorel::read_write_lock_state::unlocked);
    // xt is a point in time, so the three steps share one deadline instead of each getting a wait
    // of its own.
    const bool taken = rw.timed_read_lock(xt) && rw.timed_promote(xt) && rw.timed_demote(xt);
    rw.unlock();
    typename RW::scoped_timed_read_lock r(m, false);
    typename RW::scoped_timed_write_lock w(m, false);
    return taken && rw.timed_write_lock(xt) && !r.timed_lock(xt) && !w.timed_lock(xt);
}

struct handler {
    void operator()(void*) const {}
};

void body() {}

}  // namespace

bool use_everything() {
    const vorel::xtime xt = vorel::xtime_from_now(std::chrono::milliseconds(5));
    const vorel::xtime until = vorel::to_xtime(std::chrono::system_clock::now() + std::chrono::seconds(1));
    const vorel::xtime from_float = vorel::xtime_from_now(std::chrono::duration<double>(0.5));
    // A narrow count in a unit that no decimal fraction matches: -2 ticks of a third of a second
    // lie about 0.67 s in the past, so from_float, 0.5 s ahead, compares greater.
    const vorel::xtime from_ticks = vorel::xtime_from_now(std::chrono::duration<std::int8_t, std::ratio<1, 3>>(-2));
    bool ok = vorel::xtime_cmp(xt, until) < 0 && vorel::xtime_cmp(from_float, from_ticks) > 0;

    vorel::condition c;
    vorel::mutex m;
    vorel::try_mutex tm;
    vorel::timed_mutex tdm;
    vorel::recursive_mutex rm;
    vorel::recursive_try_mutex rtm;
    vorel::recursive_timed_mutex rtdm;
    ok = ok && use_scoped_lock(m, c) && use_scoped_lock(tm, c) && use_scoped_lock(tdm, c) && use_scoped_lock(rm, c) &&
         use_scoped_lock(rtm, c) && use_scoped_lock(rtdm, c);
    ok = ok && use_scoped_try_lock(tm, c, xt) && use_scoped_try_lock(tdm, c, xt) && use_scoped_try_lock(rtm, c, xt) &&
         use_scoped_try_lock(rtdm, c, xt);
    ok = ok && use_scoped_timed_lock(tdm, c, xt) && use_scoped_timed_lock(rtdm, c, xt);
    {
        vorel::timed_mutex::scoped_timed_lock l(tdm, xt);
        // The second deadline is the largest count of hours, which would overflow if simply
        // multiplied out to nanoseconds.
        ok = ok && c.timed_wait(l, std::chrono::steady_clock::now()) &&
             c.timed_wait(l, std::chrono::time_point<std::chrono::steady_clock, std::chrono::hours>::max()) &&
             c.timed_wait(l, std::chrono::milliseconds(5)) && c.timed_wait(l, std::chrono::duration<float>(0.5f));
    }

    const auto policy = vorel::read_write_scheduling_policy::alternating_single_read;
    vorel::read_write_mutex rw(policy);
    vorel::try_read_write_mutex trw(policy);
    vorel::timed_read_write_mutex tdrw(policy);
    ok = ok && use_read_write_locks(rw) && use_read_write_locks(trw) && use_read_write_locks(tdrw);
    ok = ok && use_try_read_write_locks(trw) && use_try_read_write_locks(tdrw);
    ok = ok && use_timed_read_write_locks(tdrw, xt);

    vorel::function0<void> f0 = &body;
    vorel::function0<int> lambda = [] { return VOREL_VERSION; };
    vorel::function1<void, void*> f1 = handler();
    const vorel::function0<void>& same = f0;
    // same is f0 under a const name, so this assigns f0 to itself and the next line swaps it with
    // itself; f0 has to stay callable, as the thread below runs it.
    f0 = same;
    f0.swap(f0);
    f1 = nullptr;
    ok = ok && f0 && !f1.empty() && lambda() > 0;

    vorel::thread t(f0);
    vorel::thread_group group;
    group.create_thread(&body);
    group.join_all();
    t.join();
    vorel::thread::sleep(xt);
    vorel::thread::sleep(std::chrono::steady_clock::now() + std::chrono::milliseconds(1));
    vorel::thread::sleep(std::chrono::duration<unsigned, std::milli>(1));
    vorel::thread::yield();

    // Static, because the flag records that body has run: a fresh flag on each call would run it
    // again.
    static vorel::once_flag once = VOREL_ONCE_INIT;
    vorel::call_once(&body, once);
    vorel::detail::tss slot(&f1);
    slot.set(slot.get());
    // With a count of one, the calling thread completes the barrier alone and does not block.
    vorel::barrier b(1);
    if (!b.wait())
        vorel::throw_exception(vorel::lock_error());
    return ok;
}
