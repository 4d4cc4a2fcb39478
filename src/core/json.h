// JSON for the whole back-end: one document type (keys keep their order) and safe
// parse/dump helpers that never throw.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/error.h"

namespace dosarin {

using Json = nlohmann::ordered_json;

// Parses text; a syntax error becomes the reader's description of the problem.
Result<Json> parseJson(std::string_view text);

// Compact text; invalid UTF-8 inside strings is replaced rather than thrown on.
std::string dumpJson(const Json& value);

}  // namespace dosarin
