// throw_exception: the one place where the library's header code throws.
#ifndef VOREL_THROW_EXCEPTION_HPP
#define VOREL_THROW_EXCEPTION_HPP

#include <vorel/detail/require_cxx17.hpp>

namespace vorel {

// Throws a copy of e whose dynamic type is E; never returns.
template <class E>
[[noreturn]] inline void throw_exception(const E& e) {
    throw e;
}

}  // namespace vorel

#endif
