// abort_on_misuse: how the checked build reports a misuse that the library has
// detected and that would otherwise hang: the operation and what went wrong on
// standard error, then the process aborts, as a failed assertion does.
#ifndef VOREL_SRC_MISUSE_HPP
#define VOREL_SRC_MISUSE_HPP

#include <cstdio>
#include <cstdlib>

namespace vorel {
namespace detail {

[[noreturn]] inline void abort_on_misuse(const char* operation, const char* what) {
    std::fprintf(stderr, "vorel: misuse of %s: %s\n", operation, what);
    std::fflush(stderr);
    std::abort();
}

}  // namespace detail
}  // namespace vorel

#endif
