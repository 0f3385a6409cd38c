// Interposes syscall() to pause a read-write waiter after its futex sleep (see
// read_write_sleep_pause.hpp). The library's calls to the C library go through the
// dynamic linker, so the executable's definition is the one they reach; the real
// call is found with next_definition. Every other system call goes straight through.
#include "read_write_sleep_pause.hpp"

#include "interpose.hpp"
#include "test_support.hpp"

#include <errno.h>
#include <linux/futex.h>
#include <stdarg.h>
#include <sys/syscall.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace vorel_test {
namespace {

thread_local const char* t_armed_begin = nullptr;  // the armed object, or null
thread_local std::size_t t_armed_size = 0;
std::atomic<bool> g_parked{false};
std::atomic<bool> g_resume{false};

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

void park_if_armed(long number, long address, long op) {
    if (number != SYS_futex || t_armed_begin == nullptr || (op & FUTEX_CMD_MASK) != FUTEX_WAIT_BITSET)
        return;
    const char* p = reinterpret_cast<const char*>(address);
    if (p < t_armed_begin || p >= t_armed_begin + t_armed_size)
        return;
    t_armed_begin = nullptr;
    g_parked = true;
    if (!eventually([] { return g_resume.load(); })) {
        std::fprintf(stderr, "FATAL: a paused read-write sleep was never resumed\n");
        std::abort();
    }
    g_resume = false;
    g_parked = false;
}

}  // namespace

void pause_after_next_sleep_in(const void* object, std::size_t size) {
    t_armed_begin = static_cast<const char*>(object);
    t_armed_size = size;
}

bool sleep_paused() {
    return g_parked.load();
}

void resume_paused_sleep() {
    g_resume = true;
    // Once this returns, sleep_paused() speaks of the next pause only.
    if (!eventually([] { return !g_parked.load(); })) {
        std::fprintf(stderr, "FATAL: a resumed read-write sleep did not leave its pause\n");
        std::abort();
    }
}

}  // namespace vorel_test

extern "C" long syscall(long number, ...) {
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (long& arg : a)
        arg = va_arg(ap, long);
    va_end(ap);
    long res = vorel_test::real_syscall()(number, a[0], a[1], a[2], a[3], a[4], a[5]);
    int saved = errno;
    vorel_test::park_if_armed(number, a[0], a[1]);
    errno = saved;
    return res;
}
