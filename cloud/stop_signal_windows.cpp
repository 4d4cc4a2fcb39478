// The console's control events as the stop request; the handler, on a thread the system
// makes, only sets an event that wait() waits on.
#include <windows.h>

#include <atomic>

#include "stop_signal.h"

namespace dosarin::cloud {
namespace {

std::atomic<HANDLE> requested{nullptr};

BOOL WINAPI onControl(DWORD) {
    HANDLE event = requested.load();
    if (event == nullptr) return FALSE;
    SetEvent(event);
    return TRUE;  // handled: the process is not ended outright
}

}  // namespace

struct StopSignal::State {
    HANDLE event = nullptr;
};

StopSignal::StopSignal() : state_(std::make_unique<State>()) {
    state_->event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    requested = state_->event;
    SetConsoleCtrlHandler(onControl, TRUE);
}

StopSignal::~StopSignal() {
    SetConsoleCtrlHandler(onControl, FALSE);
    requested = nullptr;
    if (state_->event != nullptr) CloseHandle(state_->event);
}

void StopSignal::wait() {
    WaitForSingleObject(state_->event, INFINITE);
}

}  // namespace dosarin::cloud
