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

#include "cloud/auth.h"
#include "cloud/sync.h"
#include "cloud_fixture.h"
#include "core/database.h"
#include "core/field_protection.h"
#include "core/http.h"
#include "system/updater.h"

extern char** environ;

namespace dosarin {
namespace {

using testing::FakeServer;
using testing::TempHome;

// Runs dosarin-cloud and reads the address from its one line on standard output.
class ReferenceCloud {
  public:
    explicit ReferenceCloud(std::vector<std::string> extra) {
        int out[2];
        if (pipe(out) != 0) return;
        std::vector<std::string> args{DOSARIN_CLOUD_BIN, "--port", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        if (posix_spawn(&pid_, DOSARIN_CLOUD_BIN, &actions, nullptr, argv.data(), environ) != 0)
            pid_ = 0;
        posix_spawn_file_actions_destroy(&actions);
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
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    const std::string& url() const { return url_; }

  private:
    pid_t pid_ = 0;
    std::string url_;
};

int64_t count(const std::string& sql) {
    int64_t n = -1;
    EXPECT_TRUE(testing::openDb().queryOne(sql, [&](const Row& r) { n = r.int64(0); }));
    return n;
}

TEST(ReferenceCloud, SignInImportUploadAndSeeItMerged) {
    TempHome home;
    FakeServer probe;
    probe.server().Get("/",
                       [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    probe.start();
    ReferenceCloud cloud({"--data", home.root() + "/cloud.db"});
    ASSERT_TRUE(cloud.url().starts_with("http://127.0.0.1:")) << cloud.url();
    testing::writeConfig({{"api_url", cloud.url() + "/api"}, {"probe_url", probe.url("/")}});

    AuthService auth;
    auto wrong = auth.Login("demo@pharmacy.test", "WRONG");
    ASSERT_FALSE(wrong);
    EXPECT_FALSE(wrong.error().message.empty());

    auto session = auth.Login("demo@pharmacy.test", "DEMO-APP-2026");
    ASSERT_TRUE(session) << session.error().message;
    EXPECT_EQ(session->pharmacy_id, "PH-DEMO-001");
    EXPECT_EQ(session->pharmacy_name, "Demo Community Pharmacy");
    EXPECT_TRUE(auth.ValidateSecurityCode("4321").value());
    const int64_t imported = count("SELECT COUNT(*) FROM patients");
    EXPECT_GT(imported, 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM patients WHERE synced_at IS NULL"), 0);

    // A patient registered here, then uploaded.
    const std::string phone = "+15557770001";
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
    EXPECT_EQ(result->message, "Synced 1 patients (1 new, 0 updated)");
    EXPECT_EQ(count("SELECT COUNT(*) FROM patients WHERE synced_at IS NULL"), 0);

    // Signed out and in again: the service now returns the uploaded patient too.
    ASSERT_TRUE(auth.Logout());
    ASSERT_TRUE(auth.Login("demo@pharmacy.test", "DEMO-APP-2026"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM patients"), imported + 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM medications m JOIN patients p ON p.id = m.patient_id "
                    "WHERE p.first_name = "
                    "'Grace' AND m.name = 'METFORMIN 500MG'"),
              1);

    UpdateService updates;
    EXPECT_EQ(updates.CheckForUpdate().value().message, "You are running the latest version.");
}

TEST(ReferenceCloud, SelfSignedCertificateIsRefusedUnlessTrusted) {
    TempHome home;
    const std::string cert = home.root() + "/cert.pem", key = home.root() + "/key.pem";
    const std::string make =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
        "-addext subjectAltName=IP:127.0.0.1 -keyout " +
        key + " -out " + cert + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0);
    ReferenceCloud cloud({"--data", home.root() + "/cloud.db", "--cert", cert, "--key", key});
    ASSERT_TRUE(cloud.url().starts_with("https://127.0.0.1:")) << cloud.url();
    testing::writeConfig({{"api_url", cloud.url() + "/api"}});

    AuthService auth;
    auto refused = auth.Login("demo@pharmacy.test", "DEMO-APP-2026");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "internet connection required for login");

    setTrustedCaFileForTesting(cert);
    auto accepted = auth.Login("demo@pharmacy.test", "DEMO-APP-2026");
    setTrustedCaFileForTesting("");
    ASSERT_TRUE(accepted) << accepted.error().message;
    EXPECT_EQ(accepted->pharmacy_id, "PH-DEMO-001");
}

}  // namespace
}  // namespace dosarin

#endif  // DOSARIN_CLOUD_BIN
