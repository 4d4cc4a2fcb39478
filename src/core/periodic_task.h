// One background task that runs a function now and then: first after a delay, then once per
// period (the alarm scheduler's checks, the automatic synchronisation's looks).
//
// Runs never overlap. After the first run, ticks fall every period, counted from the first
// tick (the alarm scheduler: start + k * period) or from the end of the first run (the
// automatic synchronisation's hourly timer, started after its first look). Ticks that pass
// while a run is under way collapse into one, which runs as soon as that run ends, so a slow
// run neither piles up work nor shifts the rhythm.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

namespace dosarin {

class PeriodicTask {
  public:
    enum class CountFrom { firstTick, firstRunEnd };

    PeriodicTask() = default;
    ~PeriodicTask() { stop(); }
    PeriodicTask(const PeriodicTask&) = delete;
    PeriodicTask& operator=(const PeriodicTask&) = delete;

    // Starts the task on a thread of its own and returns at once; a task already running is
    // stopped first. A failure that escapes run ends the task: onEscape is told its text, or,
    // without one, the failure is not caught.
    void start(std::chrono::milliseconds first, std::chrono::milliseconds period,
               CountFrom countFrom, std::function<void()> run,
               std::function<void(std::string_view)> onEscape = {});

    // Ends the task: no run starts after this. A run under way finishes first; without a
    // limit stop waits for it, with one it waits that long at most and then leaves the run
    // to finish on its own (whatever run uses must then outlive it). Called from the task's
    // own thread (run stopping its task) it never waits. Safe when not started and more than
    // once.
    void stop(std::optional<std::chrono::milliseconds> waitLimit = std::nullopt);

  private:
    struct Shared;

    std::mutex mutex_;  // guards shared_ and thread_
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

}  // namespace dosarin
