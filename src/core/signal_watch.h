// A request to shut down turned into a callback on a thread of its own. On Linux that is
// SIGINT or SIGTERM (the handler itself only writes one byte to a pipe; the previous handlers
// come back when the watch ends; signal_watch_linux.cpp); on Windows a console's Ctrl-C,
// Ctrl-Break or close (SetConsoleCtrlHandler; signal_watch_windows.cpp). One watch at a time
// per process. Browser mode and the reference cloud service both stop through it.
#pragma once

#include <functional>
#include <memory>
#include <thread>

namespace dosarin {

class SignalWatch {
  public:
    explicit SignalWatch(std::function<void()> onSignalled);
    ~SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

  private:
    struct State;
    std::unique_ptr<State> state_;
    std::thread watcher_;
};

}  // namespace dosarin
