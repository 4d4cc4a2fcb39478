// A small service with one operation of each shape the bridge binds.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "core/error.h"
#include "core/event_sink.h"
#include "core/json_record.h"
#include "shell/bridge.h"

namespace dosarin::testing {

// Offers operations with canned behaviour whose signatures cover the shapes a bridge has to turn
// into JSON calls: values, lists, records, optional arguments, no value, errors and exceptions.
// bindTo registers them under their "Fake." names, and tests read `runs` and `lastDeleted` to see
// what was executed. Calls may arrive on several threads at once, so those two are atomic, while
// the meeting count and the event context share one mutex. `items` has no lock: fill it while no
// call is running.
struct Item {
    int64_t id = 0;
    std::string name;
    // The order here is the order of the keys in the JSON answer. A field missing from the input
    // keeps its default, so {"Name":"n"} comes back with id 0.
    static constexpr auto jsonFields() {
        return std::tuple{field("id", &Item::id), field("name", &Item::name)};
    }
};

class FakeService {
  public:
    Result<Item> Get(int64_t id) {
        ++runs;
        return Item{id, "item"};
    }
    Result<std::vector<Item>> List() {
        ++runs;
        return items;
    }
    Result<> Delete(int64_t id) {
        ++runs;
        lastDeleted = id;
        return {};
    }
    void Touch(int64_t) { ++runs; }
    Result<bool> IsOn() const { return true; }
    Result<std::string> Echo(const std::string& text) {
        ++runs;
        return text;
    }
    Result<int64_t> Add(int64_t a, int64_t b) {
        ++runs;
        return a + b;
    }
    // A trailing optional argument the page may leave out.
    Result<std::string> Tag(const std::string& text, const std::optional<std::string>& suffix) {
        return text + "|" + suffix.value_or("-");
    }
    Result<Item> Save(const Item& item) {
        ++runs;
        return item;
    }
    Result<> Fail() { return fail("failed to fetch item: " + std::string(kNoRows)); }
    Result<> Throw() { throw std::runtime_error("boom"); }
    // A refusal of a kind, wrapped as a service wraps its causes.
    Result<> LockOut() {
        // The wrapping puts "reveal refused: " before the text and keeps the inner error's kind.
        return failWrap("reveal refused", Error("Too many wrong codes. Try again in 60 seconds.",
                                                ErrorKind::LockedOut));
    }

    // Waits (at most 10 s) until `parties` calls are inside at once; true when they met.
    Result<bool> Meet(int64_t parties) {
        std::unique_lock lock(mutex_);
        // Not lowered when a call leaves, so a call that comes after the meeting returns true
        // without waiting. One service object is therefore good for one real meeting.
        ++inside_;
        met_.notify_all();
        // Waiting releases the mutex, which lets the other calls enter. On a timeout the result is
        // the condition's last value, false.
        bool all =
            met_.wait_for(lock, std::chrono::seconds(10), [&] { return inside_ >= parties; });
        return all;
    }

    // Emits `count` events "test:tick" {"n": i} through the lifetime context, then answers.
    Result<> Emit(int64_t count) {
        // Held for the whole loop, so the events of two calls do not mix and the context cannot
        // change midway. Without a context nothing is emitted and the call still succeeds.
        std::lock_guard lock(mutex_);
        for (int64_t i = 0; i < count && ctx; ++i) ctx->emit("test:tick", Json{{"n", i}});
        return {};
    }

    void setContext(LifetimeContext c) {
        std::lock_guard lock(mutex_);
        ctx = std::move(c);
    }

    void bindTo(Bridge& bridge) {
        // Get stays first: a bridge test expects it at the front of the names.
        bridge.bind("Fake.Get", &FakeService::Get, *this);
        bridge.bind("Fake.List", &FakeService::List, *this);
        bridge.bind("Fake.Delete", &FakeService::Delete, *this);
        bridge.bind("Fake.Touch", &FakeService::Touch, *this);
        bridge.bind("Fake.IsOn", &FakeService::IsOn, *this);
        bridge.bind("Fake.Echo", &FakeService::Echo, *this);
        bridge.bind("Fake.Add", &FakeService::Add, *this);
        bridge.bind("Fake.Tag", &FakeService::Tag, *this);
        bridge.bind("Fake.Save", &FakeService::Save, *this);
        bridge.bind("Fake.Fail", &FakeService::Fail, *this);
        bridge.bind("Fake.Throw", &FakeService::Throw, *this);
        bridge.bind("Fake.LockOut", &FakeService::LockOut, *this);
        bridge.bind("Fake.Meet", &FakeService::Meet, *this);
        bridge.bind("Fake.Emit", &FakeService::Emit, *this);
    }

    // Raised by Get, List, Delete, Touch, Echo, Add and Save; the other operations leave it alone.
    std::atomic<int> runs{0};
    std::atomic<int64_t> lastDeleted{0};
    std::vector<Item> items;

  private:
    std::mutex mutex_;
    std::condition_variable met_;
    int64_t inside_ = 0;
    LifetimeContext ctx;
};

}  // namespace dosarin::testing
