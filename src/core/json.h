// JSON for the whole back-end: one document type (keys keep their order) and safe
// parse/dump helpers that never throw.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/error.h"

namespace dosarin {

using Json = nlohmann::ordered_json;

// Building, copying and destroying a JSON tree recurse once per level, so no document read
// from outside may nest deeper than this (the reader itself keeps its nesting on the heap).
inline constexpr int kMaxJsonDepth = 64;

// "JSON nested deeper than 64 levels"
std::string nestedTooDeepText();

// What readJson found: the document, with every value nested deeper than kMaxJsonDepth left
// out unbuilt, and whether there was any.
struct JsonReading {
    Json value;
    bool tooDeep = false;
};

// Sees each object key as it is read, with its depth (1 for the outermost object's own keys).
using JsonKeyWatch = std::function<void(int depth, const std::string& key)>;

// The reader under parseJson, for callers that use what is left of a document nested too
// deep or watch its keys. A syntax error becomes the reader's description of the problem.
Result<JsonReading> readJson(std::string_view text, const JsonKeyWatch& onKey = {});

// Parses text; a syntax error becomes the reader's description of the problem, nesting
// deeper than kMaxJsonDepth the error nestedTooDeepText().
Result<Json> parseJson(std::string_view text);

// Compact text; invalid UTF-8 inside strings is replaced rather than thrown on.
std::string dumpJson(const Json& value);

}  // namespace dosarin
