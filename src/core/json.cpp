#include "core/json.h"

namespace dosarin {

std::string nestedTooDeepText() {
    return "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
}

Result<JsonReading> readJson(std::string_view text, const JsonKeyWatch& onKey) {
    using Event = Json::parse_event_t;
    JsonReading reading;
    // The callback sees every value before it is built: a container that starts too deep is
    // dropped unbuilt, and so is everything inside it.
    auto watch = [&](int depth, Event event, Json& parsed) {
        if ((event == Event::object_start || event == Event::array_start) &&
            depth >= kMaxJsonDepth) {
            reading.tooDeep = true;
            return false;
        }
        if (event == Event::key && onKey) onKey(depth, parsed.get_ref<const std::string&>());
        return true;
    };
    try {
        reading.value = Json::parse(text.begin(), text.end(), watch);
    } catch (const Json::exception& e) {
        std::string what = e.what();
        // Drop the library's "[json.exception.parse_error.101] " prefix.
        if (auto pos = what.find("] ");
            what.starts_with("[json.exception") && pos != std::string::npos)
            what.erase(0, pos + 2);
        return fail(what);
    }
    return reading;
}

Result<Json> parseJson(std::string_view text) {
    auto reading = readJson(text);
    if (!reading) return std::unexpected(reading.error());
    if (reading->tooDeep) return fail(nestedTooDeepText());
    return std::move(reading->value);
}

std::string dumpJson(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace dosarin
