#include <vorel/thread/exceptions.hpp>
#include <vorel/thread/once.hpp>
#include <vorel/thread/tss.hpp>

#include <gtest/gtest.h>

#include "support/fork_registration_pause.hpp"
#include "support/leak_check.hpp"
#include "support/test_support.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using vorel::detail::tss;
using vorel_test::fail_next;
using vorel_test::helper_thread;
using vorel_test::posix_call;

typedef vorel::function1<void, void*> handler;

// Every thread that ends runs the handler of every slot up to the highest it
// set, slots of earlier tests included, so handlers and what they write to live
// as long as the process. Each handler records its tag and value, together with
// the token of the thread it ran in; a thread under test sets its token first.
struct exit_record {
    int token;
    int tag;
    void* value;
};

std::mutex log_mutex;
std::vector<exit_record>& exit_log() {
    static std::vector<exit_record>* log = new std::vector<exit_record>;
    return *log;
}
thread_local int t_token = 0;
std::atomic<int> next_token{1};
std::atomic<int> next_tag{1};

// A new handler, never freed, that records its calls under a fresh tag.
handler* recording_handler(int* tag_out = nullptr) {
    int tag = next_tag++;
    if (tag_out)
        *tag_out = tag;
    return new handler([tag](void* value) {
        std::lock_guard<std::mutex> lock(log_mutex);
        exit_log().push_back(exit_record{t_token, tag, value});
    });
}

std::vector<exit_record> records_of(int token) {
    std::lock_guard<std::mutex> lock(log_mutex);
    std::vector<exit_record> mine;
    for (const exit_record& r : exit_log())
        if (r.token == token)
            mine.push_back(r);
    return mine;
}

// Runs body in a new thread with a fresh token and returns that token once the
// thread has ended and its handlers have run.
int run_in_thread(const std::function<void()>& body) {
    int token = next_token++;
    helper_thread t(
        [&] {
            t_token = token;
            body();
        },
        "thread using thread-specific storage");
    t.join();
    return token;
}

// The slot number of s: a thread that sets only s runs one handler per slot up
// to and including it.
unsigned slot_number(tss& s) {
    static int marker;
    int token = run_in_thread([&] { s.set(&marker); });
    std::vector<exit_record> records = records_of(token);
    EXPECT_FALSE(records.empty());
    EXPECT_EQ(records.back().value, &marker);
    return static_cast<unsigned>(records.size() - 1);
}

TEST(Tss, ValuesBelongToEachThread) {
    tss slot(recording_handler());
    int mine = 0;
    int theirs = 0;
    slot.set(&mine);
    void* seen_before = &mine;
    void* seen_after = nullptr;
    run_in_thread([&] {
        seen_before = slot.get();
        slot.set(&theirs);
        seen_after = slot.get();
    });
    EXPECT_EQ(seen_before, nullptr);
    EXPECT_EQ(seen_after, &theirs);
    EXPECT_EQ(slot.get(), &mine);
    slot.set(nullptr);
}

TEST(Tss, SlotNumbersGrowByOneAcrossAllThreads) {
    tss first(recording_handler());
    tss second(recording_handler());
    tss* third = nullptr;
    run_in_thread([&] { third = new tss(recording_handler()); });
    unsigned n = slot_number(first);
    EXPECT_EQ(slot_number(second), n + 1);
    EXPECT_EQ(slot_number(*third), n + 2);
    delete third;
}

TEST(Tss, ThreadThatNeverSetsGetsNullAndRunsNoHandler) {
    tss slot(recording_handler());
    void* seen = &seen;
    std::size_t allocations = 0;
    int token = run_in_thread([&] {
        std::size_t before = vorel_test::allocation_count();
        seen = slot.get();
        allocations = vorel_test::allocation_count() - before;
    });
    EXPECT_EQ(seen, nullptr);
    EXPECT_EQ(allocations, 0u) << "get allocated";
    EXPECT_TRUE(records_of(token).empty());
}

TEST(Tss, ArrayIsSizedByTheHighestSlotSet) {
    const int count = 6;
    tss* slots[count];
    int tags[count];
    for (int i = 0; i < count; ++i)
        slots[i] = new tss(recording_handler(&tags[i]));
    int value = 0;
    std::vector<void*> seen;
    std::size_t records_before_exit = 1;
    int token = run_in_thread([&] {
        slots[count - 1]->set(&value);
        for (tss* s : slots)
            seen.push_back(s->get());
        records_before_exit = records_of(t_token).size();
    });
    for (int i = 0; i < count - 1; ++i)
        EXPECT_EQ(seen[i], nullptr) << "slot " << i;
    EXPECT_EQ(seen[count - 1], &value);
    EXPECT_EQ(records_before_exit, 0u);
    std::vector<exit_record> records = records_of(token);
    ASSERT_EQ(records.size(), slot_number(*slots[count - 1]) + 1);
    for (tss* s : slots)
        delete s;
}

TEST(Tss, HandlersRunAtExitInSlotOrderOncePerEntryNullsIncluded) {
    int tags[3];
    tss a(recording_handler(&tags[0]));
    tss b(recording_handler(&tags[1]));
    tss c(recording_handler(&tags[2]));
    int x = 0, z = 0;
    int token = run_in_thread([&] {
        c.set(&z);
        a.set(&x);
    });
    std::vector<exit_record> records = records_of(token);
    std::vector<exit_record> ours;
    for (const exit_record& r : records)
        if (r.tag == tags[0] || r.tag == tags[1] || r.tag == tags[2])
            ours.push_back(r);
    ASSERT_EQ(ours.size(), 3u);
    EXPECT_EQ(ours[0].tag, tags[0]);
    EXPECT_EQ(ours[0].value, &x);
    EXPECT_EQ(ours[1].tag, tags[1]);
    EXPECT_EQ(ours[1].value, nullptr);
    EXPECT_EQ(ours[2].tag, tags[2]);
    EXPECT_EQ(ours[2].value, &z);
    // Slots of earlier tests below a, unset here, ran with null values too.
    for (const exit_record& r : records) {
        if (r.tag != tags[0] && r.tag != tags[2]) {
            EXPECT_EQ(r.value, nullptr);
        }
    }
}

TEST(Tss, ReplacingRunsNoHandlerAndCleanupLeavesTheValue) {
    int tag = 0;
    tss slot(recording_handler(&tag));
    int x = 0, y = 0, w = 0;
    std::size_t after_replace = 1;
    std::vector<exit_record> after_cleanup;
    void* kept = nullptr;
    int token = run_in_thread([&] {
        slot.set(&x);
        slot.set(&y);
        after_replace = records_of(t_token).size();
        slot.cleanup(&w);
        after_cleanup = records_of(t_token);
        kept = slot.get();
    });
    EXPECT_EQ(after_replace, 0u);
    ASSERT_EQ(after_cleanup.size(), 1u);
    EXPECT_EQ(after_cleanup[0].tag, tag);
    EXPECT_EQ(after_cleanup[0].value, &w);
    EXPECT_EQ(kept, &y);
    std::vector<exit_record> records = records_of(token);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().tag, tag);
    EXPECT_EQ(records.back().value, &y);
}

// A clean-up handler that holds the thread running it at exit, and with it the
// table's mutex, while its value is the marker, until the test releases it. One
// that is never released aborts the run, so a test never goes on as if it held.
struct held_exit_handler {
    int marker = 0;
    std::atomic<bool> holding{false};
    std::atomic<bool> release{false};
    handler run{[this](void* value) {
        if (value != &marker)
            return;
        holding = true;
        if (!vorel_test::eventually([this] { return release.load(); })) {
            std::fprintf(stderr, "FATAL: a held tss clean-up handler was never released\n");
            std::abort();
        }
    }};
};

// Handlers run under the table's mutex; get and set take no lock, so they go on
// while a handler is held up at another thread's exit.
TEST(Tss, GetAndSetDoNotWaitForAHandlerRunningElsewhere) {
    static held_exit_handler hold;
    tss held(&hold.run);
    tss higher(recording_handler());
    helper_thread ending([&] { held.set(&hold.marker); }, "thread whose exit handler is held up");
    ASSERT_TRUE(vorel_test::eventually([] { return hold.holding.load(); }));
    int x = 0, y = 0;
    void* seen_held = &x;
    void* seen_higher = nullptr;
    std::atomic<bool> done{false};
    // Only this thread's own exit, which runs handlers, waits for the table.
    helper_thread user(
        [&] {
            seen_held = held.get();
            held.set(&x);
            higher.set(&y);  // makes the thread's array, then grows it
            seen_higher = higher.get();
            done = true;
        },
        "thread using its slots while a handler holds the table");
    bool went_on = vorel_test::eventually([&] { return done.load(); });
    hold.release = true;
    user.join();
    ending.join();
    EXPECT_TRUE(went_on) << "get or set waited for the table's mutex";
    EXPECT_EQ(seen_held, nullptr);
    EXPECT_EQ(seen_higher, &y);
}

TEST(Tss, HandlerThatThrowsInCleanupReleasesTheTable) {
    static int refused;
    handler* picky = new handler([](void* value) {
        if (value == &refused)
            throw std::runtime_error("refused");
    });
    tss slot(picky);
    EXPECT_THROW(slot.cleanup(&refused), std::runtime_error);
    helper_thread other(
        [&] {
            slot.cleanup(nullptr);
            tss another(recording_handler());
        },
        "cleanup and construction after a handler threw");
    other.join();
}

TEST(Tss, NullOrEmptyHandlerIsRefusedWithoutTakingASlot) {
    tss before(recording_handler());
    handler empty;
    struct row {
        const char* name;
        handler* pcleanup;
    };
    const row rows[] = {{"null pointer", nullptr}, {"empty wrapper", &empty}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_THROW(tss refused(r.pcleanup), std::invalid_argument);
    }
    tss after(recording_handler());
    EXPECT_EQ(slot_number(after), slot_number(before) + 1);
}

TEST(TssFailure, KeyValueThatCannotBeSetThrowsAndFreesTheArray) {
    tss slot(recording_handler());
    int value = 0;
    run_in_thread([&] {
        vorel_test::fault_guard guard;
        vorel_test::leak_check leaks;
        fail_next(posix_call::setspecific);
        EXPECT_THROW(slot.set(&value), vorel::thread_resource_error);
        leaks.expect_nothing_leaked();
        EXPECT_EQ(slot.get(), nullptr);
        slot.set(&value);
        EXPECT_EQ(slot.get(), &value);
    });
}

TEST(TssFailure, FirstArrayThatCannotBeAllocatedPassesBadAllocOn) {
    tss slot(recording_handler());
    int value = 0;
    run_in_thread([&] {
        vorel_test::fault_guard guard;
        vorel_test::leak_check leaks;
        vorel_test::fail_allocation();
        EXPECT_THROW(slot.set(&value), std::bad_alloc);
        leaks.expect_nothing_leaked(1);
        EXPECT_EQ(slot.get(), nullptr);
    });
}

TEST(TssFailure, ArrayThatCannotGrowThrowsAndKeepsItsValues) {
    tss low(recording_handler());
    tss high(recording_handler());
    int value = 0;
    run_in_thread([&] {
        low.set(&value);
        vorel_test::fault_guard guard;
        vorel_test::leak_check leaks;
        vorel_test::fail_allocation();
        EXPECT_THROW(high.set(&value), vorel::thread_resource_error);
        leaks.expect_nothing_leaked(1);
        EXPECT_EQ(low.get(), &value);
        EXPECT_EQ(high.get(), nullptr);
    });
}

TEST(TssFailure, HandlerThatCannotBeRecordedThrowsAndLeavesTheTable) {
    handler* shared = recording_handler();
    tss before(shared);
    const unsigned most = 4096;
    std::unique_ptr<std::optional<tss>[]> made(new std::optional<tss>[most]);
    unsigned count = 0;
    bool threw = false;
    {
        vorel_test::fault_guard guard;
        // The handler array allocates only when it is full: slots are made, in
        // place and so without allocating, until the growth that the armed fault
        // turns into a failure.
        vorel_test::fail_allocation();
        while (count < most && !threw) {
            try {
                made[count].emplace(shared);
                ++count;
            } catch (const vorel::thread_resource_error&) {
                threw = true;
            }
        }
    }
    ASSERT_TRUE(threw);
    tss after(shared);
    EXPECT_EQ(slot_number(after), slot_number(before) + count + 1);
}

TEST(TssDeathTest, HandlerThatThrowsAtThreadExitEndsTheProcess) {
    static int refused;
    static handler picky([](void* value) {
        if (value == &refused)
            throw std::runtime_error("refused at exit");
    });
    EXPECT_DEATH(
        {
            tss slot(&picky);
            run_in_thread([&] { slot.set(&refused); });
        },
        "refused at exit");
}

// The table is created once per process, so each way its creation can fail is
// tried in a process of its own: that first tss fails, and so does every later
// one, with nothing leaked.
void expect_table_never_created(const std::function<void()>& arm, const char* first_error) {
    vorel::function1<void, void*> noop = [](void*) {};
    vorel_test::leak_check leaks;
    std::size_t failed_allocations = 0;
    const char* first = "none";
    arm();
    try {
        tss slot(&noop);
    } catch (const vorel::thread_resource_error&) {
        first = "thread_resource_error";
    } catch (const std::bad_alloc&) {
        first = "bad_alloc";
        failed_allocations = 1;
    }
    vorel_test::clear_faults();
    vorel_test::clear_allocation_fault();
    const char* second = "none";
    try {
        tss slot(&noop);
    } catch (const vorel::thread_resource_error&) {
        second = "thread_resource_error";
    }
    leaks.expect_nothing_leaked(failed_allocations);
    bool ok = std::string(first) == first_error && std::string(second) == "thread_resource_error" &&
              !testing::Test::HasFailure();
    std::fprintf(stderr, "first tss: %s, second tss: %s\n", first, second);
    std::exit(ok ? 0 : 1);
}

TEST(TssFailureDeathTest, TableThatCannotBeCreatedIsNeverCreated) {
    EXPECT_EXIT(expect_table_never_created([] { vorel_test::fail_allocation(); }, "bad_alloc"),
                testing::ExitedWithCode(0), "")
        << "the table cannot be allocated";
    EXPECT_EXIT(expect_table_never_created([] { fail_next(posix_call::mutex_init); }, "thread_resource_error"),
                testing::ExitedWithCode(0), "")
        << "the table's mutex cannot be made";
    EXPECT_EXIT(expect_table_never_created([] { fail_next(posix_call::key_create); }, "thread_resource_error"),
                testing::ExitedWithCode(0), "")
        << "the table's key cannot be made";
}

// get reads the calling thread's array without asking the POSIX library. It must
// follow every change of that array: made by the first set, regrown by a set on a
// higher slot, and gone once the thread's exit hands it to the handlers (there
// get reads null, and a handler's set makes a new array, cleaned up in a later
// round with its own handler call).
TEST(Tss, GetFollowsTheThreadsArrayFromFirstSetToExit) {
    static int first, second, again;
    static std::vector<void*> exit_values, exit_gets;
    static tss* self = nullptr;
    static handler watching([](void* value) {
        if (value != &first && value != &again)
            return;
        exit_values.push_back(value);
        exit_gets.push_back(self->get());
        if (value == &first)
            self->set(&again);
    });
    tss watched(&watching);
    self = &watched;
    tss higher(recording_handler());
    void* before = &first;
    void* after_set = nullptr;
    void* after_growth = nullptr;
    void* higher_value = nullptr;
    std::size_t get_allocations = 1;
    run_in_thread([&] {
        before = watched.get();
        watched.set(&first);
        std::size_t start = vorel_test::allocation_count();
        after_set = watched.get();
        get_allocations = vorel_test::allocation_count() - start;
        higher.set(&second);
        start = vorel_test::allocation_count();
        after_growth = watched.get();
        higher_value = higher.get();
        get_allocations += vorel_test::allocation_count() - start;
    });
    EXPECT_EQ(get_allocations, 0u) << "get of a slot the thread set allocated";
    EXPECT_EQ(before, nullptr);
    EXPECT_EQ(after_set, &first);
    EXPECT_EQ(after_growth, &first);
    EXPECT_EQ(higher_value, &second);
    EXPECT_EQ(exit_values, (std::vector<void*>{&first, &again}));
    EXPECT_EQ(exit_gets, (std::vector<void*>{nullptr, nullptr}));
}

// The test's own prepare handler, registered after the library's, runs before it.
std::atomic<bool> fork_preparing{false};
void note_fork_preparing() {
    fork_preparing = true;
}

// A fork while another thread runs a handler: the child must find the table free,
// make a slot, run a handler through cleanup, and end a thread that set a value.
// (The thread sanitizer cannot start threads in the child of a threaded process.)
TEST(Tss, ChildForkedDuringAHandlerElsewhereUsesTheTable) {
    static held_exit_handler hold;
    static std::atomic<int> child_calls{0};
    static handler child_handler([](void* value) {
        if (value != nullptr)
            ++child_calls;
    });
    tss held(&hold.run);
    helper_thread ending([&] { held.set(&hold.marker); }, "thread whose exit handler runs across the fork");
    ASSERT_TRUE(vorel_test::eventually([] { return hold.holding.load(); }));
    static bool registered = pthread_atfork(note_fork_preparing, nullptr, nullptr) == 0;
    ASSERT_TRUE(registered);
    fork_preparing = false;
    helper_thread releaser(
        [] {
            if (vorel_test::eventually([] { return fork_preparing.load(); }))
                hold.release = true;
        },
        "thread letting the handler end once the fork began");
    // The child reports through a pipe: the thread sanitizer replaces its exit
    // status with its own (the parent's threads count as leaked there).
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        close(report[0]);
        tss made(&child_handler);
        static int value;
        made.cleanup(&value);
        char outcome = child_calls == 1 ? 'k' : 'h';
#if !defined(__SANITIZE_THREAD__)
        pthread_t t;
        if (pthread_create(
                &t, nullptr,
                [](void* slot) -> void* {
                    static_cast<tss*>(slot)->set(&value);
                    return nullptr;
                },
                &made) != 0 ||
            pthread_join(t, nullptr) != 0)
            outcome = 't';
        else if (outcome == 'k' && child_calls != 2)
            outcome = 'h';
#endif
        ssize_t written = write(report[1], &outcome, 1);
        _exit(written == 1 ? 0 : 1);
    }
    close(report[1]);
    int status = 0;
    bool ended = vorel_test::eventually([&] { return waitpid(child, &status, WNOHANG) == child; });
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    char outcome = 0;
    ssize_t got = read(report[0], &outcome, 1);
    close(report[0]);
    releaser.join();
    ending.join();
    ASSERT_TRUE(ended) << "the child hung on the table";
    ASSERT_EQ(got, 1) << "the child ended without a report";
    EXPECT_EQ(outcome, 'k') << "t: no thread could run in the child; h: a handler did not run";
}

// The first slot of a process creates the table and registers the fork handlers,
// which a fork in another thread runs at once. Here the thread making the first
// slot is held right after the registration while another thread forks: the
// fork must find the table, the child must be able to make and use a slot, and
// so must the parent once the first slot is made. Run in a process of its own,
// where no slot exists yet; the child reports through a pipe, as above ('k': it
// made and used a slot; 'h': the handler did not run).
void fork_while_the_first_slot_is_made() {
    static std::atomic<int> calls{0};
    static handler counting([](void* value) {
        if (value != nullptr)
            ++calls;
    });
    static int value;
    std::optional<tss> first;
    helper_thread maker(
        [&] {
            vorel_test::pause_after_next_fork_registration();
            first.emplace(&counting);
        },
        "thread making the process's first slot");
    if (!vorel_test::eventually(vorel_test::fork_registration_paused)) {
        std::fprintf(stderr, "the first slot registered no fork handlers\n");
        std::exit(2);
    }
    int report[2];
    if (pipe(report) != 0)
        std::exit(3);
    pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        char outcome = 'k';
        // The child's copy of the table's once-control is caught in progress; the
        // C library starts it over in a child, the thread sanitizer's own
        // once-control does not, and so the child could make no slot there.
#if !defined(__SANITIZE_THREAD__)
        tss made(&counting);
        made.cleanup(&value);
        outcome = calls == 1 ? 'k' : 'h';
#endif
        ssize_t written = write(report[1], &outcome, 1);
        _exit(written == 1 ? 0 : 1);
    }
    close(report[1]);
    vorel_test::resume_paused_fork_registration();
    maker.join();
    int status = 0;
    bool ended = child != -1 && vorel_test::eventually([&] { return waitpid(child, &status, WNOHANG) == child; });
    if (child != -1 && !ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    char outcome = 0;
    ssize_t got = read(report[0], &outcome, 1);
    close(report[0]);
    first->set(&value);
    first->cleanup(first->get());
    std::fprintf(stderr, "fork %s, child %s, report %c, parent's handler calls %d\n", child == -1 ? "failed" : "made",
                 ended ? "ended" : "hung", got == 1 ? outcome : '-', calls.load());
    std::exit(ended && got == 1 && outcome == 'k' && calls == 1 ? 0 : 1);
}

TEST(TssDeathTest, ForkWhileTheFirstSlotRegistersItsForkHandlersFindsTheTable) {
    EXPECT_EXIT(fork_while_the_first_slot_is_made(), testing::ExitedWithCode(0), "");
}

#if VOREL_CHECKED
TEST(TssCheckedDeathTest, HandlerMakingASlotOrCallingCleanupIsReported) {
    static handler making([](void* value) {
        if (value != nullptr)
            tss another(recording_handler());
    });
    static handler cleaning([](void* value) {
        if (value != nullptr)
            static_cast<tss*>(value)->cleanup(nullptr);
    });
    EXPECT_DEATH(
        {
            tss s(&making);
            static int marker;
            s.cleanup(&marker);
        },
        "misuse of tss: a clean-up handler made a new slot");
    EXPECT_DEATH(
        {
            static tss s(&making);
            static int marker;
            helper_thread ending([] { s.set(&marker); }, "thread whose exit handler makes a slot");
            ending.join();
        },
        "misuse of tss: a clean-up handler made a new slot");
    EXPECT_DEATH(
        {
            static tss s(&cleaning);
            helper_thread ending([] { s.set(&s); }, "thread whose exit handler calls cleanup");
            ending.join();
        },
        "misuse of tss: a clean-up handler called cleanup");
}
#endif

}  // namespace
