// The scoped read-write locks: the combined locks and their set operations, the
// single-mode read and write locks, misuse, release on exceptions, and that no
// operation allocates.
#include <vorel/thread/read_write_mutex.hpp>

#include <gtest/gtest.h>

#include "support/read_write_access.hpp"
#include "support/test_support.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace rwp = vorel::read_write_scheduling_policy;
namespace rwls = vorel::read_write_lock_state;
using vorel_test::eventually;
using vorel_test::helper_thread;
using vorel_test::rw_access;
using vorel_test::rw_counts;
using vorel_test::xtime_in;

typedef rwls::read_write_lock_state_enum lock_state;

const char* state_name(lock_state s) {
    // A value that is neither unlocked nor read_locked is labelled "write_locked", so the label
    // tells states apart only among the three that the tests loop over.
    return s == rwls::unlocked ? "unlocked" : s == rwls::read_locked ? "read_locked" : "write_locked";
}

// The mutex state that a lock object holding `s` alone must leave.
int mutex_state_for(lock_state s) {
    // The numbers are those of rw_counts::state: 0 is free, a positive n means n read locks, -1
    // means write-locked. One lock object alone can add only a single read lock, hence 1;
    // run_set_rows adds 1 more when a second reader is present.
    return s == rwls::unlocked ? 0 : s == rwls::read_locked ? 1 : -1;
}

// Which operations a lock offers: blocking ones only, try ones too, or timed ones too.
enum lock_level { blocking_level, try_level, timed_level };

// The read-write mutex class and its combined lock, for the typed tests.
template <typename RW, typename Lock, lock_level Level>
struct combined {
    typedef RW mutex_type;
    typedef Lock lock_type;
    // A compile-time constant, because steps_of tests it with if constexpr. The tests compare
    // levels with >=, so the enumerators must stay in the order blocking, try, timed.
    static constexpr lock_level level = Level;
};
typedef combined<vorel::read_write_mutex, vorel::read_write_mutex::scoped_read_write_lock, blocking_level> plain_lock;
typedef combined<vorel::try_read_write_mutex, vorel::try_read_write_mutex::scoped_try_read_write_lock, try_level>
    try_lock;
typedef combined<vorel::timed_read_write_mutex, vorel::timed_read_write_mutex::scoped_timed_read_write_lock,
                 timed_level>
    timed_lock;

struct combined_names {
    // The type alone decides the name and the index is ignored. The last return has no test of its
    // own, so a fourth combined kind would be listed as the timed lock until it gets a branch
    // here.
    template <typename C>
    static std::string GetName(int) {
        if (std::is_same<C, plain_lock>::value)
            return "scoped_read_write_lock";
        if (std::is_same<C, try_lock>::value)
            return "scoped_try_read_write_lock";
        return "scoped_timed_read_write_lock";
    }
};

// ---------------------------------------------------------------------------
// Combined locks: behaviour common to all three

template <typename C>
class CombinedLock : public ::testing::Test {};
typedef ::testing::Types<plain_lock, try_lock, timed_lock> combined_kinds;
TYPED_TEST_SUITE(CombinedLock, combined_kinds, combined_names);

// The combined locks that have the operations that never wait.
template <typename C>
class CombinedTryLock : public ::testing::Test {};
typedef ::testing::Types<try_lock, timed_lock> combined_try_kinds;
TYPED_TEST_SUITE(CombinedTryLock, combined_try_kinds, combined_names);

// One mutex serves all three passes. Each lock object must therefore give its mode back at the end
// of its pass: a read lock left over from the second pass would make the write lock of the third
// wait forever.
TYPED_TEST(CombinedLock, AccessorsAgreeInEveryState) {
    typename TypeParam::mutex_type m(rwp::writer_priority);
    for (lock_state s : {rwls::unlocked, rwls::read_locked, rwls::write_locked}) {
        SCOPED_TRACE(state_name(s));
        typename TypeParam::lock_type l(m, s);
        EXPECT_EQ(l.state(), s);
        EXPECT_EQ(l.locked(), s != rwls::unlocked);
        EXPECT_EQ(l.read_locked(), s == rwls::read_locked);
        EXPECT_EQ(l.write_locked(), s == rwls::write_locked);
        // The conversion to const void* is the lock's truth test: non-null while either mode is
        // held, null when unlocked.
        EXPECT_EQ(static_cast<const void*>(l) != nullptr, s != rwls::unlocked);
        EXPECT_EQ(rw_access::counts(m).state, mutex_state_for(s));
    }
    EXPECT_TRUE(rw_access::counts(m).idle());
}

// The lock is the only user of the mutex, so no step waits, not even promote. The state runs 0, 1,
// -1, 1, 0, -1, 0. The unlock before write_lock is needed, since write_lock fits only an unlocked
// lock object.
TYPED_TEST(CombinedLock, SingleStepsMoveBetweenTheModes) {
    typename TypeParam::mutex_type m(rwp::reader_priority);
    typename TypeParam::lock_type l(m, rwls::unlocked);
    l.read_lock();
    EXPECT_EQ(rw_access::counts(m).state, 1);
    l.promote();
    EXPECT_EQ(rw_access::counts(m).state, -1);
    l.demote();
    EXPECT_EQ(rw_access::counts(m).state, 1);
    l.unlock();
    l.write_lock();
    EXPECT_EQ(rw_access::counts(m).state, -1);
    l.unlock();
    EXPECT_TRUE(rw_access::counts(m).idle());
}

// Every single-step request that does not fit the lock's state throws lock_error
// and touches neither the lock object nor the mutex.
template <typename Lock>
struct step {
    const char* name;
    lock_state needs;  // unlocked, read_locked, write_locked; unlock needs "any held", see held_only
    // When set, `needs` is not read at all and both held modes fit; the unlock row's `unlocked` is
    // just a filler.
    bool held_only;
    // Type-erased so that lambdas of different types fit in one vector. A result, such as that of
    // a try call, is dropped: only the exception matters here.
    std::function<void(Lock&)> call;
};

// Every single-step request of the combined lock C.
template <typename C>
std::vector<step<typename C::lock_type>> steps_of() {
    typedef typename C::lock_type Lock;
    // Each row names the state in which its request is legal. expect_misfits_refused makes the
    // call in the other states, so a wrong `needs` would turn a legal call into an expected
    // failure.
    std::vector<step<Lock>> steps = {
        {"read_lock", rwls::unlocked, false, [](Lock& l) { l.read_lock(); }},
        {"write_lock", rwls::unlocked, false, [](Lock& l) { l.write_lock(); }},
        {"unlock", rwls::unlocked, true, [](Lock& l) { l.unlock(); }},
        {"demote", rwls::write_locked, false, [](Lock& l) { l.demote(); }},
        {"promote", rwls::read_locked, false, [](Lock& l) { l.promote(); }},
    };
    // For a blocking lock this branch is discarded at compile time, so its lambdas are never
    // instantiated for a lock type that lacks the try operations. The timed branch below works the
    // same way.
    if constexpr (C::level >= try_level) {
        steps.push_back({"try_read_lock", rwls::unlocked, false, [](Lock& l) { l.try_read_lock(); }});
        steps.push_back({"try_write_lock", rwls::unlocked, false, [](Lock& l) { l.try_write_lock(); }});
        steps.push_back({"try_demote", rwls::write_locked, false, [](Lock& l) { l.try_demote(); }});
        steps.push_back({"try_promote", rwls::read_locked, false, [](Lock& l) { l.try_promote(); }});
    }
    if constexpr (C::level >= timed_level) {
        // The deadline is computed when the lambda runs, not when the table is built, so it cannot
        // have run out by the time a later row is reached.
        steps.push_back({"timed_read_lock", rwls::unlocked, false, [](Lock& l) { l.timed_read_lock(xtime_in(1000)); }});
        steps.push_back(
            {"timed_write_lock", rwls::unlocked, false, [](Lock& l) { l.timed_write_lock(xtime_in(1000)); }});
        steps.push_back({"timed_demote", rwls::write_locked, false, [](Lock& l) { l.timed_demote(xtime_in(1000)); }});
        steps.push_back({"timed_promote", rwls::read_locked, false, [](Lock& l) { l.timed_promote(xtime_in(1000)); }});
        // The steady-clock forms, each operation once with a time point and once with a duration.
        const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(1); };
        const std::chrono::seconds second(1);
        // `soon` and `second` are captured by value because the closures outlive this function
        // inside the returned vector.
        steps.push_back({"timed_read_lock until a steady point", rwls::unlocked, false,
                         [soon](Lock& l) { l.timed_read_lock(soon()); }});
        steps.push_back({"timed_read_lock for a duration", rwls::unlocked, false,
                         [second](Lock& l) { l.timed_read_lock(second); }});
        steps.push_back({"timed_write_lock until a steady point", rwls::unlocked, false,
                         [soon](Lock& l) { l.timed_write_lock(soon()); }});
        steps.push_back({"timed_write_lock for a duration", rwls::unlocked, false,
                         [second](Lock& l) { l.timed_write_lock(second); }});
        steps.push_back({"timed_demote until a steady point", rwls::write_locked, false,
                         [soon](Lock& l) { l.timed_demote(soon()); }});
        steps.push_back(
            {"timed_demote for a duration", rwls::write_locked, false, [second](Lock& l) { l.timed_demote(second); }});
        steps.push_back({"timed_promote until a steady point", rwls::read_locked, false,
                         [soon](Lock& l) { l.timed_promote(soon()); }});
        steps.push_back(
            {"timed_promote for a duration", rwls::read_locked, false, [second](Lock& l) { l.timed_promote(second); }});
    }
    // The table has 5 rows for the plain lock, 9 with the try operations and 21 with the timed
    // ones.
    return steps;
}

// RW appears in no parameter, so callers must name it; Lock is deduced from the steps.
template <typename RW, typename Lock>
void expect_misfits_refused(const std::vector<step<Lock>>& steps) {
    RW m(rwp::alternating_many_reads);
    for (const step<Lock>& st : steps) {
        for (lock_state s : {rwls::unlocked, rwls::read_locked, rwls::write_locked}) {
            // demote needs write_locked, so it is called on an unlocked and on a read-locked
            // object; unlock is held_only, so it is called only on an unlocked one. That makes two
            // calls for each row except one for unlock: 9 for the plain lock, 17 for the try lock
            // and 41 for the timed lock.
            bool fits = st.held_only ? s != rwls::unlocked : s == st.needs;
            if (fits)
                continue;
            SCOPED_TRACE(std::string(st.name) + " on " + state_name(s));
            Lock l(m, s);
            // Taken after the lock object has its mode, because acquiring it changes the state and
            // can change the turn flag by itself.
            rw_counts before = rw_access::counts(m);
            EXPECT_THROW(st.call(l), vorel::lock_error);
            EXPECT_EQ(l.state(), s);
            rw_counts after = rw_access::counts(m);
            EXPECT_EQ(after.state, before.state) << after;
            // The state alone would miss a request that took the mutex and gave it back before
            // throwing. The turn flag can show that: a read lock clears it and a write lock sets
            // it.
            EXPECT_EQ(after.readers_next, before.readers_next) << "the mutex was touched";
        }
    }
}

TYPED_TEST(CombinedLock, RequestsThatDoNotFitThrowBeforeTheMutexIsTouched) {
    expect_misfits_refused<typename TypeParam::mutex_type>(steps_of<TypeParam>());
}

TYPED_TEST(CombinedLock, ScopeLeftByAnExceptionReleasesEitherMode) {
    typename TypeParam::mutex_type m(rwp::writer_priority);
    for (lock_state s : {rwls::read_locked, rwls::write_locked}) {
        SCOPED_TRACE(state_name(s));
        try {
            // Declared inside the try block, so unwinding destroys it before the handler ends and
            // the idle check below sees the released mutex. The write pass would block here if the
            // read pass had leaked its lock.
            typename TypeParam::lock_type l(m, s);
            throw std::runtime_error("leave the scope");
        } catch (const std::runtime_error&) {
        }
        EXPECT_TRUE(rw_access::counts(m).idle()) << rw_access::counts(m);
    }
}

// ---------------------------------------------------------------------------
// set_lock, try_set_lock, timed_set_lock

struct set_row {
    // `from` is the mode the lock object is constructed with, `to` the one then asked for.
    lock_state from, to;
    // Read only by the set_lock test. The try and timed forms take no such argument, and their
    // rows leave it false.
    bool allow_unlock;
    bool other_reader;  // another thread's read lock is held meanwhile
    // For set_lock the meaning depends on allow_unlock. Without it, true means the requested state
    // was reached; with it, true means the lock was released on the way. The try and timed forms
    // return true when the state was reached.
    bool result;
    lock_state end;
};

// The set_lock table; `promotes` says whether the template tries a promotion first.
std::vector<set_row> set_lock_rows(bool promotes) {
    std::vector<set_row> rows;
    for (bool allow : {true, false}) {
        for (lock_state from : {rwls::unlocked, rwls::read_locked, rwls::write_locked}) {
            for (lock_state to : {rwls::unlocked, rwls::read_locked, rwls::write_locked}) {
                // The only pair whose outcome depends on `promotes`, so it gets its own row below.
                // Without a promotion attempt and with unlocking allowed, the lock is released and
                // retaken: true, ending write_locked. With unlocking forbidden it is refused:
                // false, still read_locked. With a promotion the result is !allow, as for the
                // other pairs.
                if (from == rwls::read_locked && to == rwls::write_locked)
                    continue;
                rows.push_back({from, to, allow, false, !allow, to});
            }
        }
        // Read to write with nobody else reading: released on the way, or promoted.
        rows.push_back({rwls::read_locked, rwls::write_locked, allow, false, promotes ? !allow : allow,
                        promotes || allow ? rwls::write_locked : rwls::read_locked});
    }
    // Another reader keeps the promotion from succeeding: refused without allow_unlock.
    rows.push_back({rwls::read_locked, rwls::write_locked, false, true, false, rwls::read_locked});
    // 19 rows: nine for each value of allow_unlock, plus the refusal. The same case with unlocking
    // allowed must not be added: run_set_rows holds the other read lock in the calling thread, so
    // the call would never return. SetLockWithUnlockAllowedWaitsOutAnotherReader uses a second
    // thread for it.
    return rows;
}

template <typename RW, typename Lock, typename Call>
void run_set_rows(const std::vector<set_row>& rows, Call call) {
    for (const set_row& r : rows) {
        SCOPED_TRACE(std::string(state_name(r.from)) + " -> " + state_name(r.to) +
                     (r.allow_unlock ? ", unlock allowed" : "") + (r.other_reader ? ", other reader" : ""));
        // A new mutex for each row, so that no row inherits a turn flag or a lock from the one
        // before.
        RW m(rwp::reader_priority);
        // The other reader is a second lock object in this same thread, since the mutex counts
        // read locks. It stays held until the row ends, so an operation run here must be able to
        // finish without its release.
        std::unique_ptr<typename RW::scoped_read_lock> other;
        if (r.other_reader)
            other.reset(new typename RW::scoped_read_lock(m));
        Lock l(m, r.from);
        EXPECT_EQ(call(l, r), r.result);
        EXPECT_EQ(l.state(), r.end);
        // A refused promotion beside the other reader leaves 1 + 1 = 2, and a refused write
        // request from unlocked leaves 0 + 1 = 1. Rows with another reader must not end
        // write_locked, for which this sum would give 0.
        EXPECT_EQ(rw_access::counts(m).state, mutex_state_for(r.end) + (r.other_reader ? 1 : 0));
    }
}

// The locks with try operations try a promotion first.
TYPED_TEST(CombinedLock, SetLockFollowsItsTable) {
    auto set = [](auto& l, const set_row& r) { return l.set_lock(r.to, r.allow_unlock); };
    run_set_rows<typename TypeParam::mutex_type, typename TypeParam::lock_type>(
        set_lock_rows(TypeParam::level >= try_level), set);
}

// The release-and-relock path of set_lock waits for the write lock like write_lock.
TYPED_TEST(CombinedLock, SetLockWithUnlockAllowedWaitsOutAnotherReader) {
    typename TypeParam::mutex_type m(rwp::writer_priority);
    auto other = std::make_unique<typename TypeParam::mutex_type::scoped_read_lock>(m);
    // Starts at -1 so that a call that never returned differs from one that returned false (0) or
    // true (1).
    std::atomic<int> result{-1};
    helper_thread t([&] {
        typename TypeParam::lock_type l(m, rwls::read_locked);
        result = l.set_lock(rwls::write_locked, true);
        EXPECT_EQ(l.state(), rwls::write_locked);
    });
    // The read lock may be dropped only once the helper is counted as waiting. Dropped earlier, it
    // could leave the helper as the sole reader, and a lock that tries a promotion first would
    // succeed at once and return false.
    EXPECT_TRUE(eventually([&] { return rw_access::counts(m).waiting_writers == 1; })) << rw_access::counts(m);
    other.reset();
    t.join();
    EXPECT_EQ(result.load(), 1) << "the read lock was given up on the way";
}

// try_set_lock and timed_set_lock: true exactly when the lock is now in the state asked for.
std::vector<set_row> attempt_rows() {
    std::vector<set_row> rows;
    for (lock_state from : {rwls::unlocked, rwls::read_locked, rwls::write_locked})
        for (lock_state to : {rwls::unlocked, rwls::read_locked, rwls::write_locked})
            rows.push_back({from, to, false, false, true, to});
    // Beside another reader, a read lock cannot become a write lock and stays as it was, an
    // unlocked object cannot get the write lock, but a second read lock is granted. With the nine
    // uncontended pairs this makes 12 rows.
    rows.push_back({rwls::read_locked, rwls::write_locked, false, true, false, rwls::read_locked});
    rows.push_back({rwls::unlocked, rwls::write_locked, false, true, false, rwls::unlocked});
    rows.push_back({rwls::unlocked, rwls::read_locked, false, true, true, rwls::read_locked});
    return rows;
}

TYPED_TEST(CombinedTryLock, TrySetLockFollowsItsTable) {
    auto attempt = [](auto& l, const set_row& r) { return l.try_set_lock(r.to); };
    run_set_rows<typename TypeParam::mutex_type, typename TypeParam::lock_type>(attempt_rows(), attempt);
}

TEST(TimedSetLock, FollowsItsTable) {
    auto attempt = [](auto& l, const set_row& r) {
        // Two of the rows with another reader can end only by timing out, so their wait is kept
        // short. The other rows are granted without waiting, so the long limit costs no time and
        // leaves room for a slow machine.
        return l.timed_set_lock(r.to, xtime_in(r.other_reader ? 50 : 5000));
    };
    run_set_rows<vorel::timed_read_write_mutex, vorel::timed_read_write_mutex::scoped_timed_read_write_lock>(
        attempt_rows(), attempt);
}

// ---------------------------------------------------------------------------
// Single-mode locks

using vorel::detail::thread::scoped_read_lock;
using vorel::detail::thread::scoped_timed_read_lock;
using vorel::detail::thread::scoped_timed_write_lock;
using vorel::detail::thread::scoped_try_read_lock;
using vorel::detail::thread::scoped_try_write_lock;
using vorel::detail::thread::scoped_write_lock;

// Lock is a template, not a type, so that one lock template can be paired with each mutex class.
template <typename RW, template <typename> class Lock>
struct single {
    typedef RW mutex_type;
    typedef Lock<RW> lock_type;
    // Found by comparing types: a lock template not listed here counts as a read lock, and one not
    // listed under `level` counts as blocking. A new lock kind must be added to both.
    static constexpr bool writes = std::is_same<Lock<RW>, scoped_write_lock<RW>>::value ||
                                   std::is_same<Lock<RW>, scoped_try_write_lock<RW>>::value ||
                                   std::is_same<Lock<RW>, scoped_timed_write_lock<RW>>::value;
    static constexpr lock_level level = std::is_same<Lock<RW>, scoped_timed_read_lock<RW>>::value ||
                                                std::is_same<Lock<RW>, scoped_timed_write_lock<RW>>::value
                                            ? timed_level
                                        : std::is_same<Lock<RW>, scoped_try_read_lock<RW>>::value ||
                                                std::is_same<Lock<RW>, scoped_try_write_lock<RW>>::value
                                            ? try_level
                                            : blocking_level;
};

// SingleModeLock/try_read_write_mutex_scoped_try_write_lock rather than SingleModeLock/5.
struct single_names {
    template <typename S>
    static std::string GetName(int) {
        // A blocking lock has an empty middle part, giving a name that ends in "_scoped_read_lock"
        // or "_scoped_write_lock".
        const char* const level = S::level == timed_level ? "timed_" : S::level == try_level ? "try_" : "";
        return vorel_test::rw_kind_names::GetName<typename S::mutex_type>(0) + "_scoped_" + level +
               (S::writes ? "write" : "read") + "_lock";
    }
};

template <typename S>
class SingleModeLock : public ::testing::Test {};
// Each mutex class is paired with the locks up to its own level: 2 for the plain class, 4 for the
// try class and 6 for the timed one.
typedef ::testing::Types<
    single<vorel::read_write_mutex, scoped_read_lock>, single<vorel::read_write_mutex, scoped_write_lock>,
    single<vorel::try_read_write_mutex, scoped_read_lock>, single<vorel::try_read_write_mutex, scoped_try_read_lock>,
    single<vorel::try_read_write_mutex, scoped_write_lock>, single<vorel::try_read_write_mutex, scoped_try_write_lock>,
    single<vorel::timed_read_write_mutex, scoped_read_lock>,
    single<vorel::timed_read_write_mutex, scoped_try_read_lock>,
    single<vorel::timed_read_write_mutex, scoped_timed_read_lock>,
    single<vorel::timed_read_write_mutex, scoped_write_lock>,
    single<vorel::timed_read_write_mutex, scoped_try_write_lock>,
    single<vorel::timed_read_write_mutex, scoped_timed_write_lock>>
    single_kinds;
TYPED_TEST_SUITE(SingleModeLock, single_kinds, single_names);

TYPED_TEST(SingleModeLock, HoldsItsModeAndRefusesMisfits) {
    typename TypeParam::mutex_type m(rwp::writer_priority);
    const int held = TypeParam::writes ? -1 : 1;
    {
        // With false as second argument the lock object starts without the lock; with the mutex
        // alone, as further down, the constructor acquires it.
        typename TypeParam::lock_type l(m, false);
        EXPECT_FALSE(l.locked());
        EXPECT_EQ(static_cast<const void*>(l), nullptr);
        EXPECT_THROW(l.unlock(), vorel::lock_error);
        l.lock();
        EXPECT_TRUE(l.locked());
        EXPECT_NE(static_cast<const void*>(l), nullptr);
        EXPECT_EQ(rw_access::counts(m).state, held);
        // The misuse has to be caught before any waiting: a second write lock would wait for
        // itself, and a second read lock would raise the state to 2.
        EXPECT_THROW(l.lock(), vorel::lock_error);
        EXPECT_TRUE(l.locked());
        EXPECT_EQ(rw_access::counts(m).state, held);
        l.unlock();
        EXPECT_FALSE(l.locked());
    }
    EXPECT_TRUE(rw_access::counts(m).idle());
    {
        typename TypeParam::lock_type l(m);
        EXPECT_TRUE(l.locked());
    }
    EXPECT_TRUE(rw_access::counts(m).idle());
    try {
        typename TypeParam::lock_type l(m);
        throw std::runtime_error("leave the scope");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(rw_access::counts(m).idle()) << rw_access::counts(m);
}

TEST(SingleModeLock, FailedTryLeavesTheLockFreeToLockLater) {
    vorel::timed_read_write_mutex m(rwp::writer_priority);
    // Held through a pointer so that it can be released in mid-test while the four lock objects
    // below live on.
    auto holder = std::make_unique<vorel::timed_read_write_mutex::scoped_write_lock>(m);
    vorel::timed_read_write_mutex::scoped_try_write_lock w(m, false);
    vorel::timed_read_write_mutex::scoped_try_read_lock r(m, false);
    vorel::timed_read_write_mutex::scoped_timed_read_lock tr(m, false);
    vorel::timed_read_write_mutex::scoped_timed_write_lock tw(m, false);
    EXPECT_FALSE(w.try_lock());
    EXPECT_FALSE(r.try_lock());
    EXPECT_FALSE(tr.try_lock());
    // The same object has just failed a try, so this also shows that a failed attempt leaves it
    // usable. The timed calls can return only after their deadline, as the holder stays in place.
    EXPECT_FALSE(tr.timed_lock(xtime_in(20)));
    EXPECT_FALSE(tw.timed_lock(xtime_in(20)));
    EXPECT_FALSE(w.locked() || r.locked() || tr.locked() || tw.locked());
    EXPECT_EQ(tr.state(), rwls::unlocked);
    EXPECT_EQ(tw.state(), rwls::unlocked);
    holder.reset();
    // From here on the mutex is free, and the lock objects take it one after another in this
    // thread. Each must unlock before the next asks, or the next timed_lock would run into its
    // deadline.
    w.lock();
    EXPECT_TRUE(w.locked());
    w.unlock();
    EXPECT_TRUE(tw.timed_lock(xtime_in(1000)));
    EXPECT_EQ(tw.state(), rwls::write_locked);
    tw.unlock();
    EXPECT_TRUE(tr.timed_lock(xtime_in(1000)));
    EXPECT_EQ(tr.state(), rwls::read_locked);
    tr.unlock();
    EXPECT_EQ(tr.state(), rwls::unlocked);
}

// ---------------------------------------------------------------------------
// No operation allocates

TEST(ReadWriteAllocation, NoOperationAllocatesUncontendedOrWaiting) {
    typedef vorel::timed_read_write_mutex rw;
    for (rwp::read_write_scheduling_policy_enum sp : vorel_test::all_policies) {
        SCOPED_TRACE(vorel_test::policy_name(sp));
        rw m(sp);
        // Read after the mutex and the trace message exist, so that only the lock operations are
        // measured.
        std::size_t before = vorel_test::allocation_count();
        {
            rw::scoped_timed_read_write_lock l(m, rwls::read_locked);
            // Results are not checked, but each step needs the mode the previous one should have
            // left. If try_promote failed, for example, the lock would still be read-locked and
            // try_demote would throw lock_error.
            l.promote();
            l.demote();
            l.try_promote();
            l.try_demote();
            l.timed_promote(xtime_in(100));
            l.timed_demote(xtime_in(100));
            l.unlock();
            l.try_write_lock();
            l.unlock();
            l.timed_read_lock(xtime_in(100));
            l.set_lock(rwls::write_locked, true);
            l.try_set_lock(rwls::read_locked);
            l.timed_set_lock(rwls::unlocked, xtime_in(100));
        }
        EXPECT_EQ(vorel_test::allocation_count() - before, 0u);

        // The waiting paths: a writer that blocks, a reader that times out.
        auto first = std::make_unique<rw::scoped_read_lock>(m);
        // Starts at 1 so that the final check fails if the helper never stores its count. It needs
        // no atomic, as it is read only after the join.
        std::size_t waiting_allocations = 1;
        helper_thread t([&] {
            // Counted from inside the helper, which leaves out what starting the thread costs.
            std::size_t start = vorel_test::allocation_count();
            {
                rw::scoped_write_lock w(m);  // waits for the first reader
                // The same thread already holds the write lock, so this reader cannot be admitted
                // and its timed_lock must run to the deadline.
                rw::scoped_timed_read_lock r(m, false);
                r.timed_lock(xtime_in(50));  // waits behind the write lock and gives up
            }
            // Read after the inner scope has closed, so that releasing both locks is measured too.
            waiting_allocations = vorel_test::allocation_count() - start;
        });
        EXPECT_TRUE(eventually([&] { return rw_access::counts(m).waiting_writers == 1; }));
        // Released only after the writer is seen waiting; otherwise it might get the lock at once
        // and the blocking path would go unmeasured.
        first.reset();
        t.join();
        EXPECT_EQ(waiting_allocations, 0u);
    }
}

}  // namespace
