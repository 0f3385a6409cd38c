// The hooks of the lock-order checker, through which the lock gateways tell a
// checked build (VOREL_CHECKED) every acquisition, release, mode change and
// condition wait, and a mutex's destructor that its address is free again:
//
//   lock_order_hooks<M>              for the six mutex kinds
//   read_write_lock_order_hooks<M>   for the three read-write mutex classes
//   lock_order_forget(address)       a lock at address is destroyed
//   lock_order_exemption             while one lives, the calling thread's
//                                    acquisitions add no edge and report nothing
//
// The gateways and destructors call them through VOREL_LOCK_ORDER(call), which
// drops the call from every other build, so that there they compile to exactly
// what they forward. The checker itself and what it reports are described in
// src/lock_order.cpp.
#ifndef VOREL_THREAD_DETAIL_LOCK_ORDER_HPP
#define VOREL_THREAD_DETAIL_LOCK_ORDER_HPP

#if VOREL_CHECKED
#include <typeinfo>
#endif

#if VOREL_CHECKED
#define VOREL_LOCK_ORDER(call) call
#else
#define VOREL_LOCK_ORDER(call)
#endif

namespace vorel {
namespace detail {
namespace thread {

// How a lock is held or wanted: a mutex kind only exclusively, a read-write
// mutex for reading or for writing.
namespace lock_order_mode {
enum lock_order_mode_enum { exclusive, read, write };
}  // namespace lock_order_mode

// A blocking acquisition can wait for ever and so can close a deadlock; a try or
// a timed one cannot by itself.
namespace lock_order_attempt {
enum lock_order_attempt_enum { blocking, trying };
}  // namespace lock_order_attempt

#if VOREL_CHECKED

// One lock as the checker names it: where it is, its type, and the scheduling
// policy of a read-write mutex (-1 for a mutex kind).
struct lock_order_lock {
    const void* address;
    const std::type_info* kind;
    int policy;
};

// Before an acquisition: records that each lock the calling thread holds is held
// while this one is wanted, and, for a blocking attempt, reports a cycle it closes.
void lock_order_acquiring(const lock_order_lock& lock, lock_order_mode::lock_order_mode_enum mode,
                          lock_order_attempt::lock_order_attempt_enum attempt);
// Before a promotion: as lock_order_acquiring for writing, from the other locks held.
void lock_order_promoting(const lock_order_lock& lock, lock_order_attempt::lock_order_attempt_enum attempt);
// After an acquisition succeeded (again, for a lock the thread already holds).
void lock_order_acquired(const lock_order_lock& lock, lock_order_mode::lock_order_mode_enum mode);
// After a promotion or demotion succeeded.
void lock_order_changed(const void* address, lock_order_mode::lock_order_mode_enum mode);
// After a release (one level of a lock held several times).
void lock_order_released(const void* address);
// A condition wait gave the lock up and will take it back: records and checks
// that taking it back, as a blocking acquisition, while holding the others.
void lock_order_waiting(const lock_order_lock& lock);
// The condition wait has the lock again.
void lock_order_woken(const void* address);
// The lock at address is destroyed: its edges go, since the address may be reused.
void lock_order_forget(const void* address);
// Opens (true) or closes (false) an exemption of the calling thread.
void lock_order_exempt(bool begin);

// For code that means to take locks in an order the checker would report, such
// as a test that plays several readers of one read-write mutex on one thread:
// while an object of it lives, the calling thread's acquisitions are followed
// (its held locks stay known) but add no edge and report no cycle.
class lock_order_exemption {
public:
    lock_order_exemption() { lock_order_exempt(true); }
    ~lock_order_exemption() { lock_order_exempt(false); }
    lock_order_exemption(const lock_order_exemption&) = delete;
    lock_order_exemption& operator=(const lock_order_exemption&) = delete;
};

template <typename Mutex>
struct lock_order_hooks {
    static lock_order_lock describe(const Mutex& m) { return lock_order_lock{&m, &typeid(Mutex), -1}; }

    static void acquiring(const Mutex& m, lock_order_attempt::lock_order_attempt_enum attempt) {
        lock_order_acquiring(describe(m), lock_order_mode::exclusive, attempt);
    }
    static bool acquired(const Mutex& m, bool taken) {
        if (taken)
            lock_order_acquired(describe(m), lock_order_mode::exclusive);
        return taken;
    }
    static void released(const Mutex& m) { lock_order_released(&m); }
    static void waiting(const Mutex& m) { lock_order_waiting(describe(m)); }
    static void woken(const Mutex& m) { lock_order_woken(&m); }
};

template <typename ReadWriteMutex>
struct read_write_lock_order_hooks {
    typedef lock_order_mode::lock_order_mode_enum mode;

    static lock_order_lock describe(const ReadWriteMutex& m) {
        return lock_order_lock{&m, &typeid(ReadWriteMutex), static_cast<int>(m.policy())};
    }

    static void acquiring(const ReadWriteMutex& m, mode how, lock_order_attempt::lock_order_attempt_enum attempt) {
        lock_order_acquiring(describe(m), how, attempt);
    }
    static bool acquired(const ReadWriteMutex& m, mode how, bool taken) {
        if (taken)
            lock_order_acquired(describe(m), how);
        return taken;
    }
    static void promoting(const ReadWriteMutex& m, lock_order_attempt::lock_order_attempt_enum attempt) {
        lock_order_promoting(describe(m), attempt);
    }
    static bool changed(const ReadWriteMutex& m, mode how, bool done) {
        if (done)
            lock_order_changed(&m, how);
        return done;
    }
    static void released(const ReadWriteMutex& m) { lock_order_released(&m); }
};

#else

class lock_order_exemption {
public:
    lock_order_exemption() {}
    ~lock_order_exemption() {}
    lock_order_exemption(const lock_order_exemption&) = delete;
    lock_order_exemption& operator=(const lock_order_exemption&) = delete;
};

#endif

}  // namespace thread
}  // namespace detail
}  // namespace vorel

#endif
