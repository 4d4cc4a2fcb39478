// Browser mode's events: what the services emit, queued for the open event streams.
//
// Each stream keeps the sequence number of the last event it has written; events every
// stream has written are dropped. At most kMaxStreams streams are open at once (the run has
// one token, so this is the cap per token): opening one more ends the oldest, whose page
// reconnects on its own, so a reloaded page never finds itself refused. With no stream open
// an event goes nowhere, unless its name is one the hub was told to keep: those (the newest
// kMaxKept) wait for the next stream that opens.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/event_sink.h"

namespace dosarin {

class EventHub : public EventSink {
  public:
    static constexpr size_t kMaxStreams = 16;
    static constexpr size_t kMaxKept = 32;

    // Both are set before the first event: the names kept while no stream is open, and a
    // callback told every event's name once the streams have it queued.
    void keepWhileClosed(std::vector<std::string> names);
    void observe(std::function<void(std::string_view name)> observer);

    void emit(std::string_view name, const Json& payload) override;

    // Registers a stream; returns its id.
    int openStream();
    void closeStream(int id);
    size_t openStreams();
    // How many streams have been opened so far.
    uint64_t streamsOpened();

    // Writes through `write` what the stream has not written yet, or a comment after a
    // quiet spell. Returns false when the stream should end (closed, pushed out by a newer
    // stream, the hub stopping, or the write failing).
    bool pump(int id, const std::function<bool(std::string_view)>& write);

    uint64_t lastSeq();
    // Waits (a bounded while) until every open stream has written the events up to `seq`.
    void waitWritten(uint64_t seq);

    void stop();

  private:
    void trimLocked();

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::pair<uint64_t, std::string>> events_;
    std::vector<std::string> keptNames_;
    std::deque<std::string> kept_;  // frames waiting for the next stream
    std::function<void(std::string_view)> observer_;
    std::map<int, uint64_t> streams_;  // id → last sequence written; oldest id first
    uint64_t lastSeq_ = 0;
    int lastStreamId_ = 0;
    bool stopping_ = false;
};

}  // namespace dosarin
