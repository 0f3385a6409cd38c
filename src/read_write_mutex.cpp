// Read-write mutexes: a monitor of one internal mutex m_prot over the lock state
// m_state and the waiting and wake-up counters, with three conditions.
//
// Design note: how no chosen thread is stranded.
// A scheduling step records whom it woke as wake-up slots (m_num_waking_*), and
// while a slot of a kind is outstanding no further thread of that kind is notified.
// A slot is only sound while some thread is sure to use it up, so:
//
// 1. A slot belongs to its kind, not to one thread: a notify-one cannot name its
//    thread, and a wait may also return unnotified or at its deadline. Every return
//    from a wait uses up one slot of its kind, if one is outstanding, after the
//    thread has re-tested its wait condition: a chosen thread still counts its own
//    slot when it decides whether it may go on. So a slot is given back exactly once.
// 2. A thread that returns and must wait again (it was overtaken between the
//    notification and its return) has just given a slot back without using it. It
//    runs the scheduling step again before it waits, so the mutex reconsiders whom
//    to wake exactly as after a release. This holds for readers, writers and the
//    promotion, blocking and timed alike. The step must never hand a slot to the
//    thread running it, which is not blocked and would miss the notification: a
//    reader runs it no longer counted as waiting. A writer, or the promotion, still
//    counts as a waiting writer, so that the step keeps the policy's meaning (it
//    would otherwise see readers waiting alone and wake them all); that is safe
//    because a writer that must wait finds the lock held or readers on their way,
//    and then the step notifies nobody on its condition.
// 3. The max-waking count is only ever set to at most the number of threads of its
//    kind that are still to return from a wait, and every such return lowers it by
//    one while it is above 0. So it is 0, and the waking count with it, whenever
//    nobody waits, whatever timed out or returned unnotified in between.
//
// Every scheduling step therefore ends with some thread notified, the lock held by
// a thread that will release it, a chosen thread still to return, or nobody waiting
// (its exit check), and each of those leads to another scheduling step.
#include <vorel/thread/read_write_mutex.hpp>

#include <vorel/thread/detail/assert.hpp>

namespace vorel {
namespace detail {
namespace thread {

namespace {

// Raises a count for the life of the guard.
class adjust_count : private noncopyable {
public:
    adjust_count(int& count, bool adjust) : count_(count), adjust_(adjust) {
        if (adjust_)
            ++count_;
    }
    ~adjust_count() { adjust_now(); }

    void adjust_now() {
        if (adjust_) {
            VOREL_ASSERT(count_ > 0);
            if (count_ > 0)
                --count_;
        } else {
            VOREL_ASSERT(count_ >= 0);
        }
        adjust_ = false;
    }

private:
    int& count_;   // the counter raised
    bool adjust_;  // the undo step is still due
};

// Gives back one wake-up slot, from a waking count and its max-waking companion,
// when armed.
class adjust_dual_count : private noncopyable {
public:
    adjust_dual_count(int& count, int& max_count, bool adjust) : count_(count), max_count_(max_count), adjust_(adjust) {
        VOREL_ASSERT(&max_count_ != &count_);
        VOREL_ASSERT(max_count_ >= count_);
        if (adjust_) {
            ++count_;
            ++max_count_;
        }
    }
    ~adjust_dual_count() { adjust_now(); }

    void set_adjust(bool adjust) { adjust_ = adjust; }

    void adjust_now() {
        VOREL_ASSERT(max_count_ >= count_);
        if (adjust_) {
            VOREL_ASSERT(max_count_ > 0);
            if (count_ > 0)
                --count_;
            if (max_count_ > 0)
                --max_count_;
        } else {
            VOREL_ASSERT(max_count_ >= 0);
        }
        adjust_ = false;
    }

private:
    int& count_;      // the waking count
    int& max_count_;  // its max-waking companion
    bool adjust_;     // the undo step is still due
};

// Sets a flag for the life of the guard.
class adjust_state : private noncopyable {
public:
    adjust_state(bool& state, bool adjust) : state_(state), adjust_(adjust) {
        if (adjust_)
            state_ = true;
    }
    ~adjust_state() { adjust_now(); }

    void adjust_now() {
        if (adjust_) {
            VOREL_ASSERT(state_);
            state_ = false;
        } else {
            VOREL_ASSERT(!state_);
        }
        adjust_ = false;
    }

private:
    bool& state_;  // the flag set
    bool adjust_;  // the undo step is still due
};

// One wait on c; false when xt (if given) passed first. l is held again on return.
template <typename Lock>
bool wait_on(condition& c, Lock& l, const xtime* xt) {
    if (xt)
        return c.timed_wait(l, *xt);
    c.wait(l);
    return true;
}

// Gives one thread of a kind its wake-up slot and wakes one waiter of that kind.
inline void choose_one(int& waking, int& max_waking, condition& c) {
    waking = 1;
    max_waking = 1;
    c.notify_one();
}

}  // namespace

inline bool valid_lock_state(int state) {
    return state >= 0 || state == -1;
}
inline bool valid_read_write_locked(int state) {
    return state != 0;
}
inline bool valid_read_locked(int state) {
    return state > 0;
}
inline bool valid_read_lockable(int state) {
    return state >= 0;
}
inline bool valid_write_locked(int state) {
    return state == -1;
}
inline bool valid_write_lockable(int state) {
    return state == 0;
}
inline bool valid_promotable(int state) {
    return state == 1;
}
inline bool valid_unlocked(int state) {
    return state == 0;
}

template <typename Mutex>
read_write_mutex_impl<Mutex>::read_write_mutex_impl(policy_type sp)
    : m_sp(sp),
      m_state(0),
      m_num_waiting_writers(0),
      m_num_waiting_readers(0),
      m_state_waiting_promotion(false),
      m_num_waking_writers(0),
      m_num_waking_readers(0),
      m_num_max_waking_writers(0),
      m_num_max_waking_readers(0),
      m_readers_next(true) {}

template <typename Mutex>
read_write_mutex_impl<Mutex>::~read_write_mutex_impl() {
    VOREL_ASSERT(valid_unlocked(m_state));
    VOREL_ASSERT(m_num_waiting_writers == 0);
    VOREL_ASSERT(m_num_waiting_readers == 0);
    VOREL_ASSERT(!m_state_waiting_promotion);
    VOREL_ASSERT(m_num_waking_writers == 0);
    VOREL_ASSERT(m_num_max_waking_writers == 0);
    VOREL_ASSERT(m_num_waking_readers == 0);
    VOREL_ASSERT(m_num_max_waking_readers == 0);
}

template <typename Mutex>
bool read_write_mutex_impl<Mutex>::waker_exists() {
    return valid_read_write_locked(m_state) || m_num_waking_writers + m_num_waking_readers > 0;
}

// The read lock's wait condition, by policy.
template <typename Mutex>
bool read_write_mutex_impl<Mutex>::read_must_wait() {
    if (m_sp == read_write_scheduling_policy::reader_priority)
        return m_state == -1;
    if (m_sp == read_write_scheduling_policy::writer_priority)
        return m_state == -1 || m_num_waking_writers > 0 || (m_num_waiting_writers > 0 && waker_exists());
    VOREL_ASSERT(m_sp == read_write_scheduling_policy::alternating_single_read ||
                 m_sp == read_write_scheduling_policy::alternating_many_reads);
    return m_state == -1 || (m_num_waiting_writers > 0 && m_num_waking_readers == 0 && waker_exists());
}

// The write lock's wait condition, by policy.
template <typename Mutex>
bool read_write_mutex_impl<Mutex>::write_must_wait() {
    if (m_sp == read_write_scheduling_policy::reader_priority)
        return m_state != 0 || m_num_waking_readers > 0 || (m_num_waiting_readers > 0 && waker_exists());
    if (m_sp == read_write_scheduling_policy::writer_priority)
        return m_state != 0;
    VOREL_ASSERT(m_sp == read_write_scheduling_policy::alternating_single_read ||
                 m_sp == read_write_scheduling_policy::alternating_many_reads);
    return m_state != 0 || (m_num_waking_readers > 0 && waker_exists());
}

template <typename Mutex>
bool read_write_mutex_impl<Mutex>::must_wait(wait_kind kind) {
    if (kind == wait_kind_reader)
        return read_must_wait();
    if (kind == wait_kind_writer)
        return write_must_wait();
    return m_state > 1;
}

// The wait loop of every acquisition: waits while the kind's condition holds and
// returns true once it does not. With xt every wait gives up at xt and the result
// is false when one did; the caller then runs the scheduling step. See the design
// note above for how the slots are accounted.
template <typename Mutex>
template <typename Lock>
bool read_write_mutex_impl<Mutex>::do_wait_impl(Lock& l, wait_kind kind, const xtime* xt) {
    const bool reader = kind == wait_kind_reader;
    int& waiting = reader ? m_num_waiting_readers : m_num_waiting_writers;
    int& waking = reader ? m_num_waking_readers : m_num_waking_writers;
    int& max_waking = reader ? m_num_max_waking_readers : m_num_max_waking_writers;
    condition& queue = reader ? m_waiting_readers
                              : (kind == wait_kind_writer ? m_waiting_writers : m_waiting_promotion);
    for (;;) {
        if (!must_wait(kind))
            return true;
        VOREL_ASSERT(waker_exists());
        bool in_time;
        bool again;
        {
            adjust_dual_count adjust_waking(waking, max_waking, false);
            {
                adjust_count adjust_waiting(waiting, true);
                if (kind == wait_kind_promotion) {
                    adjust_state adjust_waiting_promotion(m_state_waiting_promotion, true);
                    in_time = wait_on(queue, l, xt);
                } else {
                    in_time = wait_on(queue, l, xt);
                }
            }
            // Whether this thread was notified, returned unnotified or timed out, it
            // uses up one outstanding slot of its kind, and it counts that slot while
            // it re-tests its condition. With none outstanding there is nothing to
            // give back: another returning thread (a timed-out one, or a second one
            // woken by one notify) used it first, or a priority decision took it away.
            adjust_waking.set_adjust(max_waking > 0);
            again = in_time && must_wait(kind);
        }
        if (!in_time)
            return false;
        if (!again)
            return true;
        // Overtaken: another thread took the lock between the notification and this
        // return, and the slot just given back was never used. Under reader_priority,
        // say, a chosen writer finds two new readers, one of which now waits for
        // promotion while the other has left: the promotion was refused a wake-up
        // because this writer held the slot, and no release will ever come. So the
        // mutex reconsiders at once, as after a release, before this thread waits.
        if (reader) {
            do_scheduling_impl(scheduling_reason::scheduling_reason_retry);
        } else {
            // Counted as a waiting writer meanwhile. Under alternating_single_read,
            // say, a chosen writer is overtaken by a writer that demotes; uncounted,
            // it would let the step see two waiting readers alone and admit both,
            // although a writer waits and the readers' turn admits one.
            adjust_count still_waiting(m_num_waiting_writers, true);
            do_scheduling_impl(scheduling_reason::scheduling_reason_retry);
        }
    }
}

template <typename Mutex>
void read_write_mutex_impl<Mutex>::do_read_lock() {
    typename Mutex::scoped_lock l(m_prot);
    VOREL_ASSERT(valid_lock_state(m_state));
    do_wait_impl(l, wait_kind_reader, 0);
    VOREL_ASSERT(valid_read_lockable(m_state));
    m_state += 1;
    m_readers_next = false;
    VOREL_ASSERT(valid_read_locked(m_state));
}

// The write lock after m_prot was taken, blocking (xt null) or timed.
template <typename Mutex>
template <typename Lock>
bool read_write_mutex_impl<Mutex>::do_write_lock_impl(Lock& l, const xtime* xt) {
    if (m_sp != read_write_scheduling_policy::reader_priority && m_sp != read_write_scheduling_policy::writer_priority) {
        VOREL_ASSERT(m_sp == read_write_scheduling_policy::alternating_single_read ||
                     m_sp == read_write_scheduling_policy::alternating_many_reads);
        // A writer arriving while no other writer waits leaves at most one of the
        // readers still on their way entitled to go ahead, and none once a read lock
        // has been taken since the last write lock.
        if (m_sp == read_write_scheduling_policy::alternating_single_read && m_num_waiting_writers == 0)
            m_num_waking_readers = (m_readers_next && m_num_waking_readers > 0) ? 1 : 0;
    }
    if (!do_wait_impl(l, wait_kind_writer, xt))
        return false;
    VOREL_ASSERT(valid_write_lockable(m_state));
    m_state = -1;
    m_readers_next = true;
    VOREL_ASSERT(valid_write_locked(m_state));
    return true;
}

template <typename Mutex>
void read_write_mutex_impl<Mutex>::do_write_lock() {
    typename Mutex::scoped_lock l(m_prot);
    VOREL_ASSERT(valid_lock_state(m_state));
    do_write_lock_impl(l, 0);
}

template <typename Mutex>
void read_write_mutex_impl<Mutex>::do_read_unlock() {
    typename Mutex::scoped_lock l(m_prot);
    VOREL_ASSERT(valid_read_locked(m_state));
    m_state -= 1;
    do_scheduling_impl(scheduling_reason::scheduling_reason_unlock);
    VOREL_ASSERT(valid_read_locked(m_state) || valid_unlocked(m_state));
}

template <typename Mutex>
void read_write_mutex_impl<Mutex>::do_write_unlock() {
    typename Mutex::scoped_lock l(m_prot);
    VOREL_ASSERT(valid_write_locked(m_state));
    m_state = 0;
    do_scheduling_impl(scheduling_reason::scheduling_reason_unlock);
    VOREL_ASSERT(valid_unlocked(m_state));
}

template <typename Mutex>
bool read_write_mutex_impl<Mutex>::do_try_read_lock() {
    typename Mutex::scoped_try_lock l(m_prot);
    VOREL_ASSERT(valid_lock_state(m_state));
    if (!l.locked())
        return false;
    bool fail;
    if (m_sp == read_write_scheduling_policy::reader_priority) {
        fail = m_state == -1;
    } else if (m_sp == read_write_scheduling_policy::writer_priority) {
        fail = m_state == -1 || m_num_waiting_writers > 0;
    } else {
        VOREL_ASSERT(m_sp == read_write_scheduling_policy::alternating_single_read ||
                     m_sp == read_write_scheduling_policy::alternating_many_reads);
        fail = m_state == -1 || (m_num_waiting_writers > 0 && m_num_waking_readers == 0);
    }
    if (!fail) {
        VOREL_ASSERT(valid_read_lockable(m_state));
        m_state += 1;
        m_readers_next = false;
        VOREL_ASSERT(valid_read_locked(m_state));
    } else {
        VOREL_ASSERT(valid_write_locked(m_state) || m_num_waiting_writers > 0);
    }
    return !fail;
}

template <typename Mutex>
bool read_write_mutex_impl<Mutex>::do_try_write_lock() {
    typename Mutex::scoped_try_lock l(m_prot);
    VOREL_ASSERT(valid_lock_state(m_state));
    if (!l.locked())
        return false;
    bool fail;
    if (m_sp == read_write_scheduling_policy::reader_priority) {
        fail = m_state != 0 || m_num_waiting_readers > 0;
    } else if (m_sp == read_write_scheduling_policy::writer_priority) {
        fail = m_state != 0;
    } else {
        VOREL_ASSERT(m_sp == read_write_scheduling_policy::alternating_single_read ||
                     m_sp == read_write_scheduling_policy::alternating_many_reads);
        fail = m_state != 0 || m_num_waking_readers > 0;
    }
    if (!fail) {
        VOREL_ASSERT(valid_write_lockable(m_state));
        m_state = -1;
        m_readers_next = true;
        VOREL_ASSERT(valid_write_locked(m_state));
    } else {
        VOREL_ASSERT(valid_read_write_locked(m_state) || m_num_waiting_readers > 0);
    }
    return !fail;
}

template <typename Mutex>
bool read_write_mutex_impl<Mutex>::do_timed_read_lock(const xtime& xt) {
    typename Mutex::scoped_timed_lock l(m_prot, xt);
    VOREL_ASSERT(valid_lock_state(m_state));
    if (!l.locked())
        return false;
    // Timed readers use the same loop as blocking ones under every policy: a reader
    // woken with others, or by a demotion, re-tests its condition still counting its
    // own slot, so it is admitted exactly when a blocking reader would be.
    bool fail = !do_wait_impl(l, wait_kind_reader, &xt);
    if (!fail) {
        VOREL_ASSERT(valid_read_lockable(m_state));
        m_state += 1;
        m_readers_next = false;
        VOREL_ASSERT(valid_read_locked(m_state));
    } else {
        do_scheduling_impl(scheduling_reason::scheduling_reason_timeout);
    }
    return !fail;
}

template <typename Mutex>
bool read_write_mutex_impl<Mutex>::do_timed_write_lock(const xtime& xt) {
    typename Mutex::scoped_timed_lock l(m_prot, xt);
    VOREL_ASSERT(valid_lock_state(m_state));
    if (!l.locked())
        return false;
    bool fail = !do_write_lock_impl(l, &xt);
    if (fail)
        do_scheduling_impl(scheduling_reason::scheduling_reason_timeout);
    return !fail;
}

template <typename Mutex>
bool read_write_mutex_impl<Mutex>::do_demote_to_read_lock_impl() {
    VOREL_ASSERT(valid_write_locked(m_state));
    m_state = 1;
    do_scheduling_impl(scheduling_reason::scheduling_reason_demote);
    VOREL_ASSERT(valid_read_locked(m_state));
    return true;
}

template <typename Mutex>
void read_write_mutex_impl<Mutex>::do_demote_to_read_lock() {
    typename Mutex::scoped_lock l(m_prot);
    VOREL_ASSERT(valid_write_locked(m_state));
    do_demote_to_read_lock_impl();
}

template <typename Mutex>
bool read_write_mutex_impl<Mutex>::do_try_demote_to_read_lock() {
    typename Mutex::scoped_try_lock l(m_prot);
    VOREL_ASSERT(valid_write_locked(m_state));
    if (!l.locked())
        return false;
    return do_demote_to_read_lock_impl();
}

template <typename Mutex>
bool read_write_mutex_impl<Mutex>::do_timed_demote_to_read_lock(const xtime& xt) {
    typename Mutex::scoped_timed_lock l(m_prot, xt);
    VOREL_ASSERT(valid_write_locked(m_state));
    if (!l.locked())
        return false;
    return do_demote_to_read_lock_impl();
}

template <typename Mutex>
void read_write_mutex_impl<Mutex>::do_promote_to_write_lock() {
    typename Mutex::scoped_lock l(m_prot);
    VOREL_ASSERT(valid_read_locked(m_state));
    if (m_state == 1) {
        m_state = -1;
        VOREL_ASSERT(valid_write_locked(m_state));
        return;
    }
    if (m_state_waiting_promotion)
        throw lock_error();
    VOREL_ASSERT(m_state > 1 && !m_state_waiting_promotion);
    do_wait_impl(l, wait_kind_promotion, 0);
    VOREL_ASSERT(m_num_waiting_writers >= 0);
    VOREL_ASSERT(valid_promotable(m_state));
    m_state = -1;
    VOREL_ASSERT(valid_write_locked(m_state));
}

template <typename Mutex>
bool read_write_mutex_impl<Mutex>::do_try_promote_to_write_lock() {
    typename Mutex::scoped_try_lock l(m_prot);
    VOREL_ASSERT(valid_read_locked(m_state));
    bool result;
    if (!l.locked()) {
        result = false;
    } else if (m_state == 1) {
        m_state = -1;
        VOREL_ASSERT(valid_write_locked(m_state));
        result = true;
    } else if (m_state_waiting_promotion) {
        result = false;
    } else {
        VOREL_ASSERT(m_state > 1 && !m_state_waiting_promotion);
        result = false;
    }
    return result;
}

template <typename Mutex>
bool read_write_mutex_impl<Mutex>::do_timed_promote_to_write_lock(const xtime& xt) {
    typename Mutex::scoped_timed_lock l(m_prot, xt);
    VOREL_ASSERT(valid_read_locked(m_state));
    if (!l.locked())
        return false;
    bool fail = false;
    if (m_state == 1) {
        fail = false;
    } else if (m_state_waiting_promotion) {
        fail = true;
    } else {
        VOREL_ASSERT(m_state > 1 && !m_state_waiting_promotion);
        fail = !do_wait_impl(l, wait_kind_promotion, &xt);
    }
    if (!fail) {
        VOREL_ASSERT(m_num_waiting_writers >= 0);
        VOREL_ASSERT(valid_promotable(m_state));
        m_state = -1;
        VOREL_ASSERT(valid_write_locked(m_state));
    } else {
        do_scheduling_impl(scheduling_reason::scheduling_reason_timeout);
    }
    return !fail;
}

template <typename Mutex>
bool read_write_mutex_impl<Mutex>::locked() {
    int state = m_state;
    VOREL_ASSERT(valid_lock_state(state));
    return state != 0;
}

template <typename Mutex>
read_write_lock_state::read_write_lock_state_enum read_write_mutex_impl<Mutex>::state() {
    int state = m_state;
    VOREL_ASSERT(valid_lock_state(state));
    if (state > 0) {
        VOREL_ASSERT(valid_read_locked(state));
        return read_write_lock_state::read_locked;
    } else if (state == -1) {
        VOREL_ASSERT(valid_write_locked(state));
        return read_write_lock_state::write_locked;
    } else {
        VOREL_ASSERT(state == 0);
        return read_write_lock_state::unlocked;
    }
}

// Runs with m_prot held after every change that may let waiting threads proceed.
// Decides by the policy whom to wake and records the choice in the slots.
template <typename Mutex>
void read_write_mutex_impl<Mutex>::do_scheduling_impl(scheduling_reason_type reason) {
    if (reason == scheduling_reason::scheduling_reason_unlock) {
        VOREL_ASSERT(valid_read_locked(m_state) || valid_unlocked(m_state));
        if (m_state_waiting_promotion)
            VOREL_ASSERT(valid_read_locked(m_state));
    } else if (reason == scheduling_reason::scheduling_reason_timeout || reason == scheduling_reason::scheduling_reason_retry) {
        VOREL_ASSERT(valid_lock_state(m_state));
        if (m_state_waiting_promotion)
            VOREL_ASSERT(valid_read_locked(m_state));
    } else {
        VOREL_ASSERT(m_state == 1);
        VOREL_ASSERT(!m_state_waiting_promotion);
    }

    bool woken;
    if (m_num_waiting_writers > 0 && m_num_waiting_readers > 0) {
        if (m_sp == read_write_scheduling_policy::reader_priority) {
            woken = do_wake_all_readers();
            if (woken) {
                m_num_waking_writers = 0;
                m_num_max_waking_writers = 0;
            }
        } else if (m_sp == read_write_scheduling_policy::writer_priority) {
            woken = do_wake_writer();
            if (woken) {
                m_num_waking_readers = 0;
                m_num_max_waking_readers = 0;
            }
        } else if (m_sp == read_write_scheduling_policy::alternating_single_read) {
            if (m_readers_next)
                woken = m_num_waking_writers == 0 && do_wake_one_reader();
            else
                woken = m_num_waking_readers == 0 && do_wake_writer();
        } else {
            VOREL_ASSERT(m_sp == read_write_scheduling_policy::alternating_many_reads);
            if (m_readers_next)
                woken = m_num_waking_writers == 0 && do_wake_all_readers();
            else
                woken = m_num_waking_readers == 0 && do_wake_writer();
        }
    } else if (m_num_waiting_writers > 0) {
        woken = do_wake_writer();
    } else if (m_num_waiting_readers > 0) {
        woken = do_wake_all_readers();
    } else {
        woken = false;
    }

    VOREL_ASSERT(woken || (m_state == -1) || (m_state > (m_state_waiting_promotion ? 1 : 0)) ||
                 (m_num_waking_writers + m_num_waking_readers > 0) ||
                 (m_num_waiting_writers + m_num_waiting_readers == 0));
}

template <typename Mutex>
bool read_write_mutex_impl<Mutex>::do_wake_writer() {
    if (m_state_waiting_promotion) {
        // No ordinary writer is woken while a reader waits for promotion.
        if (m_state == -1 || m_state > 1)
            return false;
        if (m_num_waking_writers > 0)
            return false;
        if (m_num_waiting_writers > 0) {
            VOREL_ASSERT(valid_promotable(m_state));
            choose_one(m_num_waking_writers, m_num_max_waking_writers, m_waiting_promotion);
            return true;
        }
        return false;
    }
    if (m_state != 0)
        return false;
    if (m_num_waking_writers > 0)
        return false;
    if (m_num_waiting_writers > 0) {
        VOREL_ASSERT(valid_write_lockable(m_state));
        choose_one(m_num_waking_writers, m_num_max_waking_writers, m_waiting_writers);
        return true;
    }
    return false;
}

template <typename Mutex>
bool read_write_mutex_impl<Mutex>::do_wake_one_reader() {
    if (m_state == -1)
        return false;
    if (m_num_waking_readers > 0)
        return false;
    if (m_num_waiting_readers > 0) {
        VOREL_ASSERT(valid_read_lockable(m_state));
        choose_one(m_num_waking_readers, m_num_max_waking_readers, m_waiting_readers);
        return true;
    }
    return false;
}

// Readers already chosen and not yet returned still count as waiting, so the new
// slot count includes them.
//
// The broadcast is skipped when every waiting reader already holds a slot. The
// waking count never exceeds the number of waiting readers that have left their
// wait (notified, timed out or woken spuriously) and have not yet returned: a
// broadcast releases every blocked reader, a notify-one releases one if any is
// blocked; a reader is blocked from the moment it is counted, both under m_prot;
// returns, priority decisions and writer arrivals only lower the count; a new
// waiter raises only the waiting count. With the two counts equal no counted
// reader is blocked, so a broadcast would reach nobody: each of them returns and
// re-tests its condition without it.
template <typename Mutex>
bool read_write_mutex_impl<Mutex>::do_wake_all_readers() {
    if (m_state == -1)
        return false;
    if (m_num_waiting_readers > 0) {
        VOREL_ASSERT(valid_read_lockable(m_state));
        const bool all_chosen = m_num_waking_readers == m_num_waiting_readers;
        m_num_waking_readers = m_num_waiting_readers;
        m_num_max_waking_readers = m_num_waiting_readers;
        if (!all_chosen)
            m_waiting_readers.notify_all();
        return true;
    }
    return false;
}

// Each instance gets exactly the operations its internal mutex supports. The
// scheduling step is instantiated as a symbol of its own too, because the
// white-box tests drive it directly.
#define VOREL_RW_IMPL_BLOCKING(M)                                                            \
    template read_write_mutex_impl<M>::read_write_mutex_impl(                                \
        read_write_scheduling_policy::read_write_scheduling_policy_enum);                    \
    template read_write_mutex_impl<M>::~read_write_mutex_impl();                             \
    template void read_write_mutex_impl<M>::do_read_lock();                                  \
    template void read_write_mutex_impl<M>::do_write_lock();                                 \
    template void read_write_mutex_impl<M>::do_write_unlock();                               \
    template void read_write_mutex_impl<M>::do_read_unlock();                                \
    template void read_write_mutex_impl<M>::do_demote_to_read_lock();                        \
    template void read_write_mutex_impl<M>::do_promote_to_write_lock();                      \
    template bool read_write_mutex_impl<M>::locked();                                        \
    template read_write_lock_state::read_write_lock_state_enum read_write_mutex_impl<M>::state(); \
    template void read_write_mutex_impl<M>::do_scheduling_impl(scheduling_reason_type);
#define VOREL_RW_IMPL_TRY(M)                                                \
    template bool read_write_mutex_impl<M>::do_try_write_lock();            \
    template bool read_write_mutex_impl<M>::do_try_read_lock();             \
    template bool read_write_mutex_impl<M>::do_try_demote_to_read_lock();   \
    template bool read_write_mutex_impl<M>::do_try_promote_to_write_lock();
#define VOREL_RW_IMPL_TIMED(M)                                                                 \
    template bool read_write_mutex_impl<M>::do_timed_write_lock(const xtime&);                 \
    template bool read_write_mutex_impl<M>::do_timed_read_lock(const xtime&);                  \
    template bool read_write_mutex_impl<M>::do_timed_demote_to_read_lock(const xtime&);        \
    template bool read_write_mutex_impl<M>::do_timed_promote_to_write_lock(const xtime&);

VOREL_RW_IMPL_BLOCKING(mutex)
VOREL_RW_IMPL_BLOCKING(try_mutex)
VOREL_RW_IMPL_TRY(try_mutex)
VOREL_RW_IMPL_BLOCKING(timed_mutex)
VOREL_RW_IMPL_TRY(timed_mutex)
VOREL_RW_IMPL_TIMED(timed_mutex)

// Defines what the header declares extern.
#define VOREL_RW_INSTANCE template
#include <vorel/thread/detail/read_write_instances.hpp>
#undef VOREL_RW_INSTANCE

}  // namespace thread
}  // namespace detail
}  // namespace vorel

bool vorel_error(const char*, const char*, const char*, long) {
    return false;
}
