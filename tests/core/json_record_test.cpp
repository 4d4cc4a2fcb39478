/*
 * Checks how records that list their members in jsonFields are read from JSON and written to it.
 * fromJson fills a record from a parsed document; toJson with dumpJson writes one by way of a
 * document, and jsonText gives the text itself, which must be the same. Item, Sample and Wide are
 * records made up for these tests, with members of different kinds. The last test covers
 * parseJson, which the reading tests rely on, and its bound on nesting.
 */
#include "core/json_record.h"

#include <gtest/gtest.h>

#include "core/json_text.h"

namespace dosarin {
namespace {

struct Item {
    std::string name;
    int64_t count = 0;
    static constexpr auto jsonFields() {
        return std::tuple{field("name", &Item::name), field("count", &Item::count)};
    }
};

struct Sample {
    int64_t id = 0;
    std::string first_name;
    bool is_active = false;
    std::vector<Item> items;
    std::string note;
    // Keys are written in the order given here. An empty note is left out because of omitEmpty,
    // while an empty items list stays in the text as null.
    static constexpr auto jsonFields() {
        return std::tuple{field("id", &Sample::id), field("first_name", &Sample::first_name),
                          field("is_active", &Sample::is_active), field("items", &Sample::items),
                          field("note", &Sample::note, omitEmpty)};
    }
};

TEST(JsonRecord, ReadingRules) {
    // Key names match in any case, unknown keys are skipped, and null is accepted. An integer
    // refuses a fraction or exponent even when the value is whole, as in 7.0 and 7e2, and refuses
    // 9223372036854775808, one past the largest int64_t. When two keys name one member, the later
    // in the text wins: Id 2 then id 1 gives 1.
    struct Case {
        const char* json;
        bool ok;
        int64_t id;
        const char* firstName;
    } cases[] = {
        {R"({"id": 7, "first_name": "Ama"})", true, 7, "Ama"},
        {R"({"ID": 7, "First_Name": "Ama", "unknown": [1]})", true, 7, "Ama"},
        {R"({"id": null, "first_name": null})", true, 0, ""},
        {R"({"id": "7", "first_name": "Ama"})", false, 0, "Ama"},
        {R"({"id": 7.0})", false, 0, ""},
        {R"({"id": 7e2})", false, 0, ""},
        {R"({"id": 9223372036854775807})", true, 9223372036854775807, ""},
        {R"({"id": 9223372036854775808})", false, 0, ""},
        {R"({"id": -9223372036854775808})", true, INT64_MIN, ""},
        {R"({"id": 1, "first_name": 5})", false, 1, ""},
        {R"({"id": 1, "Id": 2})", true, 2, ""},
        {R"({"Id": 2, "id": 1})", true, 1, ""},
    };
    for (const auto& c : cases) {
        Sample s;
        auto r = fromJson(*parseJson(c.json), s);
        EXPECT_EQ(r.has_value(), c.ok) << c.json;
        // The members are checked after a failure too, since one bad value does not stop the
        // others: with id "7" the call fails, yet first_name is still read as "Ama".
        EXPECT_EQ(s.id, c.id) << c.json;
        EXPECT_EQ(s.first_name, c.firstName) << c.json;
    }
    Sample s;
    auto wrongTop = fromJson(*parseJson("[1]"), s);
    ASSERT_FALSE(wrongTop);
    EXPECT_EQ(wrongTop.error().message, "json: cannot unmarshal array into value of type object");
    auto wrongField = fromJson(*parseJson(R"({"is_active": "yes"})"), s);
    EXPECT_EQ(wrongField.error().message,
              "json: cannot unmarshal string into field \"is_active\" of type bool");
}

TEST(JsonRecord, NestedListsAndWriting) {
    Sample s;
    ASSERT_TRUE(fromJson(*parseJson(R"({"ITEMS": [{"NAME": "a", "count": 2}]})"), s));
    ASSERT_EQ(s.items.size(), 1u);
    EXPECT_EQ(s.items[0].name, "a");
    EXPECT_EQ(s.items[0].count, 2);

    EXPECT_EQ(dumpJson(toJson(Sample{})),
              R"({"id":0,"first_name":"","is_active":false,"items":null})");
    Sample full{5, "Kofi", true, {{"x", 1}}, "n"};
    EXPECT_EQ(
        dumpJson(toJson(full)),
        R"({"id":5,"first_name":"Kofi","is_active":true,"items":[{"name":"x","count":1}],"note":"n"})");
    EXPECT_EQ(dumpJson(toJson(std::vector<Sample>{})), "null");
    // The byte 0xFF cannot occur in UTF-8, so it is replaced by U+FFFD, whose three bytes are EF
    // BF BD.
    EXPECT_EQ(dumpJson(toJson(std::string("bad \xff byte"))), "\"bad \xEF\xBF\xBD byte\"");
}

struct Wide {
    std::optional<Item> item;
    std::vector<std::string> tags;
    double ratio = 0;
    Json extra;
    int64_t small = 0;
    static constexpr auto jsonFields() {
        // Puts omitEmpty on an optional, a Json value and an integer, where Sample has it only on
        // a string.
        return std::tuple{field("item", &Wide::item, omitEmpty), field("tags", &Wide::tags),
                          field("ratio", &Wide::ratio), field("extra", &Wide::extra, omitEmpty),
                          field("small", &Wide::small, omitEmpty)};
    }
};

// The text writer must give exactly the document writer's text, awkward strings included.
TEST(JsonRecord, TextWriterMatchesDocumentWriter) {
    const std::string texts[] = {
        "",
        "plain",
        "quote \" and backslash \\ and slash /",
        std::string("controls \b\f\n\r\t \x01\x1f \x7f and a NUL ") + '\0' + " inside",
        "non-ASCII: \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x92\x8A",
        "invalid: \xff lone, \xC3 cut, \xE2\x82 cut, \xC0\xAF overlong",
        "surrogate \xED\xA0\x80 and past the end \xF4\x90\x80\x80",
        "ends mid-sequence \xF0\x9F\x92",
    };
    std::vector<Sample> samples;
    for (const auto& text : texts) {
        EXPECT_EQ(jsonText(text), dumpJson(toJson(text))) << text;
        // Puts each text in a plain member, in a nested record and in the omitEmpty note, so the
        // empty text also tests leaving a key out.
        samples.push_back({-7, text, true, {{text, 3}, {"", INT64_MIN}}, text});
    }
    EXPECT_EQ(jsonText(samples), dumpJson(toJson(samples)));
    EXPECT_EQ(jsonText(std::vector<Sample>{}), "null");
    EXPECT_EQ(jsonText(Sample{}), dumpJson(toJson(Sample{})));

    // The rows set empty against present: the third has no item, while the last has an item whose
    // own members are all empty, and a tags list holding one empty string.
    const Wide wides[] = {
        {},
        {Item{"a", 1}, {"x", "y\n"}, 0.1, Json{{"k", {1, 2}}}, INT64_MAX},
        {std::nullopt, {}, 1e300, Json(), 0},
        {Item{}, {""}, -2.0, Json("s"), -1},
    };
    for (const auto& w : wides) EXPECT_EQ(jsonText(w), dumpJson(toJson(w)));
    EXPECT_EQ(jsonText(int64_t{42}), "42");
    EXPECT_EQ(jsonText(false), "false");
}

// Every document from outside (cloud answers, config.json, records) goes through parseJson:
// one nested deep enough to overflow the stack while it is built or destroyed is refused
// with an error instead.
TEST(JsonRecord, ParseRefusesNestingDeeperThanTheBound) {
    // Wraps inner in the given number of arrays or objects: two levels of '[' around "1" give
    // [[1]], and two of '{' give {"k":{"k":1}}.
    auto nested = [](int levels, char open, char close, std::string_view inner) {
        std::string text;
        for (int i = 0; i < levels; ++i) text += open == '{' ? std::string("{\"k\":") : "[";
        text += inner;
        text.append(levels, close);
        return text;
    };
    // Arrays and objects count towards the same bound, so kMaxJsonDepth objects around an empty
    // array are one level too many, though the same objects around a number pass.
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {nested(kMaxJsonDepth, '[', ']', "1"), true},
        {nested(kMaxJsonDepth, '{', '}', "1"), true},
        {nested(kMaxJsonDepth + 1, '[', ']', "1"), false},
        {nested(kMaxJsonDepth, '{', '}', "[]"), false},
        {nested(200'000, '[', ']', ""), false},
        {R"({"patients": )" + nested(200'000, '{', '}', "null") + "}", false},
    };
    for (const auto& c : cases) {
        auto parsed = parseJson(c.text);
        EXPECT_EQ(parsed.has_value(), c.ok) << c.text.substr(0, 40);
        // error() is read only when parsing did fail; a text wrongly accepted is already reported
        // by the check above.
        if (!c.ok && !parsed) {
            EXPECT_EQ(parsed.error().message, nestedTooDeepText());
        }
    }
    // Plain syntax errors keep their own message, apart from the one for depth.
    EXPECT_EQ(parseJson("[1,").error().message.substr(0, 11), "parse error");
}

}  // namespace
}  // namespace dosarin
