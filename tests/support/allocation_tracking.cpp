// Replaces the global operator new and delete to count the calling thread's
// allocations and to make one of them fail on demand.
#include "test_support.hpp"

#include <cstdlib>
#include <new>

namespace vorel_test {
namespace {

// These thread locals have constant initial values, so operator new and delete can use them
// without running an initialiser that might itself allocate.
thread_local std::size_t t_allocations;
thread_local long t_fail_at = -1;  // allocations still to go before the failing one
thread_local std::size_t t_deallocations;

// Deleting null is legal and frees nothing, so it is left out of the count.
void deallocate(void* p) noexcept {
    if (p != nullptr)
        ++t_deallocations;
    std::free(p);
}

// Every form of operator new ends here. A request is counted before it can fail, so failed ones
// are in the total too.
void* allocate(std::size_t n, std::size_t alignment) {
    ++t_allocations;
    // With t_fail_at at 2, two requests pass while it drops to 0; the third throws and leaves it
    // at -1, so the fault fires once and disarms itself.
    if (t_fail_at >= 0 && t_fail_at-- == 0)
        throw std::bad_alloc();
    // malloc(0) may return null, which would look like exhausted memory below.
    if (n == 0)
        n = 1;
    void* p = nullptr;
    // The unaligned forms pass 0 and take malloc. Memory from either branch may go to free, so
    // deallocate needs no alignment.
    if (alignment <= alignof(std::max_align_t))
        p = std::malloc(n);
    else if (posix_memalign(&p, alignment, n) != 0)
        p = nullptr;
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

}  // namespace

std::size_t allocation_count() {
    return t_allocations;
}

std::size_t deallocation_count() {
    return t_deallocations;
}

// A skip of 0 fails this thread's very next allocation.
void fail_allocation(int skip) {
    t_fail_at = skip;
}

void clear_allocation_fault() {
    t_fail_at = -1;
}

}  // namespace vorel_test

void* operator new(std::size_t n) {
    return vorel_test::allocate(n, 0);
}
void* operator new[](std::size_t n) {
    return vorel_test::allocate(n, 0);
}
void* operator new(std::size_t n, std::align_val_t a) {
    return vorel_test::allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
    return vorel_test::allocate(n, static_cast<std::size_t>(a));
}
// Goes through the throwing path, so it is counted and can be made to fail like the others, then
// turns the exception into null.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return vorel_test::allocate(n, 0);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return vorel_test::allocate(n, 0);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept {
    vorel_test::deallocate(p);
}
void operator delete[](void* p) noexcept {
    vorel_test::deallocate(p);
}
void operator delete(void* p, std::size_t) noexcept {
    vorel_test::deallocate(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    vorel_test::deallocate(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    vorel_test::deallocate(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    vorel_test::deallocate(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    vorel_test::deallocate(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    vorel_test::deallocate(p);
}
