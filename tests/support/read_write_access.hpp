// White-box access to the read-write mutexes for the test suites: a snapshot of
// the lock state and counters, the internal mutex (to make it busy) and the
// scheduling step. The library declares the friend; only the tests define it.
#ifndef VOREL_TESTS_SUPPORT_READ_WRITE_ACCESS_HPP
#define VOREL_TESTS_SUPPORT_READ_WRITE_ACCESS_HPP

#include <vorel/thread/read_write_mutex.hpp>

#include "support/test_support.hpp"

#include <functional>
#include <ostream>
#include <string>
#include <type_traits>

namespace vorel_test {

// Everything a read-write mutex counts, as one value that tests compare and print.
struct rw_counts {
    int state;
    int waiting_writers;
    int waiting_readers;
    bool waiting_promotion;
    int waking_writers;
    int waking_readers;
    int max_waking_writers;
    int max_waking_readers;
    bool readers_next;

    // Unlocked, nobody waiting, no slot outstanding: what the destructor checks.
    bool idle() const {
        return state == 0 && waiting_writers == 0 && waiting_readers == 0 && !waiting_promotion &&
               waking_writers == 0 && waking_readers == 0 && max_waking_writers == 0 && max_waking_readers == 0;
    }
};

inline bool operator==(const rw_counts& a, const rw_counts& b) {
    return a.state == b.state && a.waiting_writers == b.waiting_writers && a.waiting_readers == b.waiting_readers &&
           a.waiting_promotion == b.waiting_promotion && a.waking_writers == b.waking_writers &&
           a.waking_readers == b.waking_readers && a.max_waking_writers == b.max_waking_writers &&
           a.max_waking_readers == b.max_waking_readers && a.readers_next == b.readers_next;
}
inline bool operator!=(const rw_counts& a, const rw_counts& b) {
    return !(a == b);
}

inline std::ostream& operator<<(std::ostream& os, const rw_counts& c) {
    return os << "{state " << c.state << ", waiting w/r " << c.waiting_writers << "/" << c.waiting_readers
              << ", promotion " << c.waiting_promotion << ", waking w/r " << c.waking_writers << "/"
              << c.waking_readers << ", max waking w/r " << c.max_waking_writers << "/" << c.max_waking_readers
              << ", readers_next " << c.readers_next << "}";
}

inline const char* policy_name(vorel::read_write_scheduling_policy::read_write_scheduling_policy_enum sp) {
    switch (sp) {
    case vorel::read_write_scheduling_policy::writer_priority:
        return "writer_priority";
    case vorel::read_write_scheduling_policy::reader_priority:
        return "reader_priority";
    case vorel::read_write_scheduling_policy::alternating_many_reads:
        return "alternating_many_reads";
    case vorel::read_write_scheduling_policy::alternating_single_read:
        return "alternating_single_read";
    }
    return "unknown";
}

constexpr vorel::read_write_scheduling_policy::read_write_scheduling_policy_enum all_policies[] = {
    vorel::read_write_scheduling_policy::writer_priority,
    vorel::read_write_scheduling_policy::reader_priority,
    vorel::read_write_scheduling_policy::alternating_many_reads,
    vorel::read_write_scheduling_policy::alternating_single_read,
};

// Readable names for typed tests over the read-write mutex classes.
struct rw_kind_names {
    template <typename M>
    static std::string GetName(int) {
        if (std::is_same<M, vorel::read_write_mutex>::value)
            return "read_write_mutex";
        if (std::is_same<M, vorel::try_read_write_mutex>::value)
            return "try_read_write_mutex";
        return "timed_read_write_mutex";
    }
};

}  // namespace vorel_test

namespace vorel {
namespace detail {
namespace thread {

struct read_write_mutex_test_access {
    // The counters as one consistent snapshot, read under the internal mutex.
    template <typename RW>
    static vorel_test::rw_counts counts(RW& m) {
        auto& impl = m.m_impl;
        typename std::remove_reference<decltype(impl.m_prot)>::type::scoped_lock l(impl.m_prot);
        return snapshot(impl);
    }

    // The same without the internal mutex, for a report from a run that is stuck
    // with it held. Racy by nature: only for a failure message just before aborting.
    template <typename RW>
    static vorel_test::rw_counts counts_unguarded(RW& m) {
        return snapshot(m.m_impl);
    }

    template <typename RW>
    static auto& internal_mutex(RW& m) {
        return m.m_impl.m_prot;
    }

    // The three conditions, to aim a wait pause at one of them.
    template <typename RW>
    static const vorel::condition& writers_condition(RW& m) {
        return m.m_impl.m_waiting_writers;
    }
    template <typename RW>
    static const vorel::condition& readers_condition(RW& m) {
        return m.m_impl.m_waiting_readers;
    }
    template <typename RW>
    static const vorel::condition& promotion_condition(RW& m) {
        return m.m_impl.m_waiting_promotion;
    }

    template <typename RW>
    static bool locked(RW& m) {
        return m.locked();
    }
    template <typename RW>
    static read_write_lock_state::read_write_lock_state_enum state(RW& m) {
        return m.state();
    }

    // Sets the counters the scheduling step reads, runs it for the given reason (a
    // release, a timed wait that gave up, a demotion, or a woken thread that must
    // wait again) and returns the counters it left. Nobody really waits, so its
    // notifications reach nobody; the counters are cleared again before returning,
    // so the mutex stays destroyable.
    template <typename RW>
    static vorel_test::rw_counts schedule(RW& m, const vorel_test::rw_counts& in,
                                          scheduling_reason::scheduling_reason_enum reason) {
        auto& impl = m.m_impl;
        typename std::remove_reference<decltype(impl.m_prot)>::type::scoped_lock l(impl.m_prot);
        impl.m_state = in.state;
        impl.m_num_waiting_writers = in.waiting_writers;
        impl.m_num_waiting_readers = in.waiting_readers;
        impl.m_state_waiting_promotion = in.waiting_promotion;
        impl.m_num_waking_writers = in.waking_writers;
        impl.m_num_waking_readers = in.waking_readers;
        impl.m_num_max_waking_writers = in.max_waking_writers;
        impl.m_num_max_waking_readers = in.max_waking_readers;
        impl.m_readers_next = in.readers_next;
        impl.do_scheduling_impl(reason);
        vorel_test::rw_counts out = snapshot(impl);
        impl.m_state = 0;
        impl.m_num_waiting_writers = 0;
        impl.m_num_waiting_readers = 0;
        impl.m_state_waiting_promotion = false;
        impl.m_num_waking_writers = 0;
        impl.m_num_waking_readers = 0;
        impl.m_num_max_waking_writers = 0;
        impl.m_num_max_waking_readers = 0;
        impl.m_readers_next = true;
        return out;
    }

private:
    template <typename Impl>
    static vorel_test::rw_counts snapshot(Impl& impl) {
        return vorel_test::rw_counts{impl.m_state,
                                     impl.m_num_waiting_writers,
                                     impl.m_num_waiting_readers,
                                     impl.m_state_waiting_promotion,
                                     impl.m_num_waking_writers,
                                     impl.m_num_waking_readers,
                                     impl.m_num_max_waking_writers,
                                     impl.m_num_max_waking_readers,
                                     impl.m_readers_next};
    }
};

}  // namespace thread
}  // namespace detail
}  // namespace vorel

namespace vorel_test {
typedef vorel::detail::thread::read_write_mutex_test_access rw_access;

// Whether the counters of m come to satisfy pred within the bounded wait of eventually().
template <typename RW>
bool counts_reach(RW& m, const std::function<bool(const rw_counts&)>& pred) {
    return eventually([&] { return pred(rw_access::counts(m)); });
}
}  // namespace vorel_test

// Expects the counters of m, named c in pred, to come to satisfy pred; prints them if not.
#define EXPECT_COUNTS(m, pred) \
    EXPECT_TRUE(vorel_test::counts_reach(m, [&](const vorel_test::rw_counts& c) { return pred; })) \
        << vorel_test::rw_access::counts(m)

#endif
