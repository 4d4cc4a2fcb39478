// The bridge with a small fake service: argument rules, result forms, error texts, overlap.
#include "shell/bridge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string_view>

#include "fake_service.h"

namespace dosarin {
namespace {

using testing::FakeService;

// Drives a Bridge directly, without HTTP: a test parses a JSON text into arguments, calls an
// operation by name and compares the outcome's ok, error, result and kind. SetUp binds the fake
// service to the bridge, and the fixture is built anew for each test, so run counts and stored
// items start fresh. Two pool tests go through callAsync instead, where answers come back in
// callbacks on other threads; they check that calls overlap and that a bridge being destroyed
// still answers what is queued.
class BridgeTest : public ::testing::Test {
  protected:
    void SetUp() override { service.bindTo(bridge); }

    // `argsText` is the whole argument value, such as "[40, 2]". A value that is JSON but no array
    // is passed on as it is, which is how the refusal of an object is reached.
    CallOutcome call(std::string_view name, std::string_view argsText) {
        auto args = parseJson(argsText);
        EXPECT_TRUE(args) << argsText;
        return bridge.call(name, *args);
    }

    // Members are destroyed in reverse order, so the bridge goes before the service its operations
    // run on. Keep this order.
    FakeService service;
    Bridge bridge;
};

TEST_F(BridgeTest, ArgumentRules) {
    struct Case {
        const char* name;
        const char* op;
        const char* args;
        const char* error;   // empty: accepted
        const char* result;  // the JSON result when accepted
    };
    // The integer rows sit on the edges of int64: 9223372036854775807 is accepted, one more is
    // refused, and so is one less than the smallest value. 1e3 is refused although it equals 1000:
    // the notation decides, not the value. A null argument becomes the type's empty value: 0, ""
    // or an empty record.
    const Case cases[] = {
        {"too few", "Fake.Get", "[]",
         "error parsing arguments: Fake.Get received 0 argument(s), expected 1", ""},
        {"too many", "Fake.Get", "[1, 2]",
         "error parsing arguments: Fake.Get received 2 argument(s), expected 1", ""},
        {"none expected, one given", "Fake.List", "[null]",
         "error parsing arguments: Fake.List received 1 argument(s), expected 0", ""},
        {"id as a string", "Fake.Get", R"(["7"])",
         "error parsing arguments: json: cannot unmarshal string into value of type int64", ""},
        {"id with a fraction", "Fake.Get", "[1.5]",
         "error parsing arguments: json: cannot unmarshal number into value of type int64", ""},
        {"id with an exponent", "Fake.Get", "[1e3]",
         "error parsing arguments: json: cannot unmarshal number into value of type int64", ""},
        {"id past 64 bits", "Fake.Get", "[9223372036854775808]",
         "error parsing arguments: json: cannot unmarshal number into value of type int64", ""},
        {"id far below 64 bits", "Fake.Get", "[-9223372036854775809]",
         "error parsing arguments: json: cannot unmarshal number into value of type int64", ""},
        {"id as a boolean", "Fake.Get", "[true]",
         "error parsing arguments: json: cannot unmarshal bool into value of type int64", ""},
        {"largest id", "Fake.Get", "[9223372036854775807]", "",
         R"({"id":9223372036854775807,"name":"item"})"},
        {"null id is zero", "Fake.Get", "[null]", "", R"({"id":0,"name":"item"})"},
        {"text as a number", "Fake.Echo", "[5]",
         "error parsing arguments: json: cannot unmarshal number into value of type string", ""},
        {"null text is empty", "Fake.Echo", "[null]", "", R"("")"},
        {"second argument wrong", "Fake.Add", R"([1, "2"])",
         "error parsing arguments: json: cannot unmarshal string into value of type int64", ""},
        {"two integers", "Fake.Add", "[40, 2]", "", "42"},
        {"optional argument left out", "Fake.Tag", R"(["a"])", "", R"("a|-")"},
        {"optional argument given", "Fake.Tag", R"(["a", "b"])", "", R"("a|b")"},
        {"one past the optional", "Fake.Tag", R"(["a", "b", "c"])",
         "error parsing arguments: Fake.Tag received 3 argument(s), expected 1 to 2", ""},
        {"required argument left out", "Fake.Tag", "[]",
         "error parsing arguments: Fake.Tag received 0 argument(s), expected 1 to 2", ""},
        {"optional argument of the wrong kind", "Fake.Tag", R"(["a", 5])",
         "error parsing arguments: json: cannot unmarshal number into value of type string", ""},
        {"record keys in any case", "Fake.Save", R"([{"ID": 7, "Name": "a", "extra": 1}])", "",
         R"({"id":7,"name":"a"})"},
        {"record field of the wrong kind", "Fake.Save", R"([{"id": "7"}])",
         "error parsing arguments: json: cannot unmarshal string into field \"id\" of type int64",
         ""},
        {"record as an array", "Fake.Save", "[[]]",
         "error parsing arguments: json: cannot unmarshal array into value of type object", ""},
        {"null record is empty", "Fake.Save", "[null]", "", R"({"id":0,"name":""})"},
        {"arguments not an array", "Fake.Get", R"({"id": 1})",
         "error parsing arguments: arguments must be a JSON array", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken anew for each row, because accepted rows before it may have raised the count. A
        // refused call has to leave it unchanged: arguments are checked before the operation is
        // entered.
        int before = service.runs.load();
        auto outcome = call(c.op, c.args);
        // An accepted row has "" here, whose first character is the terminating NUL, so the test
        // is false.
        if (*c.error) {
            EXPECT_FALSE(outcome.ok);
            EXPECT_EQ(outcome.error, c.error);
            EXPECT_EQ(service.runs.load(), before) << "the operation ran";
        } else {
            ASSERT_TRUE(outcome.ok) << outcome.error;
            ASSERT_TRUE(outcome.result);
            // Compared as text, so key order and spacing count as well as the values.
            EXPECT_EQ(*outcome.result, c.result);
        }
    }
}

TEST_F(BridgeTest, ResultForms) {
    auto empty = call("Fake.List", "[]");
    ASSERT_TRUE(empty.ok);
    // Checked apart from `ok`: "null" is a result that is present, while an operation without a
    // value leaves the optional empty, as Delete and Touch do below.
    ASSERT_TRUE(empty.result) << "an empty list is a value: null";
    EXPECT_EQ(*empty.result, "null");

    service.items = {{1, "a"}, {2, "b"}};
    auto full = call("Fake.List", "[]");
    ASSERT_TRUE(full.result);
    EXPECT_EQ(*full.result, R"([{"id":1,"name":"a"},{"id":2,"name":"b"}])");

    // Delete returns a Result without a value and Touch returns void; both have to end as a
    // success with no result.
    for (const char* noValue : {"Fake.Delete", "Fake.Touch"}) {
        auto outcome = call(noValue, "[3]");
        EXPECT_TRUE(outcome.ok) << noValue;
        EXPECT_FALSE(outcome.result) << noValue;
    }
    EXPECT_EQ(service.lastDeleted.load(), 3);

    auto flag = call("Fake.IsOn", "[]");
    ASSERT_TRUE(flag.result);
    EXPECT_EQ(*flag.result, "true");
}

TEST_F(BridgeTest, ErrorsPassThroughAsPlainText) {
    // An error the operation returns arrives word for word. An exception is caught by the bridge
    // and gets the operation's name in front: "boom" becomes "Fake.Throw failed: boom".
    auto failed = call("Fake.Fail", "[]");
    EXPECT_FALSE(failed.ok);
    EXPECT_FALSE(failed.result);
    EXPECT_EQ(failed.error, "failed to fetch item: sql: no rows in result set");

    auto thrown = call("Fake.Throw", "[]");
    EXPECT_FALSE(thrown.ok);
    EXPECT_EQ(thrown.error, "Fake.Throw failed: boom");

    auto unknown = call("Fake.Nothing", "[]");
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.error, "unknown operation Fake.Nothing");
}

TEST_F(BridgeTest, AnswersNameTheErrorsKind) {
    const std::string text = "reveal refused: Too many wrong codes. Try again in 60 seconds.";
    auto refused = call("Fake.LockOut", "[]");
    // Read before the next statement moves the outcome away.
    EXPECT_EQ(refused.kind, ErrorKind::LockedOut);
    EXPECT_EQ(callAnswerText(std::move(refused)),
              R"({"error":")" + text + R"(","kind":"locked_out"})");
    // The same words from an error of no kind are no lock-out; the text is written as JSON.
    EXPECT_EQ(callAnswerText(CallOutcome::failure(text)), R"({"error":")" + text + R"("})");
    EXPECT_EQ(callAnswerText(CallOutcome::failure("a \"quoted\"\nline", ErrorKind::Stale)),
              R"({"error":"a \"quoted\"\nline","kind":"stale"})");

    // Each kind answers under a name of its own (Storage is the last kind).
    std::set<std::string_view> names;
    // Relies on the kinds being numbered from 0 without gaps. If a kind is added after Storage,
    // this bound has to move with it.
    for (int k = 0; k <= static_cast<int>(ErrorKind::Storage); ++k) {
        const std::string_view name = errorKindName(static_cast<ErrorKind>(k));
        EXPECT_EQ(name.empty(), k == 0) << k;
        // insert reports false for a name already in the set, so two kinds that share a name fail
        // here.
        EXPECT_TRUE(names.insert(name).second) << name;
    }
}

TEST_F(BridgeTest, BindsOnceInOrder) {
    // Add takes two arguments. Had it replaced Get, the call with one argument below would be
    // refused for its count.
    bridge.bind("Fake.Get", &FakeService::Add, service);  // a second binding is ignored
    EXPECT_EQ(bridge.names().front(), "Fake.Get");
    EXPECT_TRUE(call("Fake.Get", "[1]").ok);
    EXPECT_EQ(std::count(bridge.names().begin(), bridge.names().end(), "Fake.Get"), 1);
}

// Calls that each wait for all the others can only finish if they run side by side: the
// pool runs as many at once as it has threads, and one more call waits for a free thread.
TEST_F(BridgeTest, CallsOverlapOnThePool) {
    constexpr auto parties = static_cast<int64_t>(Bridge::kCallThreads);
    // Sized once and not grown afterwards: the callbacks keep references to the elements. The
    // extra call finds no free thread at first; once it runs, Meet's count has already reached
    // `parties`, so it answers true at once. With fewer threads than `parties`, the first calls
    // would wait out Meet's time limit and answer false.
    std::vector<std::promise<CallOutcome>> answers(parties + 1);
    for (auto& answer : answers)
        bridge.callAsync("Fake.Meet", Json::array({parties}),
                         [&answer](CallOutcome o) { answer.set_value(std::move(o)); });
    for (auto& answer : answers) {
        auto outcome = answer.get_future().get();
        ASSERT_TRUE(outcome.ok) << outcome.error;
        EXPECT_EQ(*outcome.result, "true");
    }
}

// A bridge that ends still answers the calls queued on it.
TEST(BridgePool, EndingAnswersQueuedCalls) {
    // The service and the counter live outside the block, because the bridge's destructor at the
    // closing brace still runs queued calls that use both.
    FakeService service;
    std::atomic<int> answered = 0;
    {
        Bridge bridge;
        service.bindTo(bridge);
        for (int i = 0; i < 50; ++i)
            bridge.callAsync("Fake.Get", Json::array({i}), [&](CallOutcome o) {
                if (o.ok) ++answered;
            });
    }
    // Read straight after the block, so the destructor must have waited for the callbacks, not
    // just for the queue to empty.
    EXPECT_EQ(answered.load(), 50);
}

}  // namespace
}  // namespace dosarin
