// Proof that a path run by the calling thread left no memory and no native
// mutex or condition behind: counts taken at construction, compared on demand.
// expect_creation_failure builds on it for every constructor that can fail.
#ifndef VOREL_TESTS_SUPPORT_LEAK_CHECK_HPP
#define VOREL_TESTS_SUPPORT_LEAK_CHECK_HPP

#include "test_support.hpp"

#include <vorel/thread/exceptions.hpp>

#include <gtest/gtest.h>

#include <cstring>

namespace vorel_test {

class leak_check {
public:
    leak_check()
        : m_allocations(allocation_count()), m_deallocations(deallocation_count()), m_native(current_native_counts()) {}

    // Every allocation since construction was freed, except the `failed` ones that
    // an injected fault turned into std::bad_alloc (counted, never freed); every
    // native mutex and condition made was destroyed, none twice.
    void expect_nothing_leaked(std::size_t failed = 0) const {
        EXPECT_EQ(allocation_count() - m_allocations - failed, deallocation_count() - m_deallocations)
            << "memory allocated by this thread was not freed";
        native_counts now = native_since();
        EXPECT_EQ(now.mutex_inits, now.mutex_destroys) << "native mutexes made and destroyed differ";
        EXPECT_EQ(now.cond_inits, now.cond_destroys) << "native conditions made and destroyed differ";
        EXPECT_EQ(now.mutexattr_inits, now.mutexattr_destroys) << "mutex attributes made and destroyed differ";
    }

    // What the calling thread counted since construction, field by field (every
    // field of native_counts is a count).
    native_counts native_since() const {
        static_assert(sizeof(native_counts) % sizeof(long) == 0, "native_counts holds counts only");
        constexpr std::size_t fields = sizeof(native_counts) / sizeof(long);
        native_counts now = current_native_counts();
        long after[fields], before[fields];
        std::memcpy(after, &now, sizeof now);
        std::memcpy(before, &m_native, sizeof m_native);
        for (std::size_t i = 0; i < fields; ++i)
            after[i] -= before[i];
        std::memcpy(&now, after, sizeof now);
        return now;
    }

private:
    std::size_t m_allocations;
    std::size_t m_deallocations;
    native_counts m_native;
};

// Arms a fault with arm() (fail_next, fail_allocation, ...), runs make(), which
// constructs the object under test, and checks that the construction threw
// Exception with no native error number and left nothing behind; `failed` is the
// number of allocations the fault turns into std::bad_alloc. Returns what the
// attempt made and destroyed, for rows that pin down exactly which objects were
// made before the failure. Every fault is cleared on return.
template <typename Exception = vorel::thread_resource_error, typename Arm, typename Make>
native_counts expect_creation_failure(Arm arm, Make make, std::size_t failed = 0) {
    fault_guard guard;
    leak_check leaks;
    arm();
    try {
        make();
        ADD_FAILURE() << "the construction did not throw";
    } catch (const Exception& e) {
        EXPECT_EQ(e.native_error(), 0);
    }
    leaks.expect_nothing_leaked(failed);
    return leaks.native_since();
}

// The common case: the calling thread's next `call`, after `skip` that succeed, fails.
template <typename Exception = vorel::thread_resource_error, typename Make>
native_counts expect_creation_failure(posix_call call, Make make, int skip = 0) {
    return expect_creation_failure<Exception>([call, skip] { fail_next(call, 1, skip); }, make);
}

}  // namespace vorel_test

#endif
