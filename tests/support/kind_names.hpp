// Readable names for typed tests over the mutex kinds: ScopedLock/timed_mutex
// instead of ScopedLock/2.
#ifndef VOREL_TESTS_SUPPORT_KIND_NAMES_HPP
#define VOREL_TESTS_SUPPORT_KIND_NAMES_HPP

#include <vorel/thread/mutex.hpp>
#include <vorel/thread/recursive_mutex.hpp>

#include <string>
#include <type_traits>

namespace vorel_test {

// Turns a mutex type into the fixed string that names its typed test suite, by comparing the type
// with each known kind in turn. The index argument is ignored, so the name depends on the type
// alone.
struct kind_names {
    template <typename M>
    static std::string GetName(int) {
        if (std::is_same<M, vorel::mutex>::value)
            return "mutex";
        if (std::is_same<M, vorel::try_mutex>::value)
            return "try_mutex";
        if (std::is_same<M, vorel::timed_mutex>::value)
            return "timed_mutex";
        if (std::is_same<M, vorel::recursive_mutex>::value)
            return "recursive_mutex";
        if (std::is_same<M, vorel::recursive_try_mutex>::value)
            return "recursive_try_mutex";
        if (std::is_same<M, vorel::recursive_timed_mutex>::value)
            return "recursive_timed_mutex";
        // A new kind needs its own comparison above, since two unlisted types would share this
        // name.
        return "other";
    }
};

}  // namespace vorel_test

#endif
