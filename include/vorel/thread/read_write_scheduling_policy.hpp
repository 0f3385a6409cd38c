// The scheduling policies of the read-write mutexes: whom a release lets in when
// both readers and writers wait, and whom a newcomer must wait behind.
//
//   namespace read_write_scheduling_policy {
//       enum read_write_scheduling_policy_enum { writer_priority, reader_priority,
//                                               alternating_many_reads, alternating_single_read };
//   }
//   detail::thread::read_write_policies       every policy with its name, in the order of the values
//   detail::thread::known_read_write_policy   whether a value is one of them
//
// <vorel/thread/read_write_mutex.hpp> includes this header; a program that names a
// policy needs nothing else. The list is the one place the library, its tests, its
// model and its benchmarks learn which policies there are: a new value is added to
// the enumeration and to the list together.
#ifndef VOREL_THREAD_READ_WRITE_SCHEDULING_POLICY_HPP
#define VOREL_THREAD_READ_WRITE_SCHEDULING_POLICY_HPP

#include <vorel/detail/require_cxx17.hpp>

namespace vorel {

namespace read_write_scheduling_policy {
enum read_write_scheduling_policy_enum {
    writer_priority = 0,         // a waiting writer holds new readers back; one writer is woken
    reader_priority = 1,         // new readers get in while a writer waits; all readers are woken
    alternating_many_reads = 2,  // turns alternate between one writer and all waiting readers
    alternating_single_read = 3  // as above, but a readers' turn admits one reader
};
}  // namespace read_write_scheduling_policy

namespace detail {
namespace thread {

struct read_write_policy_entry {
    read_write_scheduling_policy::read_write_scheduling_policy_enum policy;
    const char* name;  // the enumerator's own spelling
};

inline constexpr read_write_policy_entry read_write_policies[] = {
    {read_write_scheduling_policy::writer_priority, "writer_priority"},
    {read_write_scheduling_policy::reader_priority, "reader_priority"},
    {read_write_scheduling_policy::alternating_many_reads, "alternating_many_reads"},
    {read_write_scheduling_policy::alternating_single_read, "alternating_single_read"},
};

// A constructor accepts any value; one outside the list is reported at the first
// lock (read_write_mutex.cpp).
constexpr bool known_read_write_policy(read_write_scheduling_policy::read_write_scheduling_policy_enum sp) {
    for (const read_write_policy_entry& e : read_write_policies)
        if (e.policy == sp)
            return true;
    return false;
}

}  // namespace thread
}  // namespace detail
}  // namespace vorel

#endif
