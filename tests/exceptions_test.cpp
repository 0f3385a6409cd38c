// The exception family and the assertion check. This file is compiled with NDEBUG
// defined, as a release build is: the library's assertions must fire all the same.
#ifndef NDEBUG
#define NDEBUG
#endif

#include <vorel/thread/detail/assert.hpp>
#include <vorel/thread/exceptions.hpp>
#include <vorel/thread/thread.hpp>
#include <vorel/throw_exception.hpp>

#include <gtest/gtest.h>

#include "support/test_support.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <type_traits>

namespace {

// Puts one exception class through the whole contract: type traits at compile time, a default-made
// object, a throw caught through each base, then an object carrying a native error number. The
// caller passes the class's fixed text, which what() must return in every case and message() only
// while native_error() is 0.
template <typename E>
void expect_family_member(const char* text) {
    static_assert(std::is_base_of<vorel::thread_exception, E>::value, "derives from thread_exception");
    static_assert(std::is_base_of<std::exception, E>::value, "derives from std::exception");
    static_assert(std::has_virtual_destructor<E>::value, "polymorphic");
    static_assert(std::is_copy_constructible<E>::value, "thrown by value");
    SCOPED_TRACE(text);

    const E plain;
    EXPECT_STREQ(plain.what(), text);
    EXPECT_EQ(plain.native_error(), 0);
    EXPECT_STREQ(plain.message(), text);

    try {
        vorel::throw_exception(E());
    } catch (const vorel::thread_exception& e) {
        EXPECT_STREQ(e.what(), text);
        EXPECT_STREQ(e.message(), text);
        EXPECT_EQ(e.native_error(), 0);
    }
    try {
        vorel::throw_exception(E());
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), text);
    }

    // A native error number changes message(), never what().
    const E coded(EAGAIN);
    EXPECT_EQ(coded.native_error(), EAGAIN);
    EXPECT_STREQ(coded.what(), text);
    // strerror may reuse its buffer on a later call, so the expected text is copied into a string
    // before message() is asked for its own.
    const std::string want = std::strerror(EAGAIN);
    const char* message = coded.message();
    EXPECT_EQ(std::string(message), want);
    // The raw pointer taken from message() is read again after a copy has been made and queried,
    // so the text has to stay valid beyond the expression that fetched it.
    const E copy(coded);
    EXPECT_EQ(copy.native_error(), EAGAIN);
    EXPECT_EQ(std::string(message), want) << "the message text must outlive the call";
}

TEST(ThreadException, EachClassHasItsTextAndNoNativeErrorByDefault) {
    expect_family_member<vorel::lock_error>("vorel::lock_error");
    expect_family_member<vorel::thread_resource_error>("vorel::thread_resource_error");
    expect_family_member<vorel::unsupported_thread_option>("vorel::unsupported_thread_option");
    expect_family_member<vorel::invalid_thread_argument>("vorel::invalid_thread_argument");
    expect_family_member<vorel::thread_permission_error>("vorel::thread_permission_error");
}

TEST(ThreadException, ExistsOnlyAsTheBaseOfADerivedClass) {
    // These traits judge access from an unrelated context, so a protected constructor counts as
    // not constructible, with no argument or with an error number.
    static_assert(!std::is_default_constructible<vorel::thread_exception>::value, "protected constructor");
    static_assert(!std::is_constructible<vorel::thread_exception, int>::value, "protected constructor");
}

TEST(ThreadException, MessageGivesThePlatformTextForANativeError) {
    // Expected texts come from strerror rather than from literals, so the wording may differ
    // between platforms. The class name in what() must survive each code.
    for (int code : {ENOMEM, EINVAL, EPERM, EDEADLK}) {
        SCOPED_TRACE(code);
        const std::string want = std::strerror(code);
        vorel::thread_resource_error e(code);
        EXPECT_EQ(e.native_error(), code);
        EXPECT_EQ(std::string(e.message()), want);
        EXPECT_STREQ(e.what(), "vorel::thread_resource_error");
    }
}

TEST(ThreadException, WhatNeverAllocates) {
    vorel::lock_error e;
    const vorel::thread_exception& base = e;
    // The count is compared before anything else runs that might allocate.
    std::size_t before = vorel_test::allocation_count();
    const char* a = e.what();
    const char* b = base.message();
    EXPECT_EQ(vorel_test::allocation_count(), before);
    // Both sides are plain pointers, so this compares addresses: without a native error, message()
    // returns the same text as what(), not an equal copy.
    EXPECT_EQ(a, b);
}

TEST(AssertionDeathTest, FiresWithNdebugDefinedAndReportsExpressionFileAndLine) {
    static_assert(
#ifdef NDEBUG
        true,
#else
        false,
#endif
        "this file must be compiled with NDEBUG defined");
    int res = 22;
    // Keep the EXPECT_DEATH directly below this line: the + 1 stands for its position, and
    // anything put between them makes the expected line number wrong. The pipes in the pattern are
    // escaped because a bare one would mean alternation.
    const int line = __LINE__ + 1;
    EXPECT_DEATH(VOREL_ASSERT(res == 0 || res == EBUSY),
                 "exceptions_test\\.cpp:" + std::to_string(line) +
                     ": [^\n]*: Assertion `res == 0 \\|\\| res == EBUSY' failed\\.");
    EXPECT_DEATH(VOREL_ASSERT(res == 0), vorel_test::assertion_report("exceptions_test.cpp", "res == 0"));
}

// The library's own reports name its source as it lies in the project, not by the
// path of the machine that built it.
TEST(AssertionDeathTest, ReportNamesTheLibrarySourceRelativeToTheProject) {
    // The pattern ties src/ to the start of a line, so a report with a longer path in front of it
    // does not match.
    EXPECT_DEATH(
        {
            vorel::thread never_started;
            never_started.join();
        },
        "(^|\n)src/thread\\.cpp:[0-9]+: [^\n]*: Assertion `m_joinable' failed\\.");
}

// Runs in the test's own process, so reaching SUCCEED is the proof that a true expression neither
// aborts nor throws.
TEST(Assertion, PassesSilentlyWhenTheExpressionHolds) {
    int res = 0;
    VOREL_ASSERT(res == 0);
    SUCCEED();
}

}  // namespace
