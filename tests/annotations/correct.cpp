// Correct uses of every annotated lock: this file compiles without a warning under
// clang's -Wthread-safety and under g++, where the annotations vanish.
#include <vorel/thread/annotations.hpp>
#include <vorel/thread/condition.hpp>
#include <vorel/thread/mutex.hpp>
#include <vorel/thread/read_write_mutex.hpp>
#include <vorel/thread/recursive_mutex.hpp>

#include <chrono>

namespace {

// One counter guarded by each mutex kind, taken through every scoped lock it offers.
template <typename Mutex>
struct guarded_counter {
    Mutex mutex;
    int value VOREL_GUARDED_BY(mutex) = 0;
    int* shared VOREL_PT_GUARDED_BY(mutex) = nullptr;

    // Takes no lock itself. REQUIRES lets the body touch value and moves the check to each caller,
    // which must already hold the mutex.
    void add_locked(int n) VOREL_REQUIRES(mutex) { value += n; }

    // Must be entered without the mutex, which it takes itself. Each call adds n twice, so add(1)
    // on a new counter leaves 2.
    void add(int n) VOREL_EXCLUDES(mutex) {
        typename Mutex::scoped_lock lock(mutex);
        add_locked(n);
        // Released and taken again by hand, so the analysis has to follow the lock's state and not
        // just its scope.
        lock.unlock();
        lock.lock();
        value += n;
    }
};

template <typename TryMutex>
int try_add(guarded_counter<TryMutex>& c) {
    typename TryMutex::scoped_try_lock lock(c.mutex, false);
    lock.unlock();
    if (!lock.try_lock())
        return -1;
    return ++c.value;
}

// Takes the mutex by an xtime deadline, a steady_clock deadline and a duration in turn. Each
// success adds one, so a full pass raises value by 3; a timeout returns -1 and keeps what was
// already added.
template <typename TimedMutex>
int timed_add(guarded_counter<TimedMutex>& c) {
    typename TimedMutex::scoped_timed_lock lock(c.mutex, true);
    lock.unlock();
    if (!lock.timed_lock(vorel::xtime_from_now(std::chrono::milliseconds(1))))
        return -1;
    c.add_locked(1);
    lock.unlock();
    if (!lock.timed_lock(std::chrono::steady_clock::now() + std::chrono::milliseconds(1)))
        return -1;
    c.add_locked(1);
    lock.unlock();
    if (!lock.timed_lock(std::chrono::milliseconds(1)))
        return -1;
    c.add_locked(1);
    return c.value;
}

// The constructors that wait on the steady clock hold the mutex as the xtime one does.
template <typename TimedMutex>
int steady_add(guarded_counter<TimedMutex>& c) {
    {
        typename TimedMutex::scoped_timed_lock lock(c.mutex, std::chrono::milliseconds(1));
        if (!lock.locked())
            return -1;
        c.add_locked(1);
    }
    // The block above has ended, so its lock has already let go of the mutex that this one asks
    // for with a deadline that is due at once.
    typename TimedMutex::scoped_timed_lock lock(c.mutex, std::chrono::steady_clock::now());
    if (!lock.locked())
        return -1;
    return ++c.value;
}

struct waiting_flag {
    vorel::mutex mutex;
    vorel::condition changed;
    bool ready VOREL_GUARDED_BY(mutex) = false;

    void wait_ready() {
        vorel::mutex::scoped_lock lock(mutex);
        // wait gives the mutex up while it sleeps and holds it again on return, so ready is read
        // under its guard. The loop is needed because a wake-up need not mean that ready is set.
        while (!ready)
            changed.wait(lock);
    }
    // Passes on the result of a single timed wait. It waits with its own local mutex, not the one
    // guarding ready, so it must not read ready here.
    bool wait_ready_until(const vorel::xtime& xt) {
        vorel::timed_mutex m;
        vorel::timed_mutex::scoped_timed_lock lock(m, true);
        return changed.timed_wait(lock, xt);
    }
};

template <typename ReadWriteMutex>
struct guarded_table {
    ReadWriteMutex mutex{vorel::read_write_scheduling_policy::writer_priority};
    int entry VOREL_GUARDED_BY(mutex) = 0;

    int read() const VOREL_REQUIRES_SHARED(mutex) { return entry; }

    int read_then_write() {
        {
            // The write lock ends with this block; asking for the read lock while still writing
            // would make the thread wait for itself.
            typename ReadWriteMutex::scoped_write_lock lock(mutex);
            entry = 1;
        }
        typename ReadWriteMutex::scoped_read_lock lock(mutex);
        return read();
    }

    // The combined lock follows promotion and demotion: written only after promote().
    int promote_and_demote() {
        typename ReadWriteMutex::scoped_read_write_lock lock(mutex, vorel::read_write_lock_state::read_locked);
        // If entry is 1 here, 2 is written after the promotion, read back into seen after the
        // demotion, stored again under the new write lock and returned.
        int seen = entry;
        lock.promote();
        entry = seen + 1;
        lock.demote();
        seen = entry;
        lock.unlock();
        lock.write_lock();
        entry = seen;
        return seen;
    }
};

template <typename TimedReadWriteMutex>
int timed_table(guarded_table<TimedReadWriteMutex>& t) {
    // One absolute deadline for both the timed_lock and the timed_demote below: the millisecond is
    // shared, not granted to each.
    vorel::xtime xt = vorel::xtime_from_now(std::chrono::milliseconds(1));
    {
        typename TimedReadWriteMutex::scoped_timed_write_lock lock(t.mutex, false);
        lock.unlock();
        if (lock.timed_lock(xt))
            t.entry = 2;
        else
            return -1;
    }
    {
        typename TimedReadWriteMutex::scoped_try_read_lock lock(t.mutex, false);
        lock.unlock();
        if (!lock.try_lock())
            return -1;
        if (t.entry != 2)
            return -1;
    }
    typename TimedReadWriteMutex::scoped_timed_read_write_lock lock(t.mutex, vorel::read_write_lock_state::read_locked);
    if (lock.try_promote()) {
        t.entry = 3;
        if (!lock.timed_demote(xt))
            return -1;
        return t.entry;
    }
    return -1;
}

// The same moves with deadlines on the steady clock.
template <typename TimedReadWriteMutex>
int steady_table(guarded_table<TimedReadWriteMutex>& t) {
    const auto soon = std::chrono::steady_clock::now() + std::chrono::milliseconds(1);
    {
        typename TimedReadWriteMutex::scoped_timed_write_lock lock(t.mutex, true);
        lock.unlock();
        if (!lock.timed_lock(soon))
            return -1;
        t.entry = 4;
    }
    {
        typename TimedReadWriteMutex::scoped_timed_read_lock lock(t.mutex, true);
        lock.unlock();
        // The || stops at a failed lock, so read() is called only with the shared hold it
        // requires.
        if (!lock.timed_lock(std::chrono::milliseconds(1)) || t.read() != 4)
            return -1;
    }
    typename TimedReadWriteMutex::scoped_timed_read_write_lock lock(t.mutex, vorel::read_write_lock_state::read_locked);
    lock.unlock();
    if (!lock.timed_read_lock(soon))
        return -1;
    // Undisturbed, seen is 4 here; 5 is written after the promotion, then read back, stored again
    // and returned.
    int seen = t.read();
    if (!lock.timed_promote(std::chrono::milliseconds(1)))
        return -1;
    t.entry = seen + 1;
    if (!lock.timed_demote(soon))
        return -1;
    seen = t.read();
    lock.unlock();
    if (!lock.timed_write_lock(std::chrono::milliseconds(1)))
        return -1;
    t.entry = seen;
    return seen;
}

// Two mutexes always taken in one order.
struct ordered_pair {
    vorel::mutex first VOREL_ACQUIRED_BEFORE(second);
    vorel::mutex second;
    int both VOREL_GUARDED_BY(first) VOREL_GUARDED_BY(second) = 0;

    void touch() {
        vorel::mutex::scoped_lock a(first);
        vorel::mutex::scoped_lock b(second);
        ++both;
    }
};

}  // namespace

int main() {
    guarded_counter<vorel::mutex> m;
    guarded_counter<vorel::try_mutex> tm;
    guarded_counter<vorel::timed_mutex> tdm;
    guarded_counter<vorel::recursive_mutex> rm;
    guarded_counter<vorel::recursive_try_mutex> rtm;
    guarded_counter<vorel::recursive_timed_mutex> rtdm;
    m.add(1);
    tm.add(1);
    tdm.add(1);
    rm.add(1);
    rtm.add(1);
    rtdm.add(1);
    // The operands may be evaluated in any order, and tdm and rtdm each appear in two calls, so
    // single results can vary; only the total is tested at the end.
    int sum = try_add(tm) + try_add(tdm) + try_add(rtm) + try_add(rtdm) + timed_add(tdm) + timed_add(rtdm);
    sum += steady_add(tdm) + steady_add(rtdm);

    guarded_table<vorel::read_write_mutex> rw;
    guarded_table<vorel::timed_read_write_mutex> trw;
    sum += rw.read_then_write() + rw.promote_and_demote() + timed_table(trw) + steady_table(trw);

    ordered_pair pair;
    pair.touch();
    waiting_flag flag;
    // Nothing notifies this condition, so the call normally ends at its deadline and adds 0.
    sum += flag.wait_ready_until(vorel::xtime_from_now(std::chrono::milliseconds(1))) ? 1 : 0;
    return sum > 0 ? 0 : 1;
}
