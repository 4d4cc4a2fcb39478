// The periodic task's ways of ending; its rhythm is seen through the alarm scheduler's tests.
#include "core/periodic_task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>

namespace dosarin {
namespace {

using namespace std::chrono_literals;

TEST(PeriodicTask, StopWithALimitLeavesALongRunToFinishAlone) {
    struct Shared {
        std::promise<void> entered, release;
        std::atomic<int> runs{0};
    };
    // The run may outlast both stop and this test's body, so the lambda holds the state by shared
    // pointer and has its own copy of the future.
    auto shared = std::make_shared<Shared>();
    auto released = shared->release.get_future().share();
    PeriodicTask task;
    task.start(0ms, 10ms, PeriodicTask::CountFrom::firstTick, [shared, released] {
        if (shared->runs++ == 0) {
            shared->entered.set_value();
            released.wait();
        }
    });
    // Waits until the first run has begun, so that stop meets a run under way.
    shared->entered.get_future().wait();
    const auto before = std::chrono::steady_clock::now();
    task.stop(50ms);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    shared->release.set_value();  // the run under way ends on its own; no run follows it
    // Five periods of 10 ms, time enough for a wrongly scheduled second run to show in the count.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(shared->runs.load(), 1);
}

TEST(PeriodicTask, AFailureEscapingARunEndsTheTaskAndIsReported) {
    std::promise<std::string> reported;
    std::atomic<int> runs{0};
    PeriodicTask task;
    task.start(
        0ms, 5ms, PeriodicTask::CountFrom::firstTick,
        [&] {
            ++runs;
            throw std::runtime_error("broken");
        },
        [&](std::string_view what) { reported.set_value(std::string(what)); });
    // The future may be taken after the start: the promise keeps a value that was set earlier.
    auto text = reported.get_future();
    ASSERT_EQ(text.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(text.get(), "broken");
    // Six periods of 5 ms, in which a task still alive would have run again.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(runs.load(), 1);
    task.stop();
}

}  // namespace
}  // namespace dosarin
