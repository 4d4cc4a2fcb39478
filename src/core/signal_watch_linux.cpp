/*
 * One pipe carries both messages to the watcher thread: byte 1 from the signal handler runs the
 * callback, byte 0 from the destructor ends the thread.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "core/signal_watch.h"

namespace dosarin {
namespace {

std::atomic<int> signalPipeWrite{-1};

void onSignal(int) {
    int fd = signalPipeWrite.load();
    if (fd >= 0) {
        char byte = 1;
        [[maybe_unused]] auto n = ::write(fd, &byte, 1);
    }
}

}  // namespace

struct SignalWatch::State {
    int fds[2] = {-1, -1};
    struct sigaction oldInt {};
    struct sigaction oldTerm {};
};

SignalWatch::SignalWatch(std::function<void()> onSignalled) : state_(std::make_unique<State>()) {
    int* fds = state_->fds;
    // Without a pipe no handler is installed, so signals act as before.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    // Set before the handlers go in, so even the first signal finds the pipe.
    signalPipeWrite = fds[1];
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &state_->oldInt);
    sigaction(SIGTERM, &action, &state_->oldTerm);
    watcher_ = std::thread([readEnd = fds[0], onSignalled = std::move(onSignalled)] {
        char byte;
        while (true) {
            auto n = ::read(readEnd, &byte, 1);
            if (n < 0 && errno == EINTR) continue;
            // Bytes keep their order: two signals, then destruction, read as 1, 1, 0, so two
            // callbacks run before the thread ends.
            if (n <= 0 || byte == 0) return;
            onSignalled();
        }
    });
}

SignalWatch::~SignalWatch() {
    if (!watcher_.joinable()) return;
    sigaction(SIGINT, &state_->oldInt, nullptr);
    sigaction(SIGTERM, &state_->oldTerm, nullptr);
    signalPipeWrite = -1;
    char stopByte = 0;
    [[maybe_unused]] auto n = ::write(state_->fds[1], &stopByte, 1);
    // Waits for a callback still running, so the callback must not destroy this watch itself.
    watcher_.join();
    ::close(state_->fds[0]);
    ::close(state_->fds[1]);
}

}  // namespace dosarin
