// White-box access to the read-write mutexes for the test suites: a snapshot of
// the state word and of the grants outstanding. The library declares the friend; only the tests define it.
#ifndef VOREL_TESTS_SUPPORT_READ_WRITE_ACCESS_HPP
#define VOREL_TESTS_SUPPORT_READ_WRITE_ACCESS_HPP

#include <vorel/thread/read_write_mutex.hpp>

#include "support/test_support.hpp"

#include "../../src/read_write_policy.hpp"

#include <array>
#include <cstddef>
#include <functional>
#include <iterator>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>

namespace vorel_test {

// Everything a read-write mutex counts, as one value that tests compare and print.
struct rw_counts {
    int state;               // -1 write-locked, 0 unlocked, n read-locked n times
    int waiting_writers;     // writers waiting and not yet granted, the promoting reader included
    int waiting_readers;     // readers waiting and not yet granted
    bool waiting_promotion;  // a reader waits for promotion
    int granted_writers;     // grants of the write lock made and not yet taken (writers and promotion)
    int granted_readers;     // grants of read locks made and not yet taken, where readers take units
                             // (alternating_single_read; a reader admitted by its turn takes none)
    bool readers_next;       // alternating policies: readers have the next turn

    // Unlocked, nobody waiting, no grant outstanding: what the destructor checks.
    bool idle() const {
        return state == 0 && waiting_writers == 0 && waiting_readers == 0 && !waiting_promotion &&
               granted_writers == 0 && granted_readers == 0;
    }
};

inline bool operator==(const rw_counts& a, const rw_counts& b) {
    return a.state == b.state && a.waiting_writers == b.waiting_writers && a.waiting_readers == b.waiting_readers &&
           a.waiting_promotion == b.waiting_promotion && a.granted_writers == b.granted_writers &&
           a.granted_readers == b.granted_readers && a.readers_next == b.readers_next;
}
inline bool operator!=(const rw_counts& a, const rw_counts& b) {
    return !(a == b);
}

inline std::ostream& operator<<(std::ostream& os, const rw_counts& c) {
    return os << "{state " << c.state << ", waiting w/r " << c.waiting_writers << "/" << c.waiting_readers
              << ", promotion " << c.waiting_promotion << ", granted w/r " << c.granted_writers << "/"
              << c.granted_readers << ", readers_next " << c.readers_next << "}";
}

typedef vorel::read_write_scheduling_policy::read_write_scheduling_policy_enum rw_policy;

// The enumerator's spelling, from the library's list of policies.
inline const char* policy_name(rw_policy sp) {
    for (const auto& e : vorel::detail::thread::read_write_policies)
        if (e.policy == sp)
            return e.name;
    return "unknown";
}

// Every policy, in the order of the library's list, for the tests that loop over them.
template <std::size_t... I>
constexpr std::array<rw_policy, sizeof...(I)> policies_of(std::index_sequence<I...>) {
    return {{vorel::detail::thread::read_write_policies[I].policy...}};
}
constexpr std::array<rw_policy, std::size(vorel::detail::thread::read_write_policies)> all_policies =
    policies_of(std::make_index_sequence<std::size(vorel::detail::thread::read_write_policies)>());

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
    // The implementation a public class inherits privately, reached as its friend.
    template <typename Mutex>
    static read_write_mutex_impl<Mutex>& impl_of(read_write_mutex_impl<Mutex>& m) {
        return m;
    }

    // The state word and the grants outstanding. Each is read atomically; the
    // snapshot is consistent whenever no operation is under way.
    template <typename RW>
    static vorel_test::rw_counts counts(RW& m) {
        auto& impl = impl_of(m);
        namespace rww = read_write_word;
        const rww::word_type w = impl.m_word.load(std::memory_order_acquire);
        const unsigned waiting_readers =
            static_cast<unsigned>((w & rww::waiting_readers_mask) >> rww::waiting_readers_shift);
        const unsigned waiting_writers =
            static_cast<unsigned>((w & rww::waiting_writers_mask) >> rww::waiting_writers_shift);
        const bool promotion = (w & rww::promotion_bit) != 0;
        return vorel_test::rw_counts{(w & rww::writer_bit) ? -1 : static_cast<int>(w & rww::readers_mask),
                                     static_cast<int>(waiting_writers) + (promotion ? 1 : 0),
                                     static_cast<int>(waiting_readers),
                                     promotion,
                                     units(impl.m_grants.writers) + units(impl.m_grants.promotion),
                                     units(impl.m_grants.readers),
                                     (w & rww::readers_next_bit) != 0};
    }

    template <typename RW>
    static bool locked(RW& m) {
        return m.locked();
    }
    template <typename RW>
    static read_write_lock_state::read_write_lock_state_enum state(RW& m) {
        return m.state();
    }

    // A phantom waiter: counts a reader or a writer that arrives as a thread would,
    // but never waits, so that a release grants it and the grant stays untaken until
    // the test takes it: the moment a granted thread has not yet run. Returns
    // whether the phantom entered at once instead (then it holds the lock).
    template <typename RW>
    static bool arrive(RW& m, bool writer) {
        auto& impl = impl_of(m);
        namespace rww = read_write_word;
        rww::word_type w = impl.m_word.load(std::memory_order_relaxed);
        for (;;) {
            rww::step s = writer ? rww::write_lock(impl.m_sp, w, true) : rww::read_lock(impl.m_sp, w, true);
            if (impl.m_word.compare_exchange_weak(w, s.next, std::memory_order_acq_rel, std::memory_order_relaxed))
                return s.result == rww::done;
        }
    }
    // A phantom reader asks for promotion; true when it is at once the writer.
    template <typename RW>
    static bool promote(RW& m) {
        auto& impl = impl_of(m);
        namespace rww = read_write_word;
        rww::word_type w = impl.m_word.load(std::memory_order_relaxed);
        for (;;) {
            rww::step s = rww::promote(w, true);
            if (impl.m_word.compare_exchange_weak(w, s.next, std::memory_order_acq_rel, std::memory_order_relaxed))
                return s.result == rww::done;
        }
    }
    // A phantom takes a grant of its kind; false when none is outstanding. It then
    // holds what it was granted and releases it through the ordinary operations.
    // A phantom plays whichever chosen thread the test means, so it takes any unit.
    // A phantom reader admitted by its turn has nothing to take: its turn granted
    // it a read lock, which the word shows held.
    enum grant_kind { reader_grant, writer_grant, promotion_grant };
    template <typename RW>
    static bool take_grant(RW& m, grant_kind kind) {
        auto& impl = impl_of(m);
        if (kind == reader_grant && read_write_word::readers_by_turn(impl.m_sp))
            return (impl.m_word.load(std::memory_order_acquire) & read_write_word::readers_mask) != 0;
        read_write_grants& g = kind == reader_grant   ? impl.m_grants.readers
                               : kind == writer_grant ? impl.m_grants.writers
                                                      : impl.m_grants.promotion;
        read_write_grants::word_type w = g.word.load(std::memory_order_relaxed);
        while ((w & read_write_grants::units_mask) > 0) {
            if (g.word.compare_exchange_weak(w, w - 1, std::memory_order_acquire, std::memory_order_relaxed))
                return true;
        }
        return false;
    }

    // Replaces the state word, for the checks of states no sequence of operations
    // reaches; the mutex must not be in use.
    template <typename RW>
    static void plant(RW& m, read_write_word::word_type w) {
        impl_of(m).m_word.store(w);
    }

    // The grants of one kind, to aim a sleep pause at them.
    template <typename RW>
    static const read_write_grants& grants(RW& m, grant_kind kind) {
        auto& impl = impl_of(m);
        return kind == reader_grant   ? impl.m_grants.readers
               : kind == writer_grant ? impl.m_grants.writers
                                      : impl.m_grants.promotion;
    }

    // Threads asleep on the grants of one kind: for a unit, and for the next turn.
    template <typename RW>
    static int sleepers(RW& m, grant_kind kind) {
        const read_write_grants::word_type w = grants(m, kind).word.load(std::memory_order_acquire);
        return static_cast<int>((w & read_write_grants::sleepers_mask) / read_write_grants::one_sleeper);
    }
    template <typename RW>
    static bool newcomers_asleep(RW& m, grant_kind kind) {
        return (grants(m, kind).word.load(std::memory_order_acquire) & read_write_grants::newcomers_asleep) != 0;
    }

private:
    static int units(const read_write_grants& g) {
        return static_cast<int>(g.word.load(std::memory_order_acquire) & read_write_grants::units_mask);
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
#define EXPECT_COUNTS(m, pred)                                                                     \
    EXPECT_TRUE(vorel_test::counts_reach(m, [&](const vorel_test::rw_counts& c) { return pred; })) \
        << vorel_test::rw_access::counts(m)

#endif
