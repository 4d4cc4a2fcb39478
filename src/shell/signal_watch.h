// SIGINT/SIGTERM turned into a callback on a thread of its own (a signal handler itself may
// do next to nothing: it writes one byte to a pipe). The previous handlers come back when
// the watch ends. One watch at a time per process.
#pragma once

#include <signal.h>

#include <functional>
#include <thread>

namespace dosarin {

class SignalWatch {
  public:
    explicit SignalWatch(std::function<void()> onSignalled);
    ~SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

  private:
    int fds_[2] = {-1, -1};
    struct sigaction oldInt_ {};
    struct sigaction oldTerm_ {};
    std::thread watcher_;
};

}  // namespace dosarin
