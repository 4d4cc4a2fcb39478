#include "core/json.h"

namespace dosarin {

Result<Json> parseJson(std::string_view text) {
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception& e) {
        std::string what = e.what();
        // Drop the library's "[json.exception.parse_error.101] " prefix.
        if (auto pos = what.find("] ");
            what.starts_with("[json.exception") && pos != std::string::npos)
            what.erase(0, pos + 2);
        return fail(what);
    }
}

std::string dumpJson(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace dosarin
