// Records described by a table of JSON fields, read and written by one generic reader and
// writer, so the rules live in one place:
//   - keys match the record's keys without regard to letter case (an exact match wins);
//   - unknown keys are ignored; a missing key or null leaves the field as it is;
//   - integers only from JSON integers that fit in 64 bits, texts only from strings,
//     booleans only from booleans;
//   - a value of the wrong kind leaves that field, the other keys are still taken, and the
//     first problem is reported;
//   - records are written in field order; an empty list is written as null; fields marked
//     omitEmpty are left out when zero, false or empty.
//
// A record declares its table:
//   struct Patient {
//       int64_t id = 0;
//       std::string first_name;
//       static constexpr auto jsonFields() {
//           return std::tuple{field("id", &Patient::id), field("first_name",
//           &Patient::first_name)};
//       }
//   };
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/text.h"

namespace dosarin {

template <class R, class M>
struct JsonField {
    std::string_view key;
    M R::*member;
    bool omitEmpty;
};

template <class R, class M>
constexpr JsonField<R, M> field(std::string_view key, M R::*member, bool omitEmpty = false) {
    return {key, member, omitEmpty};
}

inline constexpr bool omitEmpty = true;

template <class T>
concept JsonRecord = requires {
    T::jsonFields();
};

// A list type of its own that is written as a JSON list (an empty one as null): it has
// size(), empty(), front(), operator[] and begin()/end(), and declares kJsonList.
template <class T>
concept JsonList = requires {
    T::kJsonList;
};

namespace json_detail {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

inline const char* kindName(const Json& j) {
    switch (j.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return "bool";
        case Json::value_t::string:
            return "string";
        case Json::value_t::array:
            return "array";
        case Json::value_t::object:
            return "object";
        case Json::value_t::number_float:
            return "number";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return "number";
        default:
            return "value";
    }
}

template <class T>
const char* typeName() {
    if constexpr (std::is_same_v<T, int64_t>)
        return "int64";
    else if constexpr (std::is_same_v<T, bool>)
        return "bool";
    else if constexpr (std::is_same_v<T, std::string>)
        return "string";
    else if constexpr (std::is_same_v<T, double>)
        return "float64";
    else if constexpr (IsVector<T>::value)
        return "array";
    else
        return "object";
}

// Records the first problem met while reading.
struct Problems {
    std::optional<std::string> first;
    void add(const Json& j, std::string_view where, const char* type) {
        if (first) return;
        std::string text = "json: cannot unmarshal ";
        text += kindName(j);
        if (where.empty()) {
            text += " into value of type ";
        } else {
            text += " into field \"";
            text += where;
            text += "\" of type ";
        }
        text += type;
        first = std::move(text);
    }
};

template <class T>
void readInto(const Json& j, T& out, std::string_view where, Problems& problems);

template <JsonRecord R>
void readRecord(const Json& j, R& out, Problems& problems) {
    constexpr auto fields = R::jsonFields();
    for (auto it = j.begin(); it != j.end(); ++it) {
        const std::string& key = it.key();
        bool done = false;
        // An exact key wins over one that differs only in letter case.
        std::apply(
            [&](const auto&... f) {
                ((!done && f.key == key
                      ? (readInto(it.value(), out.*(f.member), f.key, problems), done = true)
                      : false),
                 ...);
            },
            fields);
        if (done) continue;
        std::apply(
            [&](const auto&... f) {
                ((!done && equalsIgnoreCaseAscii(f.key, key)
                      ? (readInto(it.value(), out.*(f.member), f.key, problems), done = true)
                      : false),
                 ...);
            },
            fields);
    }
}

template <class T>
void readInto(const Json& j, T& out, std::string_view where, Problems& problems) {
    if (j.is_null()) return;  // null changes nothing
    if constexpr (std::is_same_v<T, Json>) {
        out = j;
    } else if constexpr (std::is_same_v<T, int64_t>) {
        if (j.is_number_integer() && !j.is_number_unsigned()) {
            out = j.get<int64_t>();
        } else if (j.is_number_unsigned() &&
                   j.get<uint64_t>() <=
                       static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
            out = static_cast<int64_t>(j.get<uint64_t>());
        } else {
            problems.add(j, where, "int64");
        }
    } else if constexpr (std::is_same_v<T, bool>) {
        if (j.is_boolean())
            out = j.get<bool>();
        else
            problems.add(j, where, "bool");
    } else if constexpr (std::is_same_v<T, double>) {
        if (j.is_number())
            out = j.get<double>();
        else
            problems.add(j, where, "float64");
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (j.is_string())
            out = j.get_ref<const std::string&>();
        else
            problems.add(j, where, "string");
    } else if constexpr (IsOptional<T>::value) {
        typename T::value_type value{};
        Problems inner;
        readInto(j, value, where, inner);
        if (inner.first) {
            if (!problems.first) problems.first = inner.first;
        } else {
            out = std::move(value);
        }
    } else if constexpr (IsVector<T>::value) {
        if (!j.is_array()) {
            problems.add(j, where, "array");
            return;
        }
        T list;
        list.reserve(j.size());
        for (const auto& item : j) {
            typename T::value_type value{};
            readInto(item, value, where, problems);
            list.push_back(std::move(value));
        }
        out = std::move(list);
    } else if constexpr (JsonRecord<T>) {
        if (!j.is_object()) {
            problems.add(j, where, "object");
            return;
        }
        readRecord(j, out, problems);
    } else {
        static_assert(sizeof(T) == 0, "type not supported by the JSON record layer");
    }
}

template <class T>
bool isEmptyValue(const T& v) {
    if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view> ||
                  IsVector<T>::value || JsonList<T>)
        return v.empty();
    else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, double>)
        return v == 0;
    else if constexpr (std::is_same_v<T, bool>)
        return !v;
    else if constexpr (IsOptional<T>::value)
        return !v.has_value();
    else if constexpr (std::is_same_v<T, Json>)
        return v.is_null();
    else
        return false;
}

}  // namespace json_detail

// Writes a value: records as objects in field order, empty lists as null.
template <class T>
Json toJson(const T& value) {
    using namespace json_detail;
    if constexpr (std::is_same_v<T, Json>) {
        return value;
    } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, bool> ||
                         std::is_same_v<T, std::string> || std::is_same_v<T, double>) {
        return Json(value);
    } else if constexpr (std::is_same_v<T, std::string_view>) {
        return Json(std::string(value));
    } else if constexpr (IsOptional<T>::value) {
        return value ? toJson(*value) : Json(nullptr);
    } else if constexpr (IsVector<T>::value || JsonList<T>) {
        if (value.empty()) return Json(nullptr);
        Json list = Json::array();
        for (const auto& item : value) list.push_back(toJson(item));
        return list;
    } else if constexpr (JsonRecord<T>) {
        Json object = Json::object();
        std::apply(
            [&](const auto&... f) {
                ((f.omitEmpty && isEmptyValue(value.*(f.member))
                      ? void()
                      : void(object[std::string(f.key)] = toJson(value.*(f.member)))),
                 ...);
            },
            T::jsonFields());
        return object;
    } else {
        static_assert(sizeof(T) == 0, "type not supported by the JSON record layer");
    }
}

// Reads JSON over `out`. Every readable key is taken even when another is of the wrong
// kind; the result then carries the first problem.
template <class T>
Result<> fromJson(const Json& j, T& out) {
    json_detail::Problems problems;
    json_detail::readInto(j, out, "", problems);
    if (problems.first) return fail(*problems.first);
    return {};
}

}  // namespace dosarin
