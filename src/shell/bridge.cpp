#include "shell/bridge.h"

#include <fmt/format.h>

#include <exception>
#include <thread>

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
    // Detached on purpose: there is no time limit on a call, and the bridge (like the
    // services it calls into) lives until the process ends.
    std::thread([this, name = std::move(name), args = std::move(args), done = std::move(done)] {
        done(call(name, args));
    }).detach();
}

}  // namespace dosarin
