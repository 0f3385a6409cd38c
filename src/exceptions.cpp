/*
 * Gives the exception classes their out-of-line members and ends the process when an assertion
 * fails. A thread_exception carries a system error number, where 0 means none was given, and
 * message() chooses its text by that number. The concrete exceptions are stamped out by one macro
 * and differ only in name.
 */
#include <vorel/thread/exceptions.hpp>

#include <vorel/thread/detail/assert.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vorel {

namespace detail {

void assertion_failed(const char* expr, const char* file, long line, const char* func) {
    std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed.\n", file, line, func, expr);
    // abort() need not flush open streams, so the message could be lost if stderr had been given a
    // buffer.
    std::fflush(stderr);
    std::abort();
}

}  // namespace detail

thread_exception::thread_exception() : m_sys_err(0) {}

thread_exception::thread_exception(int sys_err_code) : m_sys_err(sys_err_code) {}

thread_exception::~thread_exception() noexcept {}

int thread_exception::native_error() const {
    return m_sys_err;
}

const char* thread_exception::message() const {
    // glibc's strerror returns static text for a known number and a per-thread
    // buffer for an unknown one, so threads calling message() at once do not race.
    if (m_sys_err != 0)
        return std::strerror(m_sys_err);  // NOLINT(concurrency-mt-unsafe)
    return what();
}

// The default constructor leaves the error number at 0 through the base. #name is joined to the
// prefix at compile time, so for lock_error what() returns the literal "vorel::lock_error", which
// needs no allocation and outlives the exception object.
#define VOREL_DEFINE_THREAD_EXCEPTION(name)                          \
    name::name() {}                                                  \
    name::name(int sys_err_code) : thread_exception(sys_err_code) {} \
    name::~name() noexcept {}                                        \
    const char* name::what() const noexcept {                        \
        return "vorel::" #name;                                      \
    }

VOREL_DEFINE_THREAD_EXCEPTION(lock_error)
VOREL_DEFINE_THREAD_EXCEPTION(thread_resource_error)
VOREL_DEFINE_THREAD_EXCEPTION(unsupported_thread_option)
VOREL_DEFINE_THREAD_EXCEPTION(invalid_thread_argument)
VOREL_DEFINE_THREAD_EXCEPTION(thread_permission_error)

#undef VOREL_DEFINE_THREAD_EXCEPTION

}  // namespace vorel
