// The console's control events (Ctrl-C, Ctrl-Break, the console closing, log-off, system
// shutdown) as a shutdown request. The handler runs on a thread the system creates; it only
// signals an event that the watcher thread waits on.
#include <windows.h>

#include <atomic>

#include "core/signal_watch.h"

namespace dosarin {
namespace {

std::atomic<HANDLE> requested{nullptr};

BOOL WINAPI onControl(DWORD) {
    HANDLE event = requested.load();
    if (event == nullptr) return FALSE;
    SetEvent(event);
    return TRUE;  // handled: the process is not ended outright
}

}  // namespace

struct SignalWatch::State {
    HANDLE request = nullptr;
    HANDLE stop = nullptr;
};

SignalWatch::SignalWatch(std::function<void()> onSignalled) : state_(std::make_unique<State>()) {
    state_->request = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    state_->stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (state_->request == nullptr || state_->stop == nullptr) return;
    requested = state_->request;
    if (!SetConsoleCtrlHandler(onControl, TRUE)) {
        requested = nullptr;
        return;
    }
    watcher_ = std::thread(
        [request = state_->request, stop = state_->stop, onSignalled = std::move(onSignalled)] {
            const HANDLE waits[2] = {stop, request};
            while (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1)
                onSignalled();
        });
}

SignalWatch::~SignalWatch() {
    if (watcher_.joinable()) {
        SetConsoleCtrlHandler(onControl, FALSE);
        requested = nullptr;
        SetEvent(state_->stop);
        watcher_.join();
    }
    if (state_->request != nullptr) CloseHandle(state_->request);
    if (state_->stop != nullptr) CloseHandle(state_->stop);
}

}  // namespace dosarin
