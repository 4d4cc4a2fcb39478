// The real executable in browser mode: start, the real services through the bridge, the
// alarm event before its answer, and a clean stop on SIGTERM.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "cloud/auth.h"
#include "core/json.h"
#include "core/version.h"
#include "support/fake_server.h"
#include "support/temp_home.h"

namespace dosarin {
namespace {

using namespace std::chrono_literals;

// Reads from `fd` until `done` says so or `timeout` passes.
template <class Done>
bool readUntil(int fd, std::string& out, std::chrono::milliseconds timeout, Done done) {
    // The deadline is fixed once, before the loop, so output that trickles in cannot stretch the
    // wait beyond `timeout`.
    auto until = std::chrono::steady_clock::now() + timeout;
    // `done` is asked before the first read, so text that `out` already holds from an earlier call
    // can satisfy it without touching the descriptor.
    while (!done(out)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        // A poll that times out or is interrupted goes back to the top, where the deadline decides
        // whether to go on.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        auto n = read(fd, buf, sizeof buf);
        // At end of file or on a read error no more text will come, so `done` gives the final
        // answer on what was collected.
        if (n <= 0) return done(out);
        out.append(buf, static_cast<size_t>(n));
    }
    return true;
}

// Runs the executable with `--serve` as a child whose stdout and stderr arrive through two pipes.
// stdout is read for the ready line alone; stderr accumulates in `stderr_`, so `log()` shows what
// `waitForLog`, `terminate` or `waitForExit` has read up to then.
class ServeProcess {
  public:
    ServeProcess(const std::string& cwd) {
        int outPipe[2], errPipe[2];
        EXPECT_EQ(pipe(outPipe), 0);
        EXPECT_EQ(pipe(errPipe), 0);
        pid_ = fork();
        // The child leaves this branch through execl or `_exit`, so it never continues into the
        // test. `_exit` also skips the exit handlers and the buffered output copied from the test
        // program. 126 tells a failed chdir from 127, a failed exec.
        if (pid_ == 0) {
            dup2(outPipe[1], 1);
            dup2(errPipe[1], 2);
            close(outPipe[0]);
            close(errPipe[0]);
            if (chdir(cwd.c_str()) != 0) _exit(126);
            execl(DOSARIN_APP_BIN, DOSARIN_APP_BIN, "--serve", static_cast<char*>(nullptr));
            _exit(127);
        }
        // The parent has to give up its copies of the write ends: while it held them, the pipes
        // would not report end of file after the child's exit, and each drain would last its full
        // timeout.
        close(outPipe[1]);
        close(errPipe[1]);
        out_ = outPipe[0];
        err_ = errPipe[0];
    }
    ~ServeProcess() {
        // An ASSERT that fails leaves the test early with the child still running, so it is killed
        // and reaped here. `waited_` prevents a signal to a pid that was already reaped and may
        // belong to another process.
        if (pid_ > 0 && !waited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
        close(err_);
    }

    std::string readyLine() {
        std::string text;
        // One read can take more than the first line, and on a timeout the text is incomplete or
        // empty, so callers search it for the address instead of comparing it whole.
        readUntil(out_, text, 30s, [](const std::string& s) { return s.find('\n') != s.npos; });
        return text;
    }
    bool waitForLog(const std::string& line) {
        // The search covers everything read so far, so a line that arrived during an earlier wait
        // is found at once.
        return readUntil(err_, stderr_, 30s,
                         [&](const std::string& s) { return s.find(line) != s.npos; });
    }
    int terminate() {
        kill(pid_, SIGTERM);
        int status = 0;
        // Blocks until the child has ended. The status is the raw one of waitpid, to be decoded
        // with WIFEXITED and WEXITSTATUS.
        waitpid(pid_, &status, 0);
        waited_ = true;
        // What the child wrote last is still in the pipe after its exit. The condition that is
        // never met makes this read on to end of file, so `log()` includes the shutdown lines.
        readUntil(err_, stderr_, 5s, [](const std::string&) { return false; });
        return status;
    }
    // Waits for the process to end by itself, at most `timeout`; its status, or -1.
    int waitForExit(std::chrono::seconds timeout) {
        auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            // WNOHANG yields 0 while the child runs, so the loop can look every 50 ms and still
            // give up at the deadline.
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                waited_ = true;
                readUntil(err_, stderr_, 2s, [](const std::string&) { return false; });
                return status;
            }
            std::this_thread::sleep_for(50ms);
        }
        // `waited_` stays false here, so the destructor still ends the child. WIFEXITED(-1) is
        // false, so a caller that checks it fails on the timeout too.
        return -1;
    }
    const std::string& log() const { return stderr_; }

  private:
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    bool waited_ = false;
    std::string stderr_;
};

TEST(ServeProcess, RealServicesThroughBrowserMode) {
    testing::TempHome home;
    // Nothing may leave the machine: the cloud and the probe point at a closed local port.
    std::ofstream(home.root() + "/config.json")
        << R"({"api_url": "http://127.0.0.1:9/api", "probe_url": "http://127.0.0.1:9/"})";
    // Signed in already (the records answer only then); the process opens the store itself.
    AuthSession session;
    session.email = "demo@pharmacy.test";
    session.security_code = "4321";
    ASSERT_TRUE(AuthService().cacheSession(session));
    resetDBForTesting();
    // The child starts in the folder that holds config.json and inherits HOME from `TempHome`, so
    // it finds the session cached above.
    ServeProcess app(home.root());
    std::string line = app.readyLine();
    auto at = line.find("http://127.0.0.1:");
    ASSERT_NE(at, std::string::npos) << line;
    // The address ends at the first space or newline after it; without either, substr runs to the
    // end of the text.
    std::string url = line.substr(at, line.find_first_of(" \n", at) - at);
    auto colon = url.find(':', 7);
    int port = std::stoi(url.substr(colon + 1));
    // "token=" has 6 characters. Everything after it counts as the token, so it has to be the last
    // thing in the address.
    std::string token = url.substr(url.find("token=") + 6);
    ASSERT_TRUE(app.waitForLog("Dosarin started successfully")) << app.log();
    // Browser mode leaves start at login alone.
    EXPECT_EQ(app.log().find("Autostart"), std::string::npos) << app.log();
    EXPECT_FALSE(std::filesystem::exists(home.root() + "/.config/autostart/dosarin.desktop"));

    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(20, 0);
    httplib::Headers auth{{"Authorization", "Bearer " + token}};
    auto call = [&](const std::string& body) {
        auto res = client.Post("/bridge/call", auth, body, "application/json");
        EXPECT_TRUE(res);
        // A request that got no answer yields an empty string, so the comparison at the call fails
        // without a null result being dereferenced.
        return res ? res->body : std::string();
    };

    // A list without patients is answered as null, not as [].
    EXPECT_EQ(call(R"({"name":"PatientService.GetPatients","args":[]})"), R"({"result":null})");
    EXPECT_EQ(call(R"({"name":"PatientService.GetPatientCount","args":[]})"), R"({"result":0})");
    // Arguments are not converted: the string "1" is refused for an integer, and 1.5 below is
    // refused, not cut to 1. A call without "args" counts as one with 0 arguments.
    EXPECT_EQ(call(R"({"name":"PatientService.GetPatient","args":["1"]})"),
              R"({"error":"error parsing arguments: json: cannot unmarshal string into value )"
              R"(of type int64"})");
    EXPECT_EQ(call(R"({"name":"PatientService.GetPatient","args":[1.5]})"),
              R"({"error":"error parsing arguments: json: cannot unmarshal number into value )"
              R"(of type int64"})");
    EXPECT_EQ(call(R"({"name":"PatientService.GetPatient"})"),
              R"({"error":"error parsing arguments: PatientService.GetPatient received 0 )"
              R"(argument(s), expected 1"})");

    // The keys are deliberately in odd case: "NAME" still has to fill the name that comes back in
    // the result.
    auto saved = parseJson(call(
        R"({"name":"PatientService.CreateFullPatient","args":[{"NAME":"Ada L","Phone_Number":"08031234567"}]})"));
    ASSERT_TRUE(saved && saved->contains("result")) << dumpJson(*saved);
    EXPECT_EQ((*saved)["result"]["patient"]["name"], "Ada L");
    EXPECT_EQ(call(R"({"name":"PatientService.GetPatientCount","args":[]})"), R"({"result":1})");
    // What the page never calls is not offered.
    EXPECT_EQ(call(R"({"name":"PatientService.SavePatient","args":[{"id":1}]})"),
              R"({"error":"unknown operation PatientService.SavePatient"})");

    // The test alarm's event is on the stream before the call is answered.
    std::mutex mutex;
    std::condition_variable changed;
    std::string events;
    std::thread listener([&] {
        httplib::Client sse("127.0.0.1", port);
        sse.set_read_timeout(20, 0);
        // Chunks may split an event anywhere, so the search runs over the accumulated text.
        // Returning false ends the request, which happens once the alarm event and the blank line
        // that closes it have both arrived.
        sse.Get("/bridge/events", auth, [&](const char* data, size_t size) {
            std::lock_guard lock(mutex);
            events.append(data, size);
            changed.notify_all();
            return events.find("event: reminder:alarm") == std::string::npos ||
                   events.find("\n\n", events.find("event: reminder:alarm")) == std::string::npos;
        });
    });
    {
        std::unique_lock lock(mutex);
        // The first bytes prove that the stream is open. An alarm raised before that could go out
        // with nobody listening.
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return !events.empty(); }));
    }
    EXPECT_EQ(call(R"({"name":"NotificationService.TestAlarm","args":[]})"), "{}");
    // After the join no other thread touches `events`, so the lines below read it without the
    // mutex.
    listener.join();
    auto at2 = events.find("event: reminder:alarm\ndata: ");
    ASSERT_NE(at2, std::string::npos) << events;
    // The prefix "event: reminder:alarm\ndata: " is 28 characters long (21 + 1 + 6), so the
    // payload starts at `at2 + 28` and runs up to the blank line.
    auto payload = parseJson(events.substr(at2 + 28, events.find("\n\n", at2) - at2 - 28));
    ASSERT_TRUE(payload) << events;
    EXPECT_EQ((*payload)["id"], 0);

    // Has to come before the log checks, since it reads the rest of stderr. A normal exit with 0
    // shows that SIGTERM was handled and did not kill the process.
    int status = app.terminate();
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(app.log().find("Dosarin shutdown complete"), std::string::npos) << app.log();
    EXPECT_EQ(app.log().find(token), std::string::npos) << "the token reached the log";
}

// Two starts on one data directory: the second says why it cannot run and ends; the first
// is untouched.
TEST(ServeProcess, SecondStartOnTheSameDataDirectoryEnds) {
    testing::TempHome home;
    std::ofstream(home.root() + "/config.json")
        << R"({"api_url": "http://127.0.0.1:9/api", "probe_url": "http://127.0.0.1:9/"})";
    ServeProcess first(home.root());
    // Waiting for the first process's address makes sure it is up before the second one starts;
    // otherwise either could win the directory.
    ASSERT_NE(first.readyLine().find("http://127.0.0.1:"), std::string::npos);
    ServeProcess second(home.root());
    int status = second.waitForExit(30s);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_NE(second.log().find("Error: Dosarin is already running on the data directory "),
              std::string::npos)
        << second.log();
    EXPECT_EQ(second.log().find("Dosarin started successfully"), std::string::npos);
    // The first process's stderr has been waiting in its pipe, so its start can still be confirmed
    // after the second has ended.
    ASSERT_TRUE(first.waitForLog("Dosarin started successfully")) << first.log();
    EXPECT_EQ(WEXITSTATUS(first.terminate()), 0);
}

// Shut-down ends the automatic synchronisation: with a look every millisecond, none runs
// after "Dosarin shutdown complete", and none is left touching the process's shared state
// while it exits (the sanitizer builds see that).
TEST(ServeProcess, ShutdownEndsTheAutomaticSynchronisation) {
    testing::TempHome home;
    // Declared before `app`, so the probe goes on answering until the process has been ended.
    testing::FakeServer probe;
    probe.server().Get("/", [](const httplib::Request&, httplib::Response&) {});
    probe.start();
    std::ofstream(home.root() + "/config.json")
        << R"({"api_url": "http://127.0.0.1:9/api", "probe_url": ")" << probe.url("/") << R"("})";
    // The child copies the environment at the fork inside the constructor. The variables must be
    // set before it and can be removed right after, so that later children do not inherit them.
    setenv("DOSARIN_AUTOSYNC_FIRST_MS", "1", 1);
    setenv("DOSARIN_AUTOSYNC_PERIOD_MS", "1", 1);
    ServeProcess app(home.root());
    unsetenv("DOSARIN_AUTOSYNC_FIRST_MS");
    unsetenv("DOSARIN_AUTOSYNC_PERIOD_MS");
    // No session was cached in this home, so this line shows that an automatic run has taken place
    // before the shutdown is tested.
    ASSERT_TRUE(app.waitForLog("[Sync.SyncToCloud] no active session")) << app.log();
    int status = app.terminate();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << app.log();
    auto end = app.log().find("Dosarin shutdown complete");
    ASSERT_NE(end, std::string::npos) << app.log();
    // The search starts at the shutdown line, so runs logged before it do not count.
    EXPECT_EQ(app.log().find("[Sync.", end), std::string::npos) << app.log().substr(end);
}

TEST(ServeProcess, RejectsUnknownArguments) {
    testing::TempHome home;
    std::string command = std::string(DOSARIN_APP_BIN) + " --bogus 2>/dev/null";
    int status = std::system(command.c_str());
    // 2 stands for a bad command line, distinct from the 1 of a second start on the same data
    // directory.
    EXPECT_EQ(WEXITSTATUS(status), 2);
}

// --version answers from the build's version and starts nothing: no data directory.
TEST(ServeProcess, VersionPrintsTheBuildVersionAndStartsNothing) {
    testing::TempHome home;
    // stderr is merged into the output, so a stray log line would break the exact comparison
    // below.
    FILE* out = popen((std::string(DOSARIN_APP_BIN) + " --version 2>&1").c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string text;
    char buf[256];
    while (std::fgets(buf, sizeof buf, out)) text += buf;
    int status = pclose(out);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(text, "dosarin " + std::string(kAppVersion) + "\n");
    EXPECT_FALSE(std::filesystem::exists(home.dataDir()));
}

}  // namespace
}  // namespace dosarin
