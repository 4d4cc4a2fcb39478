/*
 * Queues events as server-sent event frames and hands them to each open stream at its own pace.
 * emit numbers a frame and wakes the waiting pump calls, each of which writes what lies past its
 * stream's cursor and then moves that cursor on. Trimming and waitWritten both read the cursors.
 * One mutex guards the shared state, and one condition variable signals changes to it.
 */
#include "shell/event_hub.h"

#include <algorithm>
#include <chrono>

namespace dosarin {
namespace {

using namespace std::chrono_literals;

constexpr auto kKeepAliveComment = 15s;
// How long a call's answer waits for the event streams to carry the events produced
// before it, so that the page sees them first.
constexpr auto kEventFlushWait = 2s;

}  // namespace

void EventHub::keepWhileClosed(std::vector<std::string> names) {
    std::lock_guard lock(mutex_);
    keptNames_ = std::move(names);
}

void EventHub::observe(std::function<void(std::string_view name)> observer) {
    std::lock_guard lock(mutex_);
    observer_ = std::move(observer);
}

void EventHub::emit(std::string_view name, const Json& payload) {
    std::string frame = "event: ";
    frame += name;
    // The payload takes a single data line, so its JSON text must hold no raw line break.
    frame += "\ndata: ";
    frame += dumpJson(payload);
    frame += "\n\n";
    std::function<void(std::string_view)> observer;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        observer = observer_;
        if (!streams_.empty()) {
            events_.emplace_back(++lastSeq_, std::move(frame));
            changed_.notify_all();
        } else if (std::ranges::find(keptNames_, name) != keptNames_.end()) {
            kept_.push_back(std::move(frame));
            if (kept_.size() > kMaxKept) kept_.pop_front();
        }
    }
    // Called on a copy and after the lock is released, so an observer may call back into the hub
    // without deadlock.
    if (observer) observer(name);
}

int EventHub::openStream() {
    std::lock_guard lock(mutex_);
    while (streams_.size() >= kMaxStreams) streams_.erase(streams_.begin());
    int id = ++lastStreamId_;
    // The cursor is set before the kept frames get their numbers, so they count as unwritten: with
    // lastSeq_ at 7, two kept frames become 8 and 9.
    streams_[id] = lastSeq_;
    // What came while no stream was open goes to this one first.
    for (auto& frame : kept_) events_.emplace_back(++lastSeq_, std::move(frame));
    kept_.clear();
    trimLocked();
    changed_.notify_all();
    return id;
}

void EventHub::closeStream(int id) {
    std::lock_guard lock(mutex_);
    streams_.erase(id);
    trimLocked();
    changed_.notify_all();
}

size_t EventHub::openStreams() {
    std::lock_guard lock(mutex_);
    return streams_.size();
}

uint64_t EventHub::streamsOpened() {
    std::lock_guard lock(mutex_);
    return static_cast<uint64_t>(lastStreamId_);
}

// A false return leaves the stream registered, and its cursor holds events back until closeStream.
bool EventHub::pump(int id, const std::function<bool(std::string_view)>& write) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kKeepAliveComment, [&] {
        auto it = streams_.find(id);
        return stopping_ || it == streams_.end() ||
               (!events_.empty() && events_.back().first > it->second);
    });
    auto it = streams_.find(id);
    if (stopping_ || it == streams_.end()) return false;
    uint64_t cursor = it->second;
    std::string out;
    uint64_t upto = cursor;
    for (const auto& [seq, frame] : events_) {
        if (seq <= cursor) continue;
        out += frame;
        upto = seq;
    }
    // Writing happens unlocked, from a copy, so a slow reader does not block emit or other
    // streams.
    lock.unlock();
    if (out.empty()) out = ": keep-alive\n\n";
    bool written = write(out);
    lock.lock();
    if (!written) return false;
    // The stream may have been closed during the write, hence the second lookup. The cursor moves
    // to upto, not lastSeq_, since newer events may have arrived meanwhile.
    if (auto s = streams_.find(id); s != streams_.end()) s->second = upto;
    trimLocked();
    changed_.notify_all();
    return true;
}

uint64_t EventHub::lastSeq() {
    std::lock_guard lock(mutex_);
    return lastSeq_;
}

void EventHub::waitWritten(uint64_t seq) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kEventFlushWait, [&] {
        if (stopping_) return true;
        // With no stream open the loop finds nothing behind and the wait ends at once.
        for (const auto& [id, cursor] : streams_)
            if (cursor < seq) return false;
        return true;
    });
}

void EventHub::stop() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    events_.clear();
    changed_.notify_all();
}

void EventHub::trimLocked() {
    if (streams_.empty()) {
        events_.clear();
        return;
    }
    // With cursors at 5 and 8, events up to 5 go and 6 onwards stay for the slower stream.
    uint64_t lowest = UINT64_MAX;
    for (const auto& [id, cursor] : streams_) lowest = std::min(lowest, cursor);
    while (!events_.empty() && events_.front().first <= lowest) events_.pop_front();
}

}  // namespace dosarin
