// The always-on thread check: an owner passes on its own thread, stops the process on any
// other with a message naming the rule and both threads, and passes to the thread that
// claims it.
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "checks/thread_owner.hpp"

namespace {

// Which thread makes the owner, which claims it (if one does) and which checks it.
enum class On { test_thread, other_thread };

struct OwnerCase {
    const char* name;
    On claimed_on;  // test_thread: never claimed after it was made on the test thread
    On checked_on;
    bool passes;
};

const OwnerCase owner_cases[] = {
    {"MadeAndCheckedHere", On::test_thread, On::test_thread, true},
    {"MadeHereCheckedElsewhere", On::test_thread, On::other_thread, false},
    {"ClaimedElsewhereCheckedThere", On::other_thread, On::other_thread, true},
    {"ClaimedElsewhereCheckedHere", On::other_thread, On::test_thread, false},
};

void on(On where, const std::function<void()>& run) {
    if (where == On::test_thread) return run();
    std::thread{run}.join();
}

void claim_and_check(const OwnerCase& c) {
    quarn::ThreadOwner owner;
    if (c.claimed_on == On::other_thread) on(c.claimed_on, [&] { owner.claim(); });
    on(c.checked_on, [&] { QUARN_CHECK_THREAD(owner, "the test's rule"); });
}

class ThreadOwnerDeathTest : public ::testing::TestWithParam<OwnerCase> {};

TEST_P(ThreadOwnerDeathTest, PassesOnTheOwningThreadOnlyAndNamesBothThreadsOtherwise) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // the cases start threads
    const OwnerCase c = GetParam();
    if (c.passes) {
        claim_and_check(c);
    } else {
        EXPECT_DEATH(claim_and_check(c),
                     "thread rule broken: the test's rule\n  in .*claim_and_check.*\n"
                     "  called on thread [0-9]+, owner is thread [0-9]+");
    }
}

INSTANTIATE_TEST_SUITE_P(Threads, ThreadOwnerDeathTest, ::testing::ValuesIn(owner_cases),
                         [](const auto& test) { return test.param.name; });

}  // namespace
