// The callable wrappers function0 and function1: emptiness, independent copies,
// the manager protocol, and copies that throw.
#include <vorel/function/function_template.hpp>

#include <gtest/gtest.h>

#include "support/leak_check.hpp"
#include "support/test_support.hpp"

#include <new>
#include <stdexcept>
#include <string>

namespace {

using vorel::detail::function::any_pointer;
using vorel::detail::function::functor_manager_operation_type;
using vorel::detail::function::manager_type;
// A name without a comma, needed inside EXPECT_THROW: the preprocessor would split function1<void,
// void*> into two macro arguments, since braces do not protect commas.
typedef vorel::function1<void, void*> handler;

// A function object that counts its live instances, keeps a per-instance call
// count, and can be told to throw from its copy constructor.
struct counting_functor {
    // Shared by all instances. Both constructors raise it and the destructor lowers it, so it
    // returns to 0 only when each construction has been matched by one destruction.
    static int live;
    static bool throw_on_copy;

    int calls = 0;
    // Not owned, and copied along with the object: a functor and its copies write to the same int,
    // which therefore shows the count of whichever instance ran last.
    int* last = nullptr;  // receives the instance's call count after each call

    explicit counting_functor(int* out) : last(out) { ++live; }
    counting_functor(const counting_functor& other) : calls(other.calls), last(other.last) {
        // Throws before live is raised. An object whose constructor throws is never destroyed, so
        // counting it first would leave live one too high.
        if (throw_on_copy)
            throw std::runtime_error("copy refused");
        ++live;
    }
    ~counting_functor() { --live; }
    counting_functor& operator=(const counting_functor&) = delete;

    void operator()() { *last = ++calls; }
    // The extra 1000 shows that the argument arrived: a first call gives 1001 for a non-null
    // pointer and 1 for null, while calls itself rises by one either way.
    void operator()(void* p) { *last = ++calls + (p != nullptr ? 1000 : 0); }
};
int counting_functor::live = 0;
bool counting_functor::throw_on_copy = false;

class FunctionTest : public testing::Test {
protected:
    void SetUp() override {
        counting_functor::live = 0;
        counting_functor::throw_on_copy = false;
    }
    // Runs after the test body's locals are gone, so any instance still counted here belongs to a
    // wrapper that failed to release it.
    void TearDown() override {
        counting_functor::throw_on_copy = false;
        EXPECT_EQ(counting_functor::live, 0) << "a stored callable was leaked or destroyed twice";
    }
};

// A plain function has no state of its own, so it counts here; tests that check the count set it
// to 0 first.
int g_plain_calls;
void plain_function() {
    ++g_plain_calls;
}
void plain_handler(void* p) {
    *static_cast<int*>(p) += 1;
}

// Takes the wrapper by const reference, so calling must work on a const object. The second text
// check goes through a runtime_error reference, which holds the exception to that base class.
template <typename F, typename... Args>
void expect_bad_call(const F& f, Args... args) {
    try {
        f(args...);
        ADD_FAILURE() << "calling an empty wrapper did not throw";
    } catch (const vorel::bad_function_call& e) {
        EXPECT_STREQ(e.what(), "call to empty vorel::function");
        const std::runtime_error& base = e;
        EXPECT_STREQ(base.what(), "call to empty vorel::function");
    }
}

TEST_F(FunctionTest, EveryEmptyWrapperThrowsBadFunctionCall) {
    vorel::function0<void> made_empty;
    vorel::function0<void> from_null = 0;
    // A typed pointer that happens to be null, unlike the literal 0 above: the wrapper has to look
    // at its value to end up empty.
    void (*null_fp)() = nullptr;
    vorel::function0<void> from_null_pointer = null_fp;
    int out = 0;
    vorel::function0<void> cleared = counting_functor(&out);
    cleared.clear();
    vorel::function0<void> assigned_null = plain_function;
    assigned_null = 0;
    vorel::function0<void> copied_empty(made_empty);

    // Rows refer to the wrappers instead of holding them, so each check sees the original object
    // and not a fresh copy of it.
    struct row {
        const char* name;
        const vorel::function0<void>& f;
    };
    const row rows[] = {{"default", made_empty}, {"from 0", from_null},         {"null pointer", from_null_pointer},
                        {"cleared", cleared},    {"assigned 0", assigned_null}, {"copy of empty", copied_empty}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_TRUE(r.f.empty());
        EXPECT_TRUE(!r.f);
        EXPECT_FALSE(static_cast<bool>(r.f));
        EXPECT_EQ(r.f.manager, nullptr);
        expect_bad_call(r.f);
    }

    vorel::function1<void, void*> empty1;
    expect_bad_call(empty1, static_cast<void*>(nullptr));
    vorel::function1<void, void*> cleared1 = plain_handler;
    cleared1.clear();
    cleared1.clear();  // clearing an empty wrapper calls no manager
    EXPECT_TRUE(cleared1.empty());
    expect_bad_call(cleared1, static_cast<void*>(nullptr));
}

TEST_F(FunctionTest, CopyOfAnEmptyWrapperIsEmptyAndAllocatesNothing) {
    vorel::function0<void> empty;
    std::size_t before = vorel_test::allocation_count();
    vorel::function0<void> copy(empty);
    // Lies inside the counted stretch too, so storing a plain function pointer must not allocate
    // either.
    vorel::function0<void> assigned = plain_function;
    assigned = empty;
    EXPECT_EQ(vorel_test::allocation_count(), before);
    EXPECT_TRUE(copy.empty());
    EXPECT_TRUE(assigned.empty());
}

TEST_F(FunctionTest, WrapsFunctionPointersLambdasAndFunctionObjects) {
    g_plain_calls = 0;
    vorel::function0<void> fp = plain_function;
    fp();
    fp();
    EXPECT_EQ(g_plain_calls, 2);

    int seen = 0;
    vorel::function0<void> lambda = [&seen] { ++seen; };
    lambda();
    EXPECT_EQ(seen, 1);

    vorel::function0<int> returning = [] { return 42; };
    EXPECT_EQ(returning(), 42);

    // plain_handler adds 1 and the lambda adds 10 to the same int, so 11 shows that each ran once
    // with the pointer it was given.
    int value = 0;
    vorel::function1<void, void*> handler = plain_handler;
    handler(&value);
    vorel::function1<void, void*> handler_obj = [](void* p) { *static_cast<int*>(p) += 10; };
    handler_obj(&value);
    EXPECT_EQ(value, 11);
}

TEST_F(FunctionTest, CopiesAreIndependentOfTheirSource) {
    int out = 0;
    {
        vorel::function0<void> source = counting_functor(&out);
        // The temporary passed in is already destroyed; only the instance stored in the wrapper
        // remains.
        EXPECT_EQ(counting_functor::live, 1);
        source();
        source();
        EXPECT_EQ(out, 2);
        {
            // The copy starts from the source's count of 2, so its first call writes 3. The source
            // then also goes from 2 to 3; had they shared one callable it would write 4. The
            // wrapper assigned from the copy takes over its 3 and writes 4.
            vorel::function0<void> copy(source);
            EXPECT_EQ(counting_functor::live, 2);
            copy();
            EXPECT_EQ(out, 3) << "the copy carries the source's state at the time of copying";
            source();
            EXPECT_EQ(out, 3) << "calling the copy must not change the source's callable";
            vorel::function0<void> assigned;
            assigned = copy;
            EXPECT_EQ(counting_functor::live, 3);
            assigned();
            EXPECT_EQ(out, 4);
        }
        EXPECT_EQ(counting_functor::live, 1) << "destroying copies releases only their own callables";
        source();
        EXPECT_EQ(out, 4);
    }

    vorel::function1<void, void*> source1 = counting_functor(&out);
    vorel::function1<void, void*> copy1(source1);
    // Both start at 0: the copy's call with a non-null pointer writes 1 + 1000, and the source's
    // call with null then writes 1, untouched by the copy's call.
    copy1(&out);
    EXPECT_EQ(out, 1001);
    source1(nullptr);
    EXPECT_EQ(out, 1);
}

TEST_F(FunctionTest, AssignmentSwapAndSelfAssignmentKeepOneCallableEach) {
    int a_out = 0, b_out = 0;
    vorel::function0<void> a = counting_functor(&a_out);
    vorel::function0<void> b = counting_functor(&b_out);
    // The callables change places along with their counts and output pointers, so calling a now
    // writes to b_out.
    a.swap(b);
    a();
    EXPECT_EQ(b_out, 1);
    EXPECT_EQ(a_out, 0);
    const vorel::function0<void>& same = a;
    // Assigning a wrapper to itself must not destroy the callable before copying it; the count
    // going from 1 to 2 shows that its state survived.
    a = same;
    a();
    EXPECT_EQ(b_out, 2);
    // The callable a held is destroyed and a copy of b's takes its place, so two instances remain
    // and the next call writes to a_out.
    a = b;
    EXPECT_EQ(counting_functor::live, 2);
    a();
    EXPECT_EQ(a_out, 1);
}

TEST_F(FunctionTest, ACallableWhoseCopyThrowsLeavesNothingHalfBuilt) {
    int out = 0;
    counting_functor original(&out);
    vorel::function0<void> source = original;
    vorel::function1<void, void*> source1 = original;
    vorel::function0<void> target = plain_function;
    // Starts after the wrappers above are filled, so their storage is not taken for a leak, and
    // before copying is made to fail.
    vorel_test::leak_check leaks;
    counting_functor::throw_on_copy = true;

    EXPECT_THROW({ vorel::function0<void> f = original; }, std::runtime_error);
    EXPECT_THROW({ vorel::function0<void> copy(source); }, std::runtime_error);
    EXPECT_THROW({ handler copy(source1); }, std::runtime_error);
    // The copy has to succeed before the target gives up its old callable; clearing first would
    // leave the target empty after the throw.
    EXPECT_THROW(target = source, std::runtime_error);
    counting_functor::throw_on_copy = false;
    leaks.expect_nothing_leaked();

    // The three are original and the instances inside source and source1; none of the failed
    // copies added one.
    EXPECT_EQ(counting_functor::live, 3);
    g_plain_calls = 0;
    target();
    EXPECT_EQ(g_plain_calls, 1) << "a failed assignment leaves the target as it was";
    source();
    EXPECT_EQ(out, 1);
}

TEST_F(FunctionTest, ACopyThatCannotBeAllocatedLeavesNothingHalfBuilt) {
    vorel_test::fault_guard guard;
    int out = 0;
    vorel::function0<void> source = counting_functor(&out);
    vorel::function0<void> target = plain_function;
    vorel_test::leak_check leaks;
    // Copying this callable needs heap memory, so the failed request must surface as bad_alloc.
    // The failure is armed again before the assignment, which has to leave the target filled.
    vorel_test::fail_allocation();
    EXPECT_THROW({ vorel::function0<void> copy(source); }, std::bad_alloc);
    vorel_test::fail_allocation();
    EXPECT_THROW(target = source, std::bad_alloc);
    leaks.expect_nothing_leaked(2);
    EXPECT_EQ(counting_functor::live, 1);
    EXPECT_FALSE(target.empty());
    source();
    EXPECT_EQ(out, 1);
}

TEST_F(FunctionTest, AnExceptionFromTheCallablePassesThrough) {
    vorel::function0<void> f = [] { throw std::out_of_range("from the body"); };
    try {
        f();
        FAIL() << "nothing thrown";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "from the body");
    }
    // A throwing call does not clear the wrapper, which keeps its callable.
    EXPECT_FALSE(f.empty());
}

// The wrapper reaches its callable only through the manager: one clone per copy,
// one destroy per release, none for an empty wrapper.
int g_clones, g_destroys;
// Must hold the wrapper's own manager before counting_manager is first called, as each request is
// passed on to it.
manager_type g_real_manager;
any_pointer counting_manager(any_pointer p, functor_manager_operation_type op) {
    if (op == vorel::detail::function::clone_functor_tag)
        ++g_clones;
    if (op == vorel::detail::function::destroy_functor_tag)
        ++g_destroys;
    return g_real_manager(p, op);
}

TEST_F(FunctionTest, CopyClonesThroughTheManagerAndClearDestroysThroughIt) {
    int out = 0;
    g_clones = g_destroys = 0;
    {
        vorel::function0<void> f = counting_functor(&out);
        // Saved before the swap on the next line; saved after it, counting_manager would end up
        // calling itself without end.
        g_real_manager = f.manager;
        f.manager = &counting_manager;
        {
            vorel::function0<void> copy(f);
            EXPECT_EQ(g_clones, 1);
            EXPECT_EQ(g_destroys, 0);
            copy();
            // The copy took over the replaced manager as well, so this release is counted. The
            // second clear, and later the copy's destructor, find the wrapper empty and make no
            // request.
            copy.clear();
            EXPECT_EQ(g_destroys, 1);
            EXPECT_TRUE(copy.empty());
            copy.clear();
            EXPECT_EQ(g_destroys, 1);
        }
        EXPECT_EQ(g_destroys, 1);
        f();
        EXPECT_EQ(out, 1);
    }
    EXPECT_EQ(g_clones, 1);
    // The second destroy comes from f's own destructor at the end of the block above.
    EXPECT_EQ(g_destroys, 2);
}

}  // namespace
