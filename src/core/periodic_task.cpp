#include "core/periodic_task.h"

#include <algorithm>
#include <condition_variable>
#include <exception>

namespace dosarin {

// What the task's thread and stop share; the thread keeps its own share, so a task left to
// finish alone never reaches freed state.
struct PeriodicTask::Shared {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopRequested = false;
    bool finished = false;
};

void PeriodicTask::start(std::chrono::milliseconds first, std::chrono::milliseconds period,
                         CountFrom countFrom, std::function<void()> run,
                         std::function<void(std::string_view)> onEscape) {
    stop();
    auto shared = std::make_shared<Shared>();
    period = std::max(period, std::chrono::milliseconds(1));
    auto loop = [shared, first, period, countFrom, run = std::move(run)] {
        using Steady = std::chrono::steady_clock;
        // True when the moment came, false when the task was stopped first.
        auto waitUntil = [&](Steady::time_point when) {
            std::unique_lock lock(shared->mutex);
            return !shared->wake.wait_until(lock, when, [&] { return shared->stopRequested; });
        };
        auto next = Steady::now() + first;
        for (bool firstRun = true; waitUntil(next); firstRun = false) {
            run();
            next += period;
            if (firstRun && countFrom == CountFrom::firstRunEnd) next = Steady::now() + period;
            // Ticks that passed during the run: the latest of them runs at once, the others
            // are dropped.
            if (const auto now = Steady::now(); next <= now)
                next += period * ((now - next) / period);
        }
    };
    std::thread thread([shared, loop = std::move(loop), onEscape = std::move(onEscape)] {
        if (!onEscape) {
            loop();
        } else {
            try {
                loop();
            } catch (const std::exception& e) {
                onEscape(e.what());
            } catch (...) {
                onEscape("unknown failure");
            }
        }
        std::lock_guard lock(shared->mutex);
        shared->finished = true;
        shared->wake.notify_all();
    });
    std::lock_guard lock(mutex_);
    shared_ = std::move(shared);
    thread_ = std::move(thread);
}

void PeriodicTask::stop(std::optional<std::chrono::milliseconds> waitLimit) {
    std::shared_ptr<Shared> shared;
    std::thread thread;
    {
        std::lock_guard lock(mutex_);
        shared = std::move(shared_);
        thread = std::move(thread_);
    }
    if (!shared) return;
    std::unique_lock lock(shared->mutex);
    shared->stopRequested = true;
    shared->wake.notify_all();
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();  // cannot wait for itself; it ends when run returns
        return;
    }
    auto done = [&] { return shared->finished; };
    bool finished = true;
    if (waitLimit)
        finished = shared->wake.wait_for(lock, *waitLimit, done);
    else
        shared->wake.wait(lock, done);
    lock.unlock();
    if (finished)
        thread.join();
    else
        thread.detach();
}

}  // namespace dosarin
