// Interposes syscall() to pause a read-write waiter after its futex sleep (see
// read_write_sleep_pause.hpp). The library's calls to the C library go through the
// dynamic linker, so the executable's definition is the one they reach; the real
// call is found with next_definition. Every other system call goes straight through.
// The portable sleep is paused from the condition-wait interposer (wait_pause.cpp)
// and its wake from the mutex-lock interposer (mutex_lock_watch.cpp).
// This file must not see the C library's declaration of syscall(), which says it
// never throws: the interposer has to let a cancellation unwind through it. A
// futex sleep calls it with asynchronous cancellation on, so a cancellation may
// land on any of its instructions: it has nothing to clean up, calls out only for
// a wake or to park a thread that armed a pause, and is never instrumented by
// ThreadSanitizer, whose instrumentation would add a clean-up of its own.
#include "read_write_sleep_pause.hpp"
#include "wake_pause.hpp"

#include "interpose.hpp"
#include "pause_point.hpp"

#include <errno.h>
#include <linux/futex.h>
#include <stdarg.h>
#include <sys/syscall.h>

#include <atomic>
#include <cstdint>

namespace vorel_test {
namespace {

struct sleep_tag {};
typedef pause_point<sleep_tag> sleep_point;

thread_local bool t_wake_only = false;    // the armed pause waits for a sleep a wake ended
thread_local int t_wakes_passing = 0;     // wakes still to let pass before the pause
thread_local bool t_sleep_armed = false;  // a sleep pause is armed and not yet taken

// Whether the pause applies to a sleep that ended this way; counts the wakes let pass.
bool pauses_here(bool woken) {
    if (!t_wake_only)
        return true;
    if (!woken)
        return false;
    if (t_wakes_passing > 0) {
        --t_wakes_passing;
        return false;
    }
    return true;
}

// Futex faults: per mille of all sleeps, and a small generator per thread, which
// the interposer may run with asynchronous cancellation on (nothing to clean up).
std::atomic<int> g_fault_per_mille{0};
thread_local unsigned t_fault_state = 0;

// Whether this futex sleep fails at once, and how: res 0 a spurious wake-up, else -1 and the error.
__attribute__((noinline, no_sanitize("thread"))) bool faulted_sleep(long& res, int& error) {
    const int per_mille = g_fault_per_mille.load(std::memory_order_relaxed);
    if (t_fault_state == 0)
        t_fault_state = static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(&t_fault_state)) | 1u;
    t_fault_state = t_fault_state * 1103515245u + 12345u;
    const unsigned draw = (t_fault_state >> 8) % 3000u;
    if (draw >= static_cast<unsigned>(per_mille) * 3u)
        return false;
    res = draw % 3 == 0 ? 0 : -1;
    error = draw % 3 == 0 ? 0 : draw % 3 == 1 ? EINTR : EAGAIN;
    return true;
}

struct wake_tag {};
typedef pause_point<wake_tag> wake_point;
thread_local long t_futex_wakes = 0;

// Called before the real call: counts the calling thread's futex wakes, and parks
// it before the wake it armed.
__attribute__((noinline)) void before_call(long number, long address, long op) {
    if (number != SYS_futex || (op & FUTEX_CMD_MASK) != FUTEX_WAKE)
        return;
    ++t_futex_wakes;
    if (wake_point::take_armed(reinterpret_cast<const void*>(address)))
        wake_point::park("futex wake");
}

typedef long (*syscall_fn)(long, long, long, long, long, long, long);

void* g_real_syscall = nullptr;  // the hidden syscall(), looked up before main

syscall_fn real_syscall() {
    return next_definition<syscall_fn>("syscall", g_real_syscall);
}

// The futex sleep runs with asynchronous cancellation on, and a cancellation that
// lands inside dlsym (a call that may not unwind) would end the process; so the
// lookup is done once before main, and the sleep only reads the slot.
__attribute__((constructor)) void look_up_real_syscall() {
    real_syscall();
}

// A sleep that parks comes back from its system call still with asynchronous
// cancellation on, but the park runs the test's own waiting, which a cancellation
// may not unwind from at every instruction. So the thread parks with deferred
// cancellation, which acts in the park's sleep, and switches back afterwards;
// through a pointer of a type that may throw, so that a cancellation pending when
// asynchronous cancellation comes back unwinds out of the call.
int (*volatile g_set_cancel_type)(int, int*) = &pthread_setcanceltype;

__attribute__((noinline)) void park_if_armed(long address, bool woken) {
    if (!sleep_point::armed_for(reinterpret_cast<const void*>(address)) || !pauses_here(woken) ||
        !sleep_point::take_armed(reinterpret_cast<const void*>(address)))
        return;
    t_sleep_armed = false;
    sleep_point::park("read-write sleep");
}

}  // namespace

void pause_after_next_sleep_in(const void* object, std::size_t size) {
    t_wake_only = false;
    t_sleep_armed = true;
    sleep_point::arm(object, size);
}

void inject_futex_faults(int per_mille) {
    g_fault_per_mille = per_mille;
}

void pause_after_wake_in(const void* object, std::size_t size, int passing) {
    t_wake_only = true;
    t_wakes_passing = passing;
    t_sleep_armed = true;
    sleep_point::arm(object, size);
}

bool sleep_paused() {
    return sleep_point::paused();
}

pthread_t paused_sleeper() {
    return sleep_point::parked_thread();
}

void resume_paused_sleep() {
    sleep_point::resume("read-write sleep");
}

void pause_before_next_wake_in(const void* object, std::size_t size) {
    wake_point::arm(object, size);
}

bool wake_paused() {
    return wake_point::paused();
}

void resume_paused_wake() {
    wake_point::resume("futex wake");
}

long futex_wakes_by_this_thread() {
    return t_futex_wakes;
}

bool condition_sleep_faulted() {
#if defined(VOREL_NO_FUTEX)
    if (g_fault_per_mille.load(std::memory_order_relaxed) == 0)
        return false;
    long res;
    int error;
    return faulted_sleep(res, error);
#else
    return false;
#endif
}

void pause_portable_wake_if_armed() {
#if defined(VOREL_NO_FUTEX)
    if (wake_point::take_armed_any())
        wake_point::park("portable wake");
#endif
}

void pause_condition_sleep_if_armed(pthread_mutex_t* m, int res) {
#if defined(VOREL_NO_FUTEX)
    if (!sleep_point::armed_for(nullptr) || !pauses_here(res == 0) || !sleep_point::take_armed_any())
        return;
    // The waiter's caller unlocks m, also when a cancellation unwinds the pause.
    struct let_go {
        pthread_mutex_t* m;
        explicit let_go(pthread_mutex_t* mutex) : m(mutex) { pthread_mutex_unlock(m); }
        ~let_go() { pthread_mutex_lock(m); }
    } released(m);
    sleep_point::park("read-write sleep");
#else
    (void)m;
    (void)res;
#endif
}

}  // namespace vorel_test

extern "C" __attribute__((no_sanitize("thread"))) long syscall(long number, ...) {
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (long& arg : a)
        arg = va_arg(ap, long);
    va_end(ap);
    const bool futex = number == SYS_futex;
    const long command = a[1] & FUTEX_CMD_MASK;
    if (futex && command == FUTEX_WAKE)
        vorel_test::before_call(number, a[0], a[1]);
    if (futex && command == FUTEX_WAIT_BITSET && vorel_test::g_fault_per_mille.load(std::memory_order_relaxed) != 0) {
        long faulted;
        int error;
        if (vorel_test::faulted_sleep(faulted, error)) {
            errno = error;
            return faulted;
        }
    }
    auto real =
        reinterpret_cast<vorel_test::syscall_fn>(__atomic_load_n(&vorel_test::g_real_syscall, __ATOMIC_ACQUIRE));
    if (real == nullptr)
        real = vorel_test::real_syscall();
    long res = real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
    int saved = errno;
    if (futex && command == FUTEX_WAIT_BITSET && vorel_test::t_sleep_armed) {
        int type;
        vorel_test::g_set_cancel_type(PTHREAD_CANCEL_DEFERRED, &type);
        vorel_test::park_if_armed(a[0], res == 0);
        vorel_test::g_set_cancel_type(type, &type);
    }
    errno = saved;
    return res;
}
