#include <signal.h>

#include "stop_signal.h"

namespace dosarin::cloud {

struct StopSignal::State {
    sigset_t signals;
};

StopSignal::StopSignal() : state_(std::make_unique<State>()) {
    // Taken by sigwait on the waiting thread; blocked before any thread starts so every
    // thread inherits the mask.
    sigemptyset(&state_->signals);
    sigaddset(&state_->signals, SIGINT);
    sigaddset(&state_->signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &state_->signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

StopSignal::~StopSignal() = default;

void StopSignal::wait() {
    int received = 0;
    sigwait(&state_->signals, &received);
}

}  // namespace dosarin::cloud
