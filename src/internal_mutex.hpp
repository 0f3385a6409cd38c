// The native mutex of a chosen type, shared by the kinds that need one: the
// recursive kinds always, the plain kinds in a checked build. Internal: every
// source that includes this file gets its own copy, with internal linkage.
#ifndef VOREL_SRC_INTERNAL_MUTEX_HPP
#define VOREL_SRC_INTERNAL_MUTEX_HPP

#include <vorel/thread/detail/assert.hpp>
#include <vorel/thread/exceptions.hpp>

#include <pthread.h>

namespace vorel {
namespace detail {
namespace {

// A native mutex of the given type (PTHREAD_MUTEX_RECURSIVE, _ERRORCHECK): the
// attribute object is released whether or not the mutex could be made.
inline void init_native_of_type(pthread_mutex_t& m, int type) {
    pthread_mutexattr_t attr;
    int res = pthread_mutexattr_init(&attr);
    VOREL_ASSERT(res == 0);
    res = pthread_mutexattr_settype(&attr, type);
    VOREL_ASSERT(res == 0);
    int init_res = pthread_mutex_init(&m, &attr);
    res = pthread_mutexattr_destroy(&attr);
    VOREL_ASSERT(res == 0);
    if (init_res != 0)
        throw thread_resource_error();
}

}  // namespace
}  // namespace detail
}  // namespace vorel

#endif
