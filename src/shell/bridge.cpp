#include "shell/bridge.h"

#include <fmt/format.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace dosarin {

namespace bridge_detail {

std::string countError(std::string_view name, size_t received, size_t expected) {
    return fmt::format("error parsing arguments: {} received {} argument(s), expected {}", name,
                       received, expected);
}

std::string countError(std::string_view name, size_t received, size_t fewest, size_t most) {
    return fmt::format("error parsing arguments: {} received {} argument(s), expected {} to {}",
                       name, received, fewest, most);
}

std::string readError(const std::string& problem) {
    return "error parsing arguments: " + problem;
}

}  // namespace bridge_detail

std::string callAnswerText(CallOutcome&& outcome) {
    std::string text;
    if (!outcome.ok) {
        text = "{\"error\":";
        appendJsonString(text, outcome.error);
        if (std::string_view kind = errorKindName(outcome.kind); !kind.empty()) {
            text += ",\"kind\":";
            appendJsonString(text, kind);
        }
        text += '}';
    } else if (outcome.result) {
        static constexpr std::string_view head = "{\"result\":";
        text.reserve(head.size() + outcome.result->size() + 1);
        text += head;
        text += *outcome.result;
        outcome.result.reset();
        text += '}';
    } else {
        text = "{}";
    }
    return text;
}

// Threads started as calls need them, up to a limit, and kept until the pool ends: a call
// finds a warm thread (and its allocator arena) instead of starting one of its own. Memory
// a large answer leaves free in the arenas stays for the calls that follow it, and goes back
// to the system once the pool has had nothing to do for a second.
class CallPool {
  public:
    explicit CallPool(size_t maxThreads) : maxThreads_(maxThreads) {}

    ~CallPool() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& thread : threads_) thread.join();
    }

    void post(std::function<void()> job) {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
        if (idle_ < jobs_.size() && threads_.size() < maxThreads_)
            threads_.emplace_back([this] { work(); });
        else
            wake_.notify_one();
    }

    // Asks for the free memory to be given back once the pool is idle.
    void trimWhenIdle() {
        std::lock_guard lock(mutex_);
        trimDue_ = true;
    }

  private:
    static constexpr auto kIdleBeforeTrim = std::chrono::seconds(1);

    void work() {
        std::unique_lock lock(mutex_);
        auto ready = [&] { return stopping_ || !jobs_.empty(); };
        for (;;) {
            ++idle_;
            bool woken = trimDue_ ? wake_.wait_for(lock, kIdleBeforeTrim, ready)
                                  : (wake_.wait(lock, ready), true);
            --idle_;
            if (!woken) {
                // Only one idle thread trims; the others have seen trimDue_ cleared.
                if (trimDue_ && idle_ + 1 == threads_.size()) {
                    trimDue_ = false;
                    lock.unlock();
                    giveBackFreeMemory();
                    lock.lock();
                }
                continue;
            }
            // Calls already queued still run when the pool ends: each has someone waiting.
            if (jobs_.empty()) return;
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            job = nullptr;  // what the call captured goes before the thread waits again
            lock.lock();
        }
    }

    static void giveBackFreeMemory() {
#if defined(__GLIBC__)
        malloc_trim(0);
#endif
    }

    const size_t maxThreads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    size_t idle_ = 0;
    bool stopping_ = false;
    bool trimDue_ = false;
};

Bridge::Bridge() : pool_(std::make_unique<CallPool>(kCallThreads)) {}

Bridge::~Bridge() = default;

void Bridge::bindRaw(std::string name, Handler handler) {
    if (table_.contains(name)) return;
    order_.push_back(name);
    table_.emplace(std::move(name), std::move(handler));
}

bool Bridge::has(std::string_view name) const {
    return table_.contains(std::string(name));
}

CallOutcome Bridge::call(std::string_view name, const Json& args) const {
    auto it = table_.find(std::string(name));
    if (it == table_.end()) return CallOutcome::failure(fmt::format("unknown operation {}", name));
    if (gate_)
        if (auto refused = gate_(name)) return CallOutcome::failure(std::move(*refused));
    if (!args.is_null() && !args.is_array())
        return CallOutcome::failure("error parsing arguments: arguments must be a JSON array");
    // Both branches are references: the argument tree is never copied.
    static const Json noArguments = Json::array();
    try {
        return it->second(args.is_null() ? noArguments : args);
    } catch (const std::exception& e) {
        return CallOutcome::failure(fmt::format("{} failed: {}", name, e.what()));
    } catch (...) {
        return CallOutcome::failure(fmt::format("{} failed", name));
    }
}

void Bridge::callAsync(std::string name, Json args, std::function<void(CallOutcome)> done) const {
    pool_->post([this, name = std::move(name), args = std::move(args), done = std::move(done)] {
        CallOutcome outcome = call(name, args);
        bool large = outcome.result && outcome.result->size() >= kLargeAnswer;
        done(std::move(outcome));
        if (large) pool_->trimWhenIdle();
    });
}

}  // namespace dosarin
