// What ends the service on the command line: SIGINT or SIGTERM on Linux, Ctrl-C, Ctrl-Break
// or the console closing on Windows. Made before any thread starts (on Linux the signals are
// blocked so every thread inherits the mask); wait() returns once one has come.
#pragma once

#include <memory>

namespace dosarin::cloud {

class StopSignal {
  public:
    StopSignal();
    ~StopSignal();
    StopSignal(const StopSignal&) = delete;
    StopSignal& operator=(const StopSignal&) = delete;
    void wait();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace dosarin::cloud
