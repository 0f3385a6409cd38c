// The processor's spin hint, for the spinning phases of the mutexes that sleep on a
// word. Internal.
#ifndef VOREL_SRC_CPU_RELAX_HPP
#define VOREL_SRC_CPU_RELAX_HPP

namespace vorel {
namespace detail {
namespace thread {

// The CPU's hint that this thread is spinning.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

}  // namespace thread
}  // namespace detail
}  // namespace vorel

#endif
