// VOREL_ASSERT: the library's check for broken invariants and for POSIX results
// that must succeed. Always compiled in, whatever NDEBUG says. A failure writes
// "file:line: function: Assertion `expression' failed." to standard error, with
// the expression text exactly as written in the source, and aborts the process.
#ifndef VOREL_THREAD_DETAIL_ASSERT_HPP
#define VOREL_THREAD_DETAIL_ASSERT_HPP

namespace vorel {
namespace detail {

[[noreturn]] void assertion_failed(const char* expr, const char* file, long line, const char* func);

}  // namespace detail
}  // namespace vorel

#define VOREL_ASSERT(expr) \
    ((expr) ? static_cast<void>(0) : ::vorel::detail::assertion_failed(#expr, __FILE__, __LINE__, __func__))

#endif
