// Writes records straight into JSON text, without building a document first: the same
// text dumpJson(toJson(value)) gives (field order, omitEmpty, empty lists as null, the same
// escaping and number forms), at a fraction of the time and memory for long lists.
#pragma once

#include <charconv>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/json_record.h"

namespace dosarin {

// Appends `text` as a JSON string: quotes, backslashes and control characters escaped as
// dumpJson escapes them, other characters as they are; text that is not valid UTF-8 is
// written as dumpJson writes it (invalid bytes replaced).
void appendJsonString(std::string& out, std::string_view text);

namespace json_detail {

// Room for the rest of a list, judged by the size of its first item.
inline void reserveForList(std::string& out, size_t firstItemSize, size_t itemsLeft) {
    out.reserve(out.size() + firstItemSize * itemsLeft + firstItemSize * itemsLeft / 8 + 16);
}

}  // namespace json_detail

template <class T>
void appendJson(std::string& out, const T& value) {
    using namespace json_detail;
    if constexpr (std::is_same_v<T, Json>) {
        out += dumpJson(value);
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
        appendJsonString(out, value);
    } else if constexpr (std::is_same_v<T, bool>) {
        out += value ? "true" : "false";
    } else if constexpr (std::is_same_v<T, int64_t>) {
        char digits[24];
        auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        out.append(digits, end);
    } else if constexpr (std::is_same_v<T, double>) {
        // Rare in answers: the document's own number form, exactly.
        out += dumpJson(Json(value));
    } else if constexpr (IsOptional<T>::value) {
        if (value)
            appendJson(out, *value);
        else
            out += "null";
    } else if constexpr (IsVector<T>::value || JsonList<T>) {
        if (value.empty()) {
            out += "null";
            return;
        }
        out += '[';
        size_t start = out.size();
        appendJson(out, value.front());
        if (value.size() > 1) reserveForList(out, out.size() - start, value.size() - 1);
        for (size_t i = 1; i < value.size(); ++i) {
            out += ',';
            appendJson(out, value[i]);
        }
        out += ']';
    } else if constexpr (JsonRecord<T>) {
        out += '{';
        bool first = true;
        auto member = [&](const auto& f) {
            const auto& v = value.*(f.member);
            if (f.omitEmpty && isEmptyValue(v)) return;
            if (!first) out += ',';
            first = false;
            appendJsonString(out, f.key);
            out += ':';
            appendJson(out, v);
        };
        std::apply([&](const auto&... f) { (member(f), ...); }, T::jsonFields());
        out += '}';
    } else {
        static_assert(sizeof(T) == 0, "type not supported by the JSON record layer");
    }
}

template <class T>
std::string jsonText(const T& value) {
    std::string out;
    appendJson(out, value);
    return out;
}

}  // namespace dosarin
