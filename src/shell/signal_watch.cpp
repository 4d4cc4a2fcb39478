/*
 * Turns SIGINT and SIGTERM into a callback on a watcher thread, with a pipe between them. The
 * handler writes a 1, and the thread blocked on the read end answers it with one callback. The
 * destructor writes a 0, which ends the thread.
 */
#include "shell/signal_watch.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace dosarin {
namespace {

// A handler receives no object pointer, so the write end is kept at file scope; -1 tells it there
// is no pipe to write to.
std::atomic<int> signalPipeWrite{-1};

void onSignal(int) {
    int fd = signalPipeWrite.load();
    if (fd >= 0) {
        char byte = 1;
        [[maybe_unused]] auto n = ::write(fd, &byte, 1);
    }
}

}  // namespace

SignalWatch::SignalWatch(std::function<void()> onSignalled) {
    if (::pipe2(fds_, O_CLOEXEC) != 0) return;
    signalPipeWrite = fds_[1];
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, &oldInt_);
    sigaction(SIGTERM, &action, &oldTerm_);
    watcher_ = std::thread([this, onSignalled = std::move(onSignalled)] {
        char byte;
        while (true) {
            auto n = ::read(fds_[0], &byte, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || byte == 0) return;
            onSignalled();
        }
    });
}

SignalWatch::~SignalWatch() {
    if (!watcher_.joinable()) return;
    sigaction(SIGINT, &oldInt_, nullptr);
    sigaction(SIGTERM, &oldTerm_, nullptr);
    signalPipeWrite = -1;
    char stopByte = 0;
    [[maybe_unused]] auto n = ::write(fds_[1], &stopByte, 1);
    watcher_.join();
    ::close(fds_[0]);
    ::close(fds_[1]);
}

}  // namespace dosarin
