// tss: a thread-specific storage slot. Every thread sees its own untyped value
// in the slot, null until it sets one; when a thread that set any slot ends, the
// clean-up handler of each slot up to the highest it set is called with its value.
// get costs about what pthread_getspecific does; a process may fork at any time.
//
//   namespace vorel { namespace detail {
//   class tss {
//       tss(function1<void, void*>* pcleanup);
//       void* get() const;
//       void set(void* value);
//       void cleanup(void* value);
//   };
//   } }
#ifndef VOREL_THREAD_TSS_HPP
#define VOREL_THREAD_TSS_HPP

#include <vorel/detail/require_cxx17.hpp>

#include <vorel/function/function_template.hpp>
#include <vorel/noncopyable.hpp>

namespace vorel {
namespace detail {

// Slots are numbered 0, 1, 2, ... across the whole process in the order they are
// made, and a number is never given back: destroying a tss frees neither its
// number nor its handler. A thread's values live in one array indexed by slot
// number, made at its first set and sized by the highest slot it has set.
//
// The handler is the caller's and must outlive every thread that may end after
// the slot was made. When a thread ends, handlers run in that thread in ascending
// slot order, once for each entry of its array, null entries (slots it never set)
// included, so a handler must accept null. They run one at a time across the
// process under the table's mutex: a handler must not make a tss or call
// cleanup (misuse that deadlocks; the checked build, VOREL_CHECKED, reports it
// and aborts), and must not throw (a throw at thread exit ends the process).
// get and set take no lock and touch only the calling thread's values.
// fork() waits until a handler running in another thread has returned: the
// forking thread takes the table's mutex before the fork and gives it back after,
// because the child gets a copy of the table in whatever state the fork finds
// it and none of the other threads, so a mutex held elsewhere at the fork would
// stay held in the child for ever. Thus the child finds the table consistent and
// free, and can make slots and end threads. A handler must therefore not wait for
// a thread that may be forking: the two would wait for each other for ever. A
// handler that forks itself is fine; it already holds the mutex. A fork may come
// at any time, also while the process's first slot is being made.
class tss : private noncopyable {
public:
    // Makes a new slot with pcleanup as its handler. std::invalid_argument, with
    // no slot made, when pcleanup is null or empty: it would fail at every thread
    // exit. thread_resource_error when the process-wide table cannot be created
    // (then no slot can ever be made in this process) or the handler cannot be
    // recorded; an allocation or mutex failure while the table is first created
    // propagates as it is. The handler is never touched when the constructor throws.
    tss(function1<void, void*>* pcleanup);

    // The calling thread's value of this slot, null when it has none. Never allocates.
    void* get() const;
    // Replaces the calling thread's value, running no handler for the old one.
    // Throws thread_resource_error when the thread's array cannot be registered
    // or cannot grow (its values are kept); std::bad_alloc when the first array
    // cannot be allocated.
    void set(void* value);
    // Calls this slot's handler with value under the table's mutex; the stored
    // value is not changed. Whatever the handler throws propagates.
    void cleanup(void* value);

private:
    void init(function1<void, void*>* pcleanup);

    unsigned int m_slot;  // this slot's number; set once by init
};

}  // namespace detail
}  // namespace vorel

#endif
