// Interposes syscall() to pause a read-write waiter after its futex sleep (see
// read_write_sleep_pause.hpp). The library's calls to the C library go through the
// dynamic linker, so the executable's definition is the one they reach; the real
// call is found with next_definition. Every other system call goes straight through.
// The portable sleep is paused from the condition-wait interposer (wait_pause.cpp).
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

namespace vorel_test {
namespace {

struct sleep_tag {};
typedef pause_point<sleep_tag> sleep_point;

thread_local bool t_wake_only = false;    // the armed pause waits for a sleep a wake ended
thread_local bool t_sleep_armed = false;  // a sleep pause is armed and not yet taken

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
    if ((t_wake_only && !woken) || !sleep_point::take_armed(reinterpret_cast<const void*>(address)))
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

void pause_after_next_wake_in(const void* object, std::size_t size) {
    t_wake_only = true;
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

void pause_condition_sleep_if_armed(pthread_mutex_t* m, int res) {
#if defined(VOREL_NO_FUTEX)
    if ((t_wake_only && res != 0) || !sleep_point::take_armed_any())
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
