// The reference cloud service over HTTP on 127.0.0.1: sign-in, upload with merging by phone,
// the seeded demo patients, the update answer, and one HTTPS run of the real executable.
#include "cloud_service.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "accounts.h"
#include "cloud_server.h"
#include "core/json.h"
#include "core/log.h"

// POSIX leaves the declaration of environ to the program; Process hands it to posix_spawn so the
// child runs with the test's own environment.
extern char** environ;

namespace dosarin::cloud {
namespace {

// These two must stay equal to the first entry of kAccounts. Several tests below also spell the
// same values out in raw JSON, so a change has to reach those too.
constexpr const char* kDemoEmail = "demo@pharmacy.test";
constexpr const char* kDemoCode = "DEMO-APP-2026";

// The demo account plus a second pharmacy that starts with no patients.
constexpr const char* kAccounts = R"({"accounts": [
  {"email": "demo@pharmacy.test", "app_auth_code": "DEMO-APP-2026", "security_code": "4321",
   "pharmacy_id": "PH-DEMO-001", "pharmacy_name": "Demo Community Pharmacy"},
  {"email": "other@pharmacy.test", "app_auth_code": "OTHER-APP-7788", "security_code": "9911",
   "pharmacy_id": "PH-TEST-002", "pharmacy_name": "Riverside Pharmacy"}]})";

class TempDir {
  public:
    TempDir() {
        // mkdtemp writes the final name over the XXXXXX in place, so the pattern has to be a
        // writable array and not a string literal.
        char pattern[] = "/tmp/dosarin-cloud-test-XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~TempDir() {
        // The error_code overload reports a failed removal instead of throwing, which a destructor
        // must not do.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// A template, so that the plain client and the SSL client share it. Its checks are non-fatal and
// the caller carries on: with no answer, status becomes 0 and the result is JSON null, and a body
// that does not parse also gives null but keeps the real status.
template <class Client>
Json post(Client& client, const std::string& path, const std::string& body, int& status,
          const httplib::Headers& headers = {}) {
    auto res = client.Post(path.c_str(), headers, body, "application/json");
    if (!res) {
        ADD_FAILURE() << "no answer from " << path;
        status = 0;
        return nullptr;
    }
    status = res->status;
    auto parsed = parseJson(res->body);
    EXPECT_TRUE(parsed.has_value()) << "answer is not JSON: " << res->body;
    return parsed ? *parsed : Json(nullptr);
}

// A service with its server on 127.0.0.1 and a client pointed at it.
class Cloud : public ::testing::Test {
  protected:
    void SetUp() override { start(); }

    // Also called from inside tests, as a restart or to change the advertised version. The old
    // server goes before the service it was started on. The data path stays the same within one
    // test, so a second start opens the file the first one left behind. The function returns void
    // because the ASSERT macros need that.
    void start(const std::string& latest = "1.4.2") {
        server_.reset();
        service_.reset();
        ServiceOptions options;
        options.dataPath = dir_.file("cloud.db");
        options.accounts = *parseAccounts(kAccounts);
        options.latestVersion = latest;
        options.downloadUrl = "https://downloads.example.test/dosarin";
        auto service = CloudService::open(std::move(options));
        ASSERT_TRUE(service.has_value()) << service.error().message;
        service_ = std::move(*service);
        // The server works on the object owned by service_, so service_ has to be set first and
        // must outlive server_.
        auto server = CloudServer::start(*service_, ListenOptions{});
        ASSERT_TRUE(server.has_value()) << server.error().message;
        server_ = std::move(*server);
        // The port is asked from the running server, so a new client is needed after each start.
        client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->port());
    }

    Json call(const std::string& path, const std::string& body, int& status,
              const httplib::Headers& headers = {}) {
        return post(*client_, "/api" + path, body, status, headers);
    }

    // For sign-ins that should succeed. A status other than 200 is recorded as a failure, but the
    // answer is still returned.
    Json login(const std::string& email, const std::string& code) {
        int status = 0;
        Json answer = call("/desktop/login",
                           dumpJson(Json{{"email", email}, {"app_auth_code", code}}), status);
        EXPECT_EQ(status, 200) << dumpJson(answer);
        return answer;
    }

    Json upload(const std::string& token, const Json& patients, int& status,
                const std::string& pharmacy = "PH-TEST-002") {
        return call("/sync", dumpJson(Json{{"pharmacy_id", pharmacy}, {"patients", patients}}),
                    status, {{"Authorization", "Bearer " + token}});
    }

    // Members are destroyed in reverse order: client, server, service, and the directory last.
    // Moving dir_ down would delete the database file while the service still has it open.
    TempDir dir_;
    std::unique_ptr<CloudService> service_;
    std::unique_ptr<CloudServer> server_;
    std::unique_ptr<httplib::Client> client_;
};

TEST_F(Cloud, SignInAnswersSessionOrErrorBody) {
    Json ok = login("Demo@Pharmacy.test", kDemoCode);  // e-mail letter case does not matter
    EXPECT_EQ(ok["pharmacy_id"], "PH-DEMO-001");
    EXPECT_EQ(ok["pharmacy_name"], "Demo Community Pharmacy");
    EXPECT_EQ(ok["security_code"], "4321");
    EXPECT_EQ(ok["app_auth_code"], kDemoCode);
    const std::string token = ok["token"];
    // The token is 64 lower-case hex digits, which is room for 32 bytes.
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(login(kDemoEmail, kDemoCode)["token"], token) << "each sign-in gets a fresh token";

    struct Case {
        const char* name;
        std::string body;
        int status;
        const char* error;
    };
    // A well-formed request with wrong or absent credentials gets one and the same 401 text, so
    // the answer does not tell whether the e-mail or the code was wrong. Even "{}" counts as that.
    // 400 is kept for bodies that are not JSON, not an object, or hold a field of the wrong kind,
    // such as the number 2026 for the code.
    const Case cases[] = {
        {"wrong app code", R"({"email":"demo@pharmacy.test","app_auth_code":"DEMO-APP-2025"})", 401,
         "Invalid email or app authorization code"},
        {"code with a trailing blank",
         R"({"email":"demo@pharmacy.test","app_auth_code":"DEMO-APP-2026 "})", 401,
         "Invalid email or app authorization code"},
        {"other account's code",
         R"({"email":"demo@pharmacy.test","app_auth_code":"OTHER-APP-7788"})", 401,
         "Invalid email or app authorization code"},
        {"unknown e-mail", R"({"email":"nobody@pharmacy.test","app_auth_code":"DEMO-APP-2026"})",
         401, "Invalid email or app authorization code"},
        {"empty object", "{}", 401, "Invalid email or app authorization code"},
        {"bad JSON", R"({"email": "demo@pharmacy.test", )", 400, "Invalid JSON body"},
        {"empty body", "", 400, "Invalid JSON body"},
        {"not an object", "[1, 2]", 400, "Request body must be a JSON object"},
        {"wrong kind", R"({"email": "demo@pharmacy.test", "app_auth_code": 2026})", 400,
         "Invalid request: json: cannot unmarshal number into field \"app_auth_code\" of type "
         "string"},
    };
    for (const Case& c : cases) {
        int status = 0;
        Json answer = call("/desktop/login", c.body, status);
        EXPECT_EQ(status, c.status) << c.name;
        // The whole object is compared, so an extra field in an error answer fails too. The
        // parentheses around Json are needed because braces do not shield commas from the macro.
        EXPECT_EQ(answer, (Json{{"error", c.error}})) << c.name;
    }
}

TEST_F(Cloud, UploadNeedsTheTokenOfItsPharmacy) {
    const std::string demoToken = login(kDemoEmail, kDemoCode)["token"];
    const std::string otherToken = login("other@pharmacy.test", "OTHER-APP-7788")["token"];
    const std::string body = R"({"pharmacy_id":"PH-TEST-002","patients":[]})";

    struct Case {
        const char* name;
        httplib::Headers headers;
        int status;
        const char* error;
    };
    // 401 means no usable token, 403 a valid token used for somebody else's pharmacy. The
    // changed-digit case replaces the last digit by 1 if it was 0 and by 0 otherwise, so the token
    // keeps its length of 64 and is sure to differ from the real one.
    const Case cases[] = {
        {"no header", {}, 401, "Missing bearer token"},
        {"empty bearer", {{"Authorization", "Bearer "}}, 401, "Missing bearer token"},
        {"other scheme", {{"Authorization", "Basic " + otherToken}}, 401, "Missing bearer token"},
        {"wrong token",
         {{"Authorization", "Bearer " + std::string(64, 'a')}},
         401,
         "Invalid or expired token"},
        {"token with one digit changed",
         {{"Authorization",
           "Bearer " + otherToken.substr(0, 63) + (otherToken.back() == '0' ? "1" : "0")}},
         401,
         "Invalid or expired token"},
        {"token of another pharmacy",
         {{"Authorization", "Bearer " + demoToken}},
         403,
         "Token does not belong to pharmacy PH-TEST-002"},
    };
    for (const Case& c : cases) {
        int status = 0;
        Json answer = call("/sync", body, status, c.headers);
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_EQ(answer, (Json{{"error", c.error}})) << c.name;
    }

    int status = 0;
    // The scheme name is accepted in lower case as well, and an upload without patients is a
    // success that counts nothing.
    EXPECT_EQ(call("/sync", body, status, {{"Authorization", "bearer " + otherToken}}),
              (Json{{"synced", 0}, {"created", 0}, {"merged", 0}}));
    EXPECT_EQ(status, 200);
    // With a valid token the body is what gets judged: text that is not JSON and a patients field
    // that is not a list both give 400.
    call("/sync", "{not json", status, {{"Authorization", "Bearer " + otherToken}});
    EXPECT_EQ(status, 400);
    call("/sync", R"({"patients": "none"})", status, {{"Authorization", "Bearer " + otherToken}});
    EXPECT_EQ(status, 400);
}

// A null argument leaves the key out altogether instead of sending an empty list. The merge test
// relies on this to show that an upload without medications keeps the stored ones.
Json patientEntry(const std::string& first, const std::string& last, const std::string& phone,
                  Json medications = nullptr, Json reminders = nullptr) {
    Json p{{"first_name", first}, {"last_name", last}, {"phone", phone}};
    if (!medications.is_null()) p["medications"] = std::move(medications);
    if (!reminders.is_null()) p["reminders"] = std::move(reminders);
    return p;
}

// Name and dosage are what the service matches medications by, and frequency is the value the
// merge test changes. The other fields are fixed filler.
Json medication(const std::string& name, const std::string& dosage, const std::string& frequency) {
    return Json{{"name", name},
                {"dosage", dosage},
                {"frequency", frequency},
                {"start_date", "2026-03-01"},
                {"end_date", "2026-03-08"},
                {"refill_date", ""},
                {"notes", ""}};
}

// Reminders are matched by title; time and active flag are the values the merge test changes.
Json reminder(const std::string& title, const std::string& time, bool active = true) {
    return Json{{"title", title},      {"reminder_time", time}, {"repeat_pattern", "daily"},
                {"is_active", active}, {"medication_id", ""},   {"last_triggered", ""}};
}

// Compares the phone text exactly, blanks included. The pointer leads into the list passed in, so
// that list must outlive it; with a temporary list the result may only be compared with nullptr.
const Json* findByPhone(const Json& patients, const std::string& phone) {
    for (const Json& p : patients) {
        if (p["phone"] == phone) return &p;
    }
    return nullptr;
}

TEST_F(Cloud, UploadMergesPatientsByPhone) {
    const std::string token = login("other@pharmacy.test", "OTHER-APP-7788")["token"];
    // Starting from an empty list is what makes the counts below exact.
    EXPECT_EQ(login("other@pharmacy.test", "OTHER-APP-7788")["patients"], Json::array());

    // The third entry repeats the first one's phone within the same upload.
    int status = 0;
    // Grace and Peter are created, then the second Grace merges into the first: 3 synced = 2
    // created + 1 merged. Her AMOXICILLIN entry changes to "Twice daily" and IBUPROFEN is added
    // after it.
    Json first = upload(
        token,
        Json{patientEntry(
                 "Grace", "Mensah", "+447700900101",
                 Json{medication("AMOXICILLIN 500MG CAP", "1 capsule", "Three times daily")},
                 Json{reminder("Follow-up: AMOXICILLIN 500MG CAP", "10:00")}),
             patientEntry("Peter", "Lindqvist", "+447700900202"),
             patientEntry("Grace", "Mensah-Obi", "+447700900101",
                          Json{medication("AMOXICILLIN 500MG CAP", "1 capsule", "Twice daily"),
                               medication("IBUPROFEN 400MG TAB", "1 tablet", "As needed")})},
        status);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(first, (Json{{"synced", 3}, {"created", 2}, {"merged", 1}}));

    // Grace merges again, while Peter's number with blanks and Nadia's number are new: once more 2
    // created and 1 merged. Grace comes without medications here and with a new time and active
    // flag for her reminder.
    Json second = upload(
        token,
        Json{patientEntry("Grace", "Mensah", "+447700900101", nullptr,
                          Json{reminder("Follow-up: AMOXICILLIN 500MG CAP", "11:30", false)}),
             patientEntry("Peter", "Lindqvist", "+44 7700 900202"),  // other formatting: new
             patientEntry("Nadia", "Kovacs", "+447700900303")},
        status);
    EXPECT_EQ(second, (Json{{"synced", 3}, {"created", 2}, {"merged", 1}}));

    Json patients = login("other@pharmacy.test", "OTHER-APP-7788")["patients"];
    // Two created by the first upload and two by the second make four, Peter being stored twice.
    // This is an ASSERT because the lookups below mean little with the wrong list.
    ASSERT_EQ(patients.size(), 4u);
    const Json* grace = findByPhone(patients, "+447700900101");
    ASSERT_NE(grace, nullptr);
    EXPECT_EQ((*grace)["last_name"], "Mensah") << "names come from the latest upload";
    EXPECT_EQ((*grace)["pharmacy_id"], "PH-TEST-002");
    EXPECT_TRUE((*grace)["id"].is_string());
    // Both entries survive the second upload, which sent no medications, so an absent list is not
    // read as "delete them".
    ASSERT_EQ((*grace)["medications"].size(), 2u) << "name and dosage match, no duplicate";
    EXPECT_EQ((*grace)["medications"][0]["name"], "AMOXICILLIN 500MG CAP");
    EXPECT_EQ((*grace)["medications"][0]["frequency"], "Twice daily");
    EXPECT_EQ((*grace)["medications"][0]["patient_id"], (*grace)["id"]);
    EXPECT_EQ((*grace)["medications"][1]["name"], "IBUPROFEN 400MG TAB");
    ASSERT_EQ((*grace)["reminders"].size(), 1u) << "title matches, no duplicate";
    EXPECT_EQ((*grace)["reminders"][0]["reminder_time"], "11:30");
    EXPECT_EQ((*grace)["reminders"][0]["is_active"], false);
    EXPECT_NE(findByPhone(patients, "+44 7700 900202"), nullptr);

    // Uploads stay inside their pharmacy.
    EXPECT_EQ(findByPhone(login(kDemoEmail, kDemoCode)["patients"], "+447700900101"), nullptr);
}

TEST(SeedDates, RelativeDaysBecomeDatesOfTheSeedingDay) {
    // "today", an optional sign with digits, and an optional time part starting with T that is
    // carried over unchanged. The cases cross a year end (2026-12-30 plus 3 days is 2027-01-02)
    // and a leap day (2028-03-01 minus 1 is 2028-02-29). A sign without digits, a second sign, a
    // trailing word, a capital T in "Today" or a count too large to use leaves the text as it was.
    struct Case {
        const char* text;
        const char* today;
        const char* resolved;
    } cases[] = {
        {"today", "2026-12-14", "2026-12-14"},
        {"today+3", "2026-12-30", "2027-01-02"},
        {"today-1", "2028-03-01", "2028-02-29"},
        {"today-27T14:40:00Z", "2026-12-14", "2026-11-17T14:40:00Z"},
        {"today+0T00:00:00+01:00", "2026-12-14", "2026-12-14T00:00:00+01:00"},
        // Anything else stays as it is.
        {"2026-01-15", "2026-12-14", "2026-01-15"},
        {"daily", "2026-12-14", "daily"},
        {"todays", "2026-12-14", "todays"},
        {"today+", "2026-12-14", "today+"},
        {"today+-3", "2026-12-14", "today+-3"},
        {"today+3 days", "2026-12-14", "today+3 days"},
        {"today+99999999999", "2026-12-14", "today+99999999999"},
        {"Today", "2026-12-14", "Today"},
        {"", "2026-12-14", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(resolveSeedDate(c.text, c.today), c.resolved) << c.text;
}

TEST_F(Cloud, SignInReturnsSeededPatientsOnceAcrossRestarts) {
    // Read from the source tree, as the expected side of the comparison. start() sets no seed of
    // its own, so the service uses the default in ServiceOptions, which has to agree with this
    // file.
    std::ifstream in(std::string(DOSARIN_SOURCE_DIR) + "/cloud/demo-patients.json");
    std::stringstream text;
    text << in.rdbuf();
    const Json seed = *parseJson(text.str());
    const Json& expected = seed["patients"];
    ASSERT_GE(expected.size(), 3u);
    // The file's relative days become dates of the day the file was seeded.
    const std::string today = localToday();
    // Uses the service's own resolver, which the SeedDates test checks against fixed days. What is
    // tested here is that seeding applies it to the right fields.
    auto date = [&](const Json& value) { return resolveSeedDate(value.get<std::string>(), today); };

    Json answer = login(kDemoEmail, kDemoCode);
    const std::string token = answer["token"];
    const Json& patients = answer["patients"];
    // The sizes here and below are ASSERTs because the loops index both lists side by side;
    // patients, medications and reminders must also keep the order of the file.
    ASSERT_EQ(patients.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(patients[i]["first_name"], expected[i]["first_name"]);
        EXPECT_EQ(patients[i]["phone"], expected[i]["phone"]);
        EXPECT_EQ(patients[i]["created_at"], date(expected[i]["created_at"]));
        EXPECT_EQ(patients[i]["pharmacy_id"], "PH-DEMO-001");
        ASSERT_EQ(patients[i]["medications"].size(), expected[i]["medications"].size());
        ASSERT_EQ(patients[i]["reminders"].size(), expected[i]["reminders"].size());
        for (size_t m = 0; m < expected[i]["medications"].size(); ++m) {
            for (const char* key : {"name", "dosage", "frequency", "start_date", "end_date",
                                    "refill_date", "notes"}) {
                EXPECT_EQ(patients[i]["medications"][m][key],
                          date(expected[i]["medications"][m][key]));
            }
        }
        for (size_t r = 0; r < expected[i]["reminders"].size(); ++r) {
            for (const char* key : {"title", "reminder_time", "is_active"})
                EXPECT_EQ(patients[i]["reminders"][r][key], expected[i]["reminders"][r][key]);
            // The pattern is either a word such as "daily" or a date. Ten characters not below
            // "2000-01-01" pick out the dates, and since year, month and day stand in that order,
            // comparing them as text compares them as dates.
            const std::string pattern = patients[i]["reminders"][r]["repeat_pattern"];
            EXPECT_EQ(pattern, date(expected[i]["reminders"][r]["repeat_pattern"]));
            // A first sign-in raises no burst of stale alarms: no dated reminder has passed.
            if (pattern.size() == 10 && pattern >= "2000-01-01") {
                EXPECT_GT(pattern, today);
            }
        }
    }
    EXPECT_EQ(patients[0]["medications"][0]["name"], "AMOXICILLIN 500MG CAP");

    // A restart on the same file neither seeds again nor forgets the session.
    start();
    // An unchanged count shows that the second start did not add the demo patients again.
    EXPECT_EQ(login(kDemoEmail, kDemoCode)["patients"].size(), expected.size());
    int status = 0;
    // The token was issued before the restart, so sessions must be kept in the data file. The
    // phone number is expected to belong to a seeded patient, hence merged 1 and created 0.
    Json merged = call(
        "/sync",
        dumpJson(Json{{"pharmacy_id", "PH-DEMO-001"},
                      {"patients", Json{patientEntry("Margaret", "Okafor", "+447700900412")}}}),
        status, {{"Authorization", "Bearer " + token}});
    EXPECT_EQ(status, 200);
    EXPECT_EQ(merged, (Json{{"synced", 1}, {"created", 0}, {"merged", 1}}));
}

TEST(CloudVersions, ComparedNumerically) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    // Parts compare as numbers, so 1.10.0 is above 1.9.3 although it sorts lower as text. Missing
    // parts count as 0, which makes 1.4 equal to 1.4.0, and a leading v or a suffix such as -beta
    // has no influence.
    const Case cases[] = {
        {"1.4.1", "1.4.2", -1}, {"1.4.2", "1.4.2", 0},      {"1.10.0", "1.9.3", 1},
        {"1.4", "1.4.0", 0},    {"1.4", "1.4.2", -1},       {"v2.0.0", "1.99.99", 1},
        {"", "0.0.1", -1},      {"1.2.0-beta", "1.2.0", 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(compareVersions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
        // Swapping the arguments must flip the sign, so the function has to return exactly -1, 0
        // or 1.
        EXPECT_EQ(compareVersions(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
    }
}

TEST_F(Cloud, UpdateAnswerFromLatestVersion) {
    // Replaces the server that SetUp started with one that advertises 1.10.0, a version that a
    // plain text comparison would place below 1.9.0.
    start("1.10.0");
    struct Case {
        const char* current;
        bool available;
    };
    // Only an older client is offered an update. An equal or newer one, such as 2.0 against
    // 1.10.0, is not told to go back.
    const Case cases[] = {{"1.9.0", true}, {"1.10.0", false}, {"1.10.1", false}, {"2.0", false}};
    for (const Case& c : cases) {
        int status = 0;
        Json answer =
            call("/desktop/check-update", dumpJson(Json{{"current_version", c.current}}), status);
        EXPECT_EQ(status, 200) << c.current;
        EXPECT_EQ(answer["available"], c.available) << c.current;
        // The latest version is named in either case; available and the download address are what
        // tell the client whether to act.
        EXPECT_EQ(answer["version"], "1.10.0") << c.current;
        EXPECT_EQ(answer["download_url"],
                  c.available ? "https://downloads.example.test/dosarin" : "")
            << c.current;
    }
    int status = 0;
    // The bare text 1.9.0 is not valid JSON.
    EXPECT_EQ(call("/desktop/check-update", "1.9.0", status),
              (Json{{"error", "Invalid JSON body"}}));
    EXPECT_EQ(status, 400);
    // An unknown path gets a JSON error body as well, so post() can parse it.
    EXPECT_EQ(call("/desktop/nothing", "{}", status), (Json{{"error", "Not found"}}));
    EXPECT_EQ(status, 404);
}

TEST_F(Cloud, SecretsNeverReachTheLog) {
    // The sink can be called from the server's threads while the test thread logs too, so
    // appending is locked.
    std::mutex mutex;
    std::vector<std::string> lines;
    // The sink refers to local variables, so it must be taken out again before the test returns.
    setLogSinkForTesting([&](std::string_view line) {
        std::lock_guard lock(mutex);
        lines.emplace_back(line);
    });
    const std::string token = login("other@pharmacy.test", "OTHER-APP-7788")["token"];
    int status = 0;
    upload(token, Json{patientEntry("Grace", "Mensah", "+447700900101")}, status);
    call("/desktop/login", R"({"email":"other@pharmacy.test","app_auth_code":"OTHER-APP-7789"})",
         status);
    call("/sync", "{}", status, {{"Authorization", "Bearer deadbeef"}});
    server_->stop();  // the request log line is written after the answer is sent
    setLogSinkForTesting({});

    // Without this the loop below would pass on an empty log and prove nothing.
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines) {
        // The shortened "OTHER-APP-77" catches both the right code ending in 7788 and the mistyped
        // one ending in 7789. "900101" is the tail of the uploaded phone number, so a log line
        // that masks only the front still fails.
        for (const std::string& secret : {std::string("OTHER-APP-77"), std::string("9911"), token,
                                          std::string("deadbeef"), std::string("900101")}) {
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
        }
    }
}

// ---- The executable, over HTTPS with a certificate made for this run.

class Process {
  public:
    // Starts args[0] with its standard output tied to a pipe. The argv pointers lead into args,
    // which lives until posix_spawn has returned, and the list must end with a null pointer.
    // posix_spawn does not search PATH, so args[0] has to be a usable path.
    Process(const std::vector<std::string>& args) {
        int out[2];
        EXPECT_EQ(pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        EXPECT_EQ(posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        // The parent gives up its copy of the write end; while it stayed open, readLine would see
        // no end of file after the child had exited and would sit out its timeout.
        close(out[1]);
        out_ = out[0];
    }
    ~Process() {
        // The check matters: kill with -1 would signal all processes the user may signal. stop()
        // sets pid_ back to -1, so a child already waited for is not signalled again.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
    }
    // The first line on standard output, waiting up to 30 s.
    std::string readLine() {
        // Reads one byte at a time so nothing after the newline is taken from the pipe. The 30 s
        // wait starts anew for each byte. Timeout, end of file and read errors end the loop as
        // well and return what has come so far, so callers have to check the text.
        std::string line;
        char c = 0;
        while (true) {
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 30000) <= 0 || read(out_, &c, 1) != 1 || c == '\n') break;
            line += c;
        }
        return line;
    }
    // Sends the signal and returns the exit status (-1 when it did not exit normally).
    int stop(int signal) {
        kill(pid_, signal);
        int status = 0;
        // Blocks until the child has ended; a child killed by the signal itself gives -1, not 0.
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
};

TEST(CloudExecutable, ServesHttpsWithGivenCertificate) {
    TempDir dir;
    const std::string cert = dir.file("cert.pem");
    const std::string key = dir.file("key.pem");
    // The address is listed as an IP subjectAltName because the verifying client compares the
    // certificate with the host it connects to. -nodes leaves the key unencrypted, so the server
    // can load it without a passphrase.
    const std::string make =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
        " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
        key + "' -out '" + cert + "' 2>/dev/null";
    ASSERT_EQ(std::system(make.c_str()), 0) << "openssl could not make a certificate";

    // Declared after dir, so the process is gone before its files are removed. No accounts are
    // passed, yet the demo account must be able to sign in.
    Process cloud({DOSARIN_CLOUD_BIN, "--data", dir.file("cloud.db"), "--cert", cert, "--key", key,
                   "--latest-version", "1.2.0"});
    const std::string line = cloud.readLine();
    const std::string prefix = "listening on https://127.0.0.1:";
    ASSERT_TRUE(line.starts_with(prefix)) << line;
    const int port = std::stoi(line.substr(prefix.size()));

    const std::string body = R"({"email":"demo@pharmacy.test","app_auth_code":"DEMO-APP-2026"})";
    {
        httplib::SSLClient untrusting("127.0.0.1", port);
        untrusting.enable_server_certificate_verification(true);
        // The handshake fails, so Post returns an empty result, which converts to false; there is
        // no HTTP status to check.
        EXPECT_FALSE(untrusting.Post("/api/desktop/login", body, "application/json"))
            << "a self-signed certificate is refused unless trusted";
    }
    httplib::SSLClient client("127.0.0.1", port);
    // A self-signed certificate is its own issuer, so naming it as the CA file is enough for
    // verification to pass.
    client.set_ca_cert_path(cert.c_str());
    client.enable_server_certificate_verification(true);
    int status = 0;
    Json answer = post(client, "/api/desktop/login", body, status);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(answer["pharmacy_id"], "PH-DEMO-001");
    EXPECT_FALSE(answer["patients"].empty());

    // SIGTERM has to be handled as an orderly shutdown with exit status 0.
    EXPECT_EQ(cloud.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace dosarin::cloud

namespace dosarin::cloud {
namespace {

// Wrong app codes are limited per e-mail address and per client address: once used up,
// sign-ins are refused without the code being looked at, until the window has passed. A
// token lives 12 hours; a new sign-in gives a new one.
TEST(CloudLimits, WrongCodesAreThrottledAndTokensExpire) {
    TempDir dir;
    // The service's clock reads this variable by reference, so adding to it moves the service
    // through time without sleeping. It must outlive the service.
    auto now = std::chrono::system_clock::now();
    ServiceOptions options;
    options.dataPath = dir.file("cloud.db");
    options.accounts = *parseAccounts(kAccounts);
    options.seedPatientsJson = "";
    options.clock = [&] { return now; };
    auto opened = CloudService::open(std::move(options));
    ASSERT_TRUE(opened) << opened.error().message;
    CloudService& service = **opened;
    // Calls the service directly, without HTTP, because the client address is then an argument;
    // over loopback all calls would come from 127.0.0.1.
    auto login = [&](const std::string& email, const std::string& code,
                     const std::string& address) {
        return service.login(dumpJson(Json{{"email", email}, {"app_auth_code", code}}), address);
    };

    // Ten wrong codes from ten addresses: the e-mail collects ten failures and each address just
    // one, so only the e-mail limit can be reached.
    for (int i = 0; i < 10; ++i)
        ASSERT_EQ(login("demo@pharmacy.test", "WRONG", "10.0.0." + std::to_string(i)).status, 401);
    // The e-mail's wrong codes are used up: even the right code is refused, from anywhere.
    Reply refused = login("DEMO@pharmacy.test", "DEMO-APP-2026", "10.0.1.1");
    // The clock has not moved since the failures, so the whole window of 900 seconds, or 15
    // minutes, is still left. The capital letters in the e-mail do not open a fresh count.
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.body, R"({"error":"Too many sign-in attempts. Try again in 900 seconds."})");
    // Another account from another address is not held up.
    EXPECT_EQ(login("other@pharmacy.test", "OTHER-APP-7788", "10.0.1.2").status, 200);

    // One address trying many e-mails is held up as well.
    for (int i = 0; i < 30; ++i)
        ASSERT_EQ(login("guess" + std::to_string(i) + "@x.test", "WRONG", "10.9.9.9").status, 401);
    EXPECT_EQ(login("other@pharmacy.test", "OTHER-APP-7788", "10.9.9.9").status, 429);

    // Exactly 900 seconds later both the e-mail and the address are free again.
    now += std::chrono::minutes(15);
    Reply signedIn = login("demo@pharmacy.test", "DEMO-APP-2026", "10.0.1.1");
    ASSERT_EQ(signedIn.status, 200) << signedIn.body;
    EXPECT_EQ(login("other@pharmacy.test", "OTHER-APP-7788", "10.9.9.9").status, 200);

    const std::string token = parseJson(signedIn.body)->at("token").get<std::string>();
    const std::string upload = R"({"pharmacy_id":"PH-DEMO-001","patients":[]})";
    EXPECT_EQ(service.sync("Bearer " + token, upload).status, 200);
    // The token was issued at the current clock value: it still works at 11:59:59 and is refused
    // at 12:00:00 sharp. The successful uploads in between do not prolong it.
    now += std::chrono::hours(12) - std::chrono::seconds(1);
    EXPECT_EQ(service.sync("Bearer " + token, upload).status, 200);
    now += std::chrono::seconds(1);
    Reply expired = service.sync("Bearer " + token, upload);
    EXPECT_EQ(expired.status, 401);
    EXPECT_EQ(expired.body, R"({"error":"Invalid or expired token"})");
    // A new sign-in gives a token that works again.
    Reply again = login("demo@pharmacy.test", "DEMO-APP-2026", "10.0.1.1");
    ASSERT_EQ(again.status, 200);
    EXPECT_EQ(
        service.sync("Bearer " + parseJson(again.body)->at("token").get<std::string>(), upload)
            .status,
        200);
}

// An upload's token is checked before its body is read: a large body without a token is
// refused at once, and with a token a body over the upload limit is refused before it is
// read.
TEST_F(Cloud, TheTokenIsCheckedBeforeTheBodyIsRead) {
    // Uses a bare socket so that it can announce a large Content-Length and then send no body, and
    // returns what the server answers to the headers alone.
    auto raw = [&](const std::string& head) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(server_->port()));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // MSG_NOSIGNAL turns a connection closed by the server into an error return instead of a
        // SIGPIPE that would end the test program.
        EXPECT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(head.size()));
        // Only the headers are sent; the answer must come without the body.
        std::string answer;
        char buf[4096];
        // Up to 100 waits of 100 ms, about 10 s in all. It stops at the blank line that ends the
        // answer's headers, since the callers only look at the status line.
        for (int i = 0; i < 100 && answer.find("\r\n\r\n") == std::string::npos; ++i) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            auto n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            answer.append(buf, static_cast<size_t>(n));
        }
        ::close(fd);
        return answer;
    };
    // A server that waited for the announced 100,000,000 bytes would send nothing, and the empty
    // answer would fail the check. Missing and unknown tokens are both tried.
    EXPECT_TRUE(raw("POST /api/sync HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                    "Content-Length: 100000000\r\n\r\n")
                    .starts_with("HTTP/1.1 401"));
    EXPECT_TRUE(raw("POST /api/sync HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer nope\r\n"
                    "Content-Type: application/json\r\nContent-Length: 100000000\r\n\r\n")
                    .starts_with("HTTP/1.1 401"));
    const std::string token = login("demo@pharmacy.test", "DEMO-APP-2026")["token"];
    // With a valid token the announced size decides: 250,000,000 bytes is above the upload limit
    // and gives 413, again without a byte of body sent.
    EXPECT_TRUE(raw("POST /api/sync HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token +
                    "\r\nContent-Type: application/json\r\nContent-Length: 250000000\r\n\r\n")
                    .starts_with("HTTP/1.1 413"));
}

}  // namespace
}  // namespace dosarin::cloud
