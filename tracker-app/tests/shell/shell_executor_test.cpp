/*
 * Exercises a worker pool through its futures: timed waits, parallel running, errors from tasks,
 * and shutdown. Promises and shared futures act as gates that hold a task in place, so most steps
 * follow an order fixed by the test and not by sleeps. Longer timeouts only bound the wait when
 * something fails.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include "shell/executor.hpp"

namespace app_lib::shell {
namespace {

using namespace std::chrono_literals;

TEST(Executor, WaitWithTimeOutGivesUpOnASlowTaskAndGetsAFinishedOne) {
    Executor executor(2);
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    auto slow = executor.submit([gate] {
        gate.wait();
        return 7;
    });
    // The gate is still closed here, so the task cannot finish within the 50 ms however fast the
    // machine is.
    EXPECT_EQ(wait_with_timeout(slow, 50ms), std::nullopt);
    release.set_value();
    EXPECT_EQ(wait_with_timeout(slow, 5s), 7);

    auto done = executor.submit([] {});
    EXPECT_TRUE(wait_with_timeout(done, 5s));
}

TEST(Executor, RunsTasksOnSeveralWorkersAndPassesExceptionsToTheFuture) {
    Executor executor(3);
    // Three tasks that each wait for the others can only finish on three threads at once.
    std::atomic<int> arrived{0};
    std::vector<std::future<std::thread::id>> tasks;
    for (int i = 0; i < 3; ++i) {
        tasks.push_back(executor.submit([&arrived] {
            ++arrived;
            while (arrived.load() < 3)
                std::this_thread::yield();
            return std::this_thread::get_id();
        }));
    }
    std::set<std::thread::id> threads;
    for (auto& task : tasks) {
        auto id = wait_with_timeout(task, 5s);
        ASSERT_TRUE(id.has_value());
        threads.insert(*id);
    }
    // Each task holds its thread until all three have arrived, so no thread can serve two of them
    // and the ids must differ.
    EXPECT_EQ(threads.size(), 3u);

    auto failing = executor.submit([]() -> int { throw std::runtime_error("boom"); });
    EXPECT_THROW(failing.get(), std::runtime_error);
}

TEST(Executor, DetachedTasksRunAndAFailingOneDoesNotStopTheWorker) {
    // With a single worker, the second task runs only if the first one's exception did not end the
    // pool's work.
    Executor executor(1);
    std::promise<void> ran;
    executor.spawn([] { throw std::runtime_error("ignored"); });
    executor.spawn([&ran] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(5s), std::future_status::ready);
}

TEST(Executor, StopDropsQueuedTasksWithABrokenPromise) {
    Executor executor(1);
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    std::promise<void> started;
    auto running = executor.submit([gate, &started] {
        started.set_value();
        gate.wait();
    });
    // Without this wait, stop() could come before the only worker has taken the first task, and
    // that one might be dropped too.
    started.get_future().wait();
    auto queued = executor.submit([] { return 1; });
    // stop() blocks until the running task ends, so the gate has to be opened from another thread.
    std::thread releaser([&release] {
        std::this_thread::sleep_for(20ms);
        release.set_value();
    });
    executor.stop();  // waits for the running task, drops the queued one
    releaser.join();
    EXPECT_NO_THROW(running.get());
    EXPECT_THROW(queued.get(), std::future_error);
    auto late = executor.submit([] { return 2; });
    EXPECT_THROW(late.get(), std::future_error);
}

}  // namespace
}  // namespace app_lib::shell
