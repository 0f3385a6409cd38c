// Proof that a path run by the calling thread left no memory and no native
// mutex or condition behind: counts taken at construction, compared on demand.
#ifndef VOREL_TESTS_SUPPORT_LEAK_CHECK_HPP
#define VOREL_TESTS_SUPPORT_LEAK_CHECK_HPP

#include "test_support.hpp"

#include <gtest/gtest.h>

namespace vorel_test {

class leak_check {
public:
    leak_check()
        : m_allocations(allocation_count()), m_deallocations(deallocation_count()),
          m_native(current_native_counts()) {}

    // Every allocation since construction was freed, except the `failed` ones that
    // an injected fault turned into std::bad_alloc (counted, never freed); every
    // native mutex and condition made was destroyed, none twice.
    void expect_nothing_leaked(std::size_t failed = 0) const {
        EXPECT_EQ(allocation_count() - m_allocations - failed, deallocation_count() - m_deallocations)
            << "memory allocated by this thread was not freed";
        native_counts now = current_native_counts();
        EXPECT_EQ(now.mutex_inits - m_native.mutex_inits, now.mutex_destroys - m_native.mutex_destroys)
            << "native mutexes made and destroyed differ";
        EXPECT_EQ(now.cond_inits - m_native.cond_inits, now.cond_destroys - m_native.cond_destroys)
            << "native conditions made and destroyed differ";
    }

private:
    std::size_t m_allocations;
    std::size_t m_deallocations;
    native_counts m_native;
};

}  // namespace vorel_test

#endif
