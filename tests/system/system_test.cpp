// The update check and the start-at-login entry.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/fake_server.h"
#include "support/log_capture.h"
#include "support/temp_home.h"
#include "system/autostart.h"
#include "system/updater.h"

namespace dosarin {
namespace {

using testing::FakeServer;
using testing::LogCapture;
using testing::TempHome;
using namespace std::chrono_literals;

// Goes through the replies one by one with a single service object and compares the whole record
// as JSON text, so a changed field order or an extra field fails as well.
TEST(UpdateCheck, EveryAnswerBecomesOneRecord) {
    TempHome home;
    std::mutex mutex;
    int status = 200;
    std::string body;
    std::string received;
    bool authorization = false;
    FakeServer server;  // after what its handler reads, so it stops first
    server.server().Post("/api/desktop/check-update",
                         [&](const httplib::Request& req, httplib::Response& res) {
                             // A unique_lock, because the slow case has to let go of the mutex
                             // while it sleeps; holding it would block the test thread if it
                             // wanted to set up another case.
                             std::unique_lock lock(mutex);
                             received = req.body;
                             authorization = req.has_header("Authorization");
                             if (body == "SLOW") {
                                 lock.unlock();
                                 // 1500 ms is well past the 300 ms the service is given, so the
                                 // client has given up before this reply is sent.
                                 std::this_thread::sleep_for(1500ms);
                                 lock.lock();
                             }
                             res.status = status;
                             res.set_content(body, "application/json");
                         });
    server.start();
    // 1.0.3 shows up twice: as the version sent to the server, and as the version in each record
    // of a failed check.
    testing::writeConfig({{"api_url", server.url("/api")}, {"app_version", "1.0.3"}});

    const std::string latest = "You are running the latest version.";
    // An accepted reply keeps the server's version, or "" when it names none, and its message, or
    // a standard one. Key case and unknown keys do not matter. "null" passes as a reply with
    // nothing in it, while an empty body or a wrongly typed field is invalid. The status must be
    // exactly 200: 201 with a well-formed body still counts as unavailable.
    struct Case {
        int status;
        std::string body;
        std::string expected;
    } cases[] = {
        {200, R"({"available": false})",
         R"({"available":false,"version":"","download_url":"","release_notes":"","message":"You are running the latest version.","failed":false})"},
        {200,
         R"({"AVAILABLE": true, "version": "1.2.0", "download_url": "https://x/d", "release_notes": "Fixes", "other": 1})",
         R"({"available":true,"version":"1.2.0","download_url":"https://x/d","release_notes":"Fixes","message":"Version 1.2.0 is available!","failed":false})"},
        {200, R"({"available": true, "version": "2.0.0", "message": "Big one"})",
         R"({"available":true,"version":"2.0.0","download_url":"","release_notes":"","message":"Big one","failed":false})"},
        {200, R"({"available": false, "message": "Up to date, friend"})",
         R"({"available":false,"version":"","download_url":"","release_notes":"","message":"Up to date, friend","failed":false})"},
        {200, "null",
         R"({"available":false,"version":"","download_url":"","release_notes":"","message":"You are running the latest version.","failed":false})"},
        {200, "",
         R"({"available":false,"version":"1.0.3","download_url":"","release_notes":"","message":"Invalid update response","failed":true})"},
        {200, R"({"available": "yes"})",
         R"({"available":false,"version":"1.0.3","download_url":"","release_notes":"","message":"Invalid update response","failed":true})"},
        {204, "",
         R"({"available":false,"version":"1.0.3","download_url":"","release_notes":"","message":"Update server unavailable. Try again later.","failed":true})"},
        {201, R"({"available": true, "version": "9.9.9"})",
         R"({"available":false,"version":"1.0.3","download_url":"","release_notes":"","message":"Update server unavailable. Try again later.","failed":true})"},
        {200, "SLOW",
         R"({"available":false,"version":"1.0.3","download_url":"","release_notes":"","message":"Could not check for updates. Please check your internet connection.","failed":true})"},
    };
    // Long enough for a local reply, and far below the delay of the slow case.
    UpdateService updates(300ms);
    for (const Case& c : cases) {
        {
            // The lock ends with this block, before the check. If it were still held, the handler
            // would wait for it and the check would run into its timeout.
            std::lock_guard lock(mutex);
            status = c.status;
            body = c.body;
        }
        auto info = updates.CheckForUpdate();
        // Even a failed check returns a value; the failure is told by `failed` and `message`
        // inside the record.
        ASSERT_TRUE(info);
        EXPECT_EQ(dumpJson(toJson(*info)), c.expected) << c.status << " " << c.body;
    }
    EXPECT_EQ(updates.GetCurrentVersion().value(), "1.0.3");
    // Stopping joins the server's thread, so the two variables checked next can be read without
    // the mutex. They hold what the last request, the slow one, brought.
    server.stop();
    EXPECT_EQ(received, R"({"current_version":"1.0.3"})");
    EXPECT_FALSE(authorization);
}

// update_url, when config.json names one, is where the check goes; a server that says
// "failed" on an answer it gave is not believed.
TEST(UpdateCheck, GoesToUpdateUrlWhenOneIsSet) {
    TempHome home;
    // Atomic because the handlers count on the server's threads while the test thread reads.
    std::atomic<int> atApi{0}, atUpdates{0};
    FakeServer server;
    server.server().Post("/api/desktop/check-update",
                         [&](const httplib::Request&, httplib::Response& res) {
                             ++atApi;
                             res.set_content(R"({"available": false})", "application/json");
                         });
    server.server().Post("/updates/check", [&](const httplib::Request&, httplib::Response& res) {
        ++atUpdates;
        // The reply claims "failed" along with a valid update. The record must come out with
        // `available` true and `failed` false, since that field is the client's own verdict.
        res.set_content(R"({"available": true, "version": "2.0.0", "failed": true})",
                        "application/json");
    });
    server.start();
    testing::writeConfig(
        {{"api_url", server.url("/api")}, {"update_url", server.url("/updates/check")}});
    // `update_url` is used as it stands, whereas `api_url` gets "/desktop/check-update" appended.
    // Counting at both paths shows which one was asked.
    auto info = UpdateService(2s).CheckForUpdate();
    ASSERT_TRUE(info);
    EXPECT_TRUE(info->available);
    EXPECT_FALSE(info->failed);
    EXPECT_EQ(atUpdates.load(), 1);
    EXPECT_EQ(atApi.load(), 0);
    // Without update_url the check follows api_url.
    testing::writeConfig({{"api_url", server.url("/api")}});
    // writeConfig replaced the whole file, so `update_url` is gone and the count at the API path
    // goes from 0 to 1.
    ASSERT_TRUE(UpdateService(2s).CheckForUpdate());
    EXPECT_EQ(atApi.load(), 1);
    server.stop();
}

// The desktop entry of Linux; the Windows registration has its own test
// (tests/windows/autostart_windows_test.cpp).
#ifndef _WIN32
class AutostartTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The old value is copied into a string before setenv, which may invalidate the pointer
        // getenv returned.
        const char* old = std::getenv("XDG_CONFIG_HOME");
        oldXdg = old ? old : "";
        hadXdg = old != nullptr;
        // Points the desktop's configuration into the temporary home, so the tests neither read
        // nor change the entries of the person running them.
        setenv("XDG_CONFIG_HOME", (home.root() + "/config").c_str(), 1);
    }
    void TearDown() override {
        // A variable that was unset must be unset again: an empty value is not the same thing,
        // which is why `hadXdg` is kept beside `oldXdg`.
        if (hadXdg)
            setenv("XDG_CONFIG_HOME", oldXdg.c_str(), 1);
        else
            unsetenv("XDG_CONFIG_HOME");
    }
    std::string entryPath() const { return home.root() + "/config/autostart/dosarin.desktop"; }
    // Returns an empty string when the entry does not exist, so a search in it simply finds
    // nothing.
    std::string entry() const {
        std::ifstream in(entryPath());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Built before SetUp runs and destroyed after TearDown, so its folder exists for as long as
    // the variable points into it.
    TempHome home;
    std::string oldXdg;
    bool hadXdg = false;
};

TEST_F(AutostartTest, EnableWritesTheEntryDisableRemovesIt) {
    LogCapture log;
    SystemAutostart autostart;
    EXPECT_FALSE(autostart.IsEnabled().value());
    ASSERT_TRUE(autostart.Enable());
    ASSERT_TRUE(autostart.Enable());  // replaces, no error
    EXPECT_TRUE(autostart.IsEnabled().value());

    // The program that gets registered is the running one, which here is the test program itself.
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string text = entry();
    EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
    EXPECT_NE(text.find("\nType=Application\n"), std::string::npos);
    // The leading and trailing newlines make this match a whole line; without the first, "Exec="
    // could also match inside "TryExec=". The path is quoted here and plain in TryExec.
    EXPECT_NE(text.find("\nExec=\"" + exe + "\"\n"), std::string::npos) << text;
    // A session skips the entry once the executable is gone (the package was removed).
    EXPECT_NE(text.find("\nTryExec=" + exe + "\n"), std::string::npos) << text;
    EXPECT_TRUE(log.has("Autostart enabled for " + exe));

    // An entry the user hid in the desktop's settings is not enabled.
    std::ofstream(entryPath(), std::ios::app) << "Hidden=true\n";
    // The file is still there, so IsEnabled has to look at its content and not just at its
    // existence.
    EXPECT_FALSE(autostart.IsEnabled().value());

    ASSERT_TRUE(autostart.Disable());
    // Turning off what is already off succeeds, but logs nothing: the count below expects one line
    // for the two calls.
    ASSERT_TRUE(autostart.Disable());
    EXPECT_FALSE(std::filesystem::exists(entryPath()));
    int disabledLines = 0;
    // Each comparison adds 1 or 0, so this counts the lines that match exactly.
    for (const auto& l : log.lines()) disabledLines += l == "Autostart disabled";
    EXPECT_EQ(disabledLines, 1);
    EXPECT_FALSE(autostart.IsEnabled().value());
}

// What the person chose in Settings outlasts the starts, each of which registers the program
// again unless it was turned off; a registration removed by other means comes back.
TEST_F(AutostartTest, TheChoiceMadeInSettingsOutlastsTheStarts) {
    SystemAutostart autostart;
    // The marker file that records the choice. It lies in the data directory, apart from the
    // entry, so it remains when the entry is removed.
    const std::string off = home.dataDir() + "/start-at-login-off";
    ASSERT_TRUE(autostart.EnableUnlessTurnedOff());  // a new installation
    EXPECT_TRUE(autostart.IsEnabled().value());

    ASSERT_TRUE(autostart.TurnOff());
    EXPECT_FALSE(autostart.IsEnabled().value());
    EXPECT_TRUE(std::filesystem::exists(off));
    {
        // The capture is limited to this block, so its sink is removed before the steps that
        // follow.
        LogCapture log;
        // Leaving the program unregistered on request is a success, not an error; the log line
        // tells it apart from a registration.
        ASSERT_TRUE(autostart.EnableUnlessTurnedOff());
        EXPECT_FALSE(autostart.IsEnabled().value());
        EXPECT_TRUE(log.has("Autostart left off, as chosen in Settings"));
    }

    ASSERT_TRUE(autostart.TurnOn());
    EXPECT_TRUE(autostart.IsEnabled().value());
    EXPECT_FALSE(std::filesystem::exists(off));
    // Unlike TurnOff, Disable leaves no marker behind, so the next start takes the entry for lost
    // and writes it again.
    ASSERT_TRUE(autostart.Disable());
    ASSERT_TRUE(autostart.EnableUnlessTurnedOff());
    EXPECT_TRUE(autostart.IsEnabled().value());

    // Off, but with nowhere to keep the choice: said, not taken for done.
    std::filesystem::create_directories(off);
    // A directory that is not empty takes the marker's place, so no file can be written at that
    // path.
    std::ofstream(off + "/in-the-way") << "x";
    auto turned = autostart.TurnOff();
    ASSERT_FALSE(turned);
    EXPECT_TRUE(turned.error().message.starts_with(
        "start at login is off, but the choice could not be kept: "))
        << turned.error().message;
    // The entry is gone although TurnOff reported an error: what failed is keeping the choice, not
    // turning it off.
    EXPECT_FALSE(autostart.IsEnabled().value());
}

TEST_F(AutostartTest, WithoutXdgConfigHomeTheEntryGoesUnderHome) {
    // Takes back what SetUp did. The entry then falls under ".config" in HOME, which `TempHome`
    // has pointed at the temporary folder.
    unsetenv("XDG_CONFIG_HOME");
    SystemAutostart autostart;
    ASSERT_TRUE(autostart.Enable());
    EXPECT_TRUE(std::filesystem::exists(home.root() + "/.config/autostart/dosarin.desktop"));
    EXPECT_TRUE(autostart.IsEnabled().value());
}
#endif

}  // namespace
}  // namespace dosarin
