// Against the real reference cloud service: sign-in, import, upload and the merge on its side,
// and TLS with a self-signed certificate.
#ifdef DOSARIN_CLOUD_BIN

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "calls/call_service.h"
#include "cloud/auth.h"
#include "cloud/sync.h"
#include "cloud_fixture.h"
#include "core/database.h"
#include "core/field_protection.h"
#include "core/http.h"
#include "records/patient.h"
#include "reminders/reminder.h"
#include "system/updater.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the service
// inherits the test's environment.
extern char** environ;

namespace dosarin {
namespace {

using testing::FakeServer;
using testing::TempHome;

// Runs dosarin-cloud and reads the address from its one line on standard output.
class ReferenceCloud {
  public:
    // Returns once the service has printed its line or closed its output. Any failure on the way
    // leaves url_ empty, which the tests detect by checking the start of the address.
    explicit ReferenceCloud(std::vector<std::string> extra) {
        int out[2];
        if (pipe(out) != 0) return;
        // Port 0 leaves the choice of a free port to the system, which is why the address has to
        // be read back.
        std::vector<std::string> args{DOSARIN_CLOUD_BIN, "--port", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        // The pointers refer to the strings in args, so args must not change or go away before the
        // spawn.
        for (auto& a : args) argv.push_back(a.data());
        // posix_spawn finds the end of the arguments by this null pointer.
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's standard output becomes the write end of the pipe; the read end is closed
        // there, as the parent alone reads.
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        // posix_spawn returns an error number on failure. Setting pid_ to 0 then tells the
        // destructor that there is no process to stop.
        if (posix_spawn(&pid_, DOSARIN_CLOUD_BIN, &actions, nullptr, argv.data(), environ) != 0)
            pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
        // The parent must close its copy of the write end, or fgets would wait forever for a child
        // that exits without printing.
        close(out[1]);
        FILE* in = fdopen(out[0], "r");
        char line[512] = {0};
        if (in != nullptr && fgets(line, sizeof line, in) != nullptr) {
            std::string text(line);
            if (auto at = text.find("http"); at != std::string::npos) url_ = text.substr(at);
            while (!url_.empty() && (url_.back() == '\n' || url_.back() == '\r')) url_.pop_back();
        }
        if (in != nullptr) fclose(in);
    }
    ~ReferenceCloud() {
        // The test for a positive pid matters, since kill with pid 0 would signal the test's own
        // process group.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            // Waiting reaps the process and makes sure it has ended before the home with its data
            // file is destroyed.
            waitpid(pid_, &status, 0);
        }
    }
    const std::string& url() const { return url_; }

  private:
    pid_t pid_ = 0;
    std::string url_;
};

// The result stays -1 if the row callback does not run, so it cannot be mistaken for a real count.
int64_t count(const std::string& sql) {
    int64_t n = -1;
    EXPECT_TRUE(testing::openDb().queryOne(sql, [&](const Row& r) { n = r.int64(0); }));
    return n;
}

// A home of its own, the reference cloud service over plain HTTP with its data file there,
// and a probe that always answers, both named in the configuration.
class ReferenceCloudRun : public ::testing::Test {
  protected:
    // The configuration is written last because both addresses are known only once the two servers
    // run. Tests create their services after this.
    void SetUp() override {
        probe.server().Get(
            "/", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
        probe.start();
        // An empty address, left by a service that did not start, stops the test here and not in a
        // later login.
        ASSERT_TRUE(cloud.url().starts_with("http://127.0.0.1:")) << cloud.url();
        testing::writeConfig({{"api_url", cloud.url() + "/api"}, {"probe_url", probe.url("/")}});
    }

    // Member order matters: cloud uses home.root() in its initialiser, and destruction in reverse
    // order stops the service before the home goes.
    TempHome home;
    FakeServer probe;
    ReferenceCloud cloud{{"--data", home.root() + "/cloud.db"}};
};

// Follows one patient through the round trip: inserted locally, uploaded, removed at sign-out and
// brought back by the next sign-in.
TEST_F(ReferenceCloudRun, SignInImportUploadAndSeeItMerged) {
    AuthService auth;
    auto wrong = auth.Login("demo@pharmacy.test", "WRONG");
    ASSERT_FALSE(wrong);
    EXPECT_FALSE(wrong.error().message.empty());

    auto session = auth.Login("demo@pharmacy.test", "DEMO-APP-2026");
    ASSERT_TRUE(session) << session.error().message;
    EXPECT_EQ(session->pharmacy_id, "PH-DEMO-001");
    EXPECT_EQ(session->pharmacy_name, "Demo Community Pharmacy");
    EXPECT_TRUE(auth.ValidateSecurityCode("4321").value());
    // No import is called here: Login itself has brought the patients in. The number is the
    // baseline for the count after the second sign-in.
    const int64_t imported = count("SELECT COUNT(*) FROM patients");
    EXPECT_GT(imported, 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM patients WHERE synced_at IS NULL"), 0);

    // A patient registered here, then uploaded.
    const std::string phone = "+15557770001";
    // The insert leaves synced_at empty, which marks the row as waiting for upload.
    ASSERT_TRUE(
        testing::openDb().exec("INSERT INTO patients (first_name, last_name, phone, "
                               "phone_encrypted, phone_hash) VALUES ('Grace', 'Hopper', ?, "
                               "?, ?)",
                               maskPhone(phone), EncryptField(phone).value(), HashField(phone)));
    ASSERT_TRUE(
        testing::openDb().exec("INSERT INTO medications (patient_id, name, dosage) SELECT id, "
                               "'METFORMIN 500MG', '1 tab' FROM patients WHERE "
                               "first_name = 'Grace'"));
    SyncService sync(testing::cachedSession);
    auto result = sync.SyncToCloud();
    ASSERT_TRUE(result);
    // The imported patients already carry a stamp, so Grace alone is sent, and the service reports
    // her as new.
    EXPECT_EQ(result->message, "Synced 1 patient (1 new, 0 updated)");
    EXPECT_EQ(count("SELECT COUNT(*) FROM patients WHERE synced_at IS NULL"), 0);

    // Signed out, its records removed, and signed in again: the service now returns the
    // uploaded patient too.
    ASSERT_TRUE(auth.LogoutDiscardingUnsynced());
    ASSERT_TRUE(auth.Login("demo@pharmacy.test", "DEMO-APP-2026"));
    // The local records were removed at sign-out, so the extra patient can have come only from the
    // service.
    EXPECT_EQ(count("SELECT COUNT(*) FROM patients"), imported + 1);
    // Exactly one row shows that the medication made the round trip under its patient and was not
    // doubled.
    EXPECT_EQ(count("SELECT COUNT(*) FROM medications m JOIN patients p ON p.id = m.patient_id "
                    "WHERE p.first_name = "
                    "'Grace' AND m.name = 'METFORMIN 500MG'"),
              1);

    UpdateService updates;
    EXPECT_EQ(updates.CheckForUpdate().value().message, "You are running the latest version.");
}

// A day's work, uploaded, then sign-out and a new sign-in to the same pharmacy: everything
// that exists only on this computer is still there, and the sign-in rings nothing.
TEST_F(ReferenceCloudRun, SigningOutAndInAgainLosesNothing) {
    AuthService auth;
    ASSERT_TRUE(auth.Login("demo@pharmacy.test", "DEMO-APP-2026"));
    // The address is looked up at each call, so the services built on it follow the sign-out and
    // sign-in. They hold a reference to auth, which is declared first and so outlives them.
    auto account = [&] { return auth.GetCachedAuth().value().email; };
    PatientService patients(
        systemClock(), [&](const std::string& code) { return auth.ValidateSecurityCode(code); },
        account);
    ReminderService reminders;
    CallService calls(systemClock(), account);

    // A patient registered here with a caregiver and two medications.
    dto::CreateFullPatientRequest request;
    ASSERT_TRUE(fromJson(*parseJson(R"({"name": "Mary Smith", "phone_number": "08031234567",
        "caregiver": {"name": "John Smith", "phone_number": "08021112222", "relationship": "Son"},
        "medication": {"items": [{"medication_name": "AMLODIPINE 5MG TAB", "duration": 30},
                                 {"medication_name": "METFORMIN 500MG", "duration": 30}]}})"),
                         request));
    auto created = patients.CreateFullPatient(request);
    ASSERT_TRUE(created) << created.error().message;
    // The created patient carries its id as text, while the services and the SQL below take a
    // number.
    const int64_t mary = std::stoll(created->patient.id);
    // Its reminder linked to a medication, due at midnight every day: it rings now.
    int64_t medicationId = 0;
    // Mary has two medications, so the link is made to one chosen by name; the snapshot can then
    // tell whether it still points to the right one.
    ASSERT_TRUE(testing::openDb().queryOne(
        "SELECT id FROM medications WHERE patient_id = ? AND name = 'METFORMIN 500MG'",
        [&](const Row& r) { medicationId = r.int64(0); }, mary));
    Reminder daily;
    daily.patient_id = mary;
    daily.medication_id = medicationId;
    daily.title = "Daily check";
    daily.reminder_time = "00:00";
    daily.repeat_pattern = "daily";
    daily.is_active = true;
    auto saved = reminders.SaveReminder(daily);
    ASSERT_TRUE(saved) << saved.error().message;
    // Asking for the due reminders is what makes them ring. It sets last_triggered, which the
    // snapshot records and the check after the second sign-in relies on.
    ASSERT_TRUE(reminders.GetDueReminders());
    // Called and reached; called again from the patient's screen; the number revealed once
    // and a wrong code once.
    ASSERT_TRUE(calls.RecordCallOutcome({mary, saved->id, "Reached", "took it", ""}));
    // Reminder id 0 records a call that belongs to no reminder.
    ASSERT_TRUE(calls.RecordCallOutcome({mary, 0, "No answer", "", ""}));
    ASSERT_TRUE(patients.RevealPhone(mary, "4321", "patient detail"));
    // The refused code still leaves a trace: the history must show reveal:- next to reveal:+.
    ASSERT_FALSE(patients.RevealPhone(mary, "0000", "patient detail"));
    SyncService sync(testing::cachedSession);
    // Uploading first empties the queue, so the snapshot can expect 0 waiting uploads.
    ASSERT_TRUE(sync.SyncToCloud());

    // What must survive, one row each: what was made before the sign-out, read the same way
    // after the sign-in.
    auto snapshot = [&] {
        std::vector<std::pair<std::string, std::string>> table;
        table.emplace_back("patients", std::to_string(patients.GetPatientCount().value_or(-1)));
        std::string caregiver;
        (void)testing::openDb().queryOne(
            "SELECT caregiver_name || '/' || caregiver_relationship FROM patients WHERE id = ?",
            [&](const Row& r) { caregiver = r.text(0); }, mary);
        table.emplace_back("caregiver", caregiver);
        std::string links, triggered;
        const auto maryReminders = reminders.GetRemindersByPatient(mary).value();
        for (const Reminder& r : maryReminders) {
            links += r.title + "=" + r.medication_name + ";";
            if (r.id == saved->id) triggered = r.last_triggered;
        }
        table.emplace_back("reminders and their medications", links);
        table.emplace_back("last_triggered", triggered);
        std::string history;
        // The result is kept in a variable because looping over a member of the temporary would,
        // before C++23, read it after its destruction.
        const auto events = calls.GetContactHistory(mary).value();
        // An entry reads kind, outcome, then + or -: a call that was reached gives
        // "call:Reached+;", and a reveal, which has no outcome, gives "reveal:+;".
        for (const ContactEvent& e : events.entries)
            history += e.kind + ":" + e.outcome + (e.succeeded ? "+" : "-") + ";";
        table.emplace_back("contact history", history);
        std::string today;
        const auto todays = calls.GetTodaysCalls().value();
        for (const TodaysCall& c : todays)
            today += std::to_string(c.reminder_id) + ":" + c.last_outcome + ";";
        table.emplace_back("today's calls", today);
        table.emplace_back("waiting uploads",
                           std::to_string(sync.GetPendingUploads().value().total()));
        return table;
    };
    const auto before = snapshot();
    // The table shows something worth keeping.
    EXPECT_EQ(before[1].second, "John Smith/Son");
    EXPECT_NE(before[2].second.find("Daily check=METFORMIN 500MG;"), std::string::npos);
    EXPECT_FALSE(before[3].second.empty());
    // These checks guard against two empty histories comparing as equal later. They search for
    // each entry separately, so the order of events does not matter.
    for (const char* entry : {"reveal:-;", "reveal:+;", "call:No answer+;", "call:Reached+;"})
        EXPECT_NE(before[4].second.find(entry), std::string::npos) << entry;
    EXPECT_EQ(before[6].second, "0");

    // Plain Logout, unlike LogoutDiscardingUnsynced in the test above, has to keep the local work.
    ASSERT_TRUE(auth.Logout());
    // Signed out is not an error: the cached state can still be read and says so.
    EXPECT_FALSE(auth.GetCachedAuth().value().is_logged_in);
    auto again = auth.Login("demo@pharmacy.test", "DEMO-APP-2026");
    ASSERT_TRUE(again) << again.error().message;
    // The sign-in rings nothing: what was due has rung already.
    EXPECT_TRUE(reminders.GetDueReminders().value().empty());
    const auto after = snapshot();
    // The rows are compared one by one, so a failure names what was lost.
    for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(after[i], before[i]) << before[i].first;
}

// Logs in twice to the same service with the same credentials. The trusted certificate file is the
// one thing changed in between, so it decides the outcome.
TEST(ReferenceCloud, SelfSignedCertificateIsRefusedUnlessTrusted) {
    TempHome home;
    const std::string cert = home.root() + "/cert.pem", key = home.root() + "/key.pem";
    const std::string make =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout " +
        key + " -out " + cert + " >/dev/null 2>&1";
    // A missing openssl program also gives a non-zero status and stops the test here.
    ASSERT_EQ(std::system(make.c_str()), 0);
    ReferenceCloud cloud({"--data", home.root() + "/cloud.db", "--cert", cert, "--key", key});
    ASSERT_TRUE(cloud.url().starts_with("https://127.0.0.1:")) << cloud.url();
    testing::writeConfig({{"api_url", cloud.url() + "/api"}});

    AuthService auth;
    auto refused = auth.Login("demo@pharmacy.test", "DEMO-APP-2026");
    ASSERT_FALSE(refused);
    // A failed TLS handshake reaches the user as the same message as a missing connection.
    EXPECT_EQ(refused.error().message, "internet connection required for login");

    setTrustedCaFileForTesting(cert);
    auto accepted = auth.Login("demo@pharmacy.test", "DEMO-APP-2026");
    // This call precedes the assertion because ASSERT_TRUE leaves the test on failure, and the
    // setting would then carry over into later tests.
    setTrustedCaFileForTesting("");
    ASSERT_TRUE(accepted) << accepted.error().message;
    EXPECT_EQ(accepted->pharmacy_id, "PH-DEMO-001");
}

}  // namespace
}  // namespace dosarin

#endif  // DOSARIN_CLOUD_BIN
