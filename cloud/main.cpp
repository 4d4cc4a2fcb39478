// dosarin-cloud: the reference cloud service on the command line.
//   dosarin-cloud [--host 127.0.0.1] [--port N] [--data FILE.db] [--accounts FILE.json]
//                 [--latest-version X.Y.Z] [--download-url URL] [--cert CERT.pem --key KEY.pem]
// Once serving it prints one line, "listening on http://HOST:PORT", and runs until SIGINT or
// SIGTERM (Ctrl-C on Windows, whose build serves plain HTTP only).
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>

#include "accounts.h"
#include "cloud_server.h"
#include "cloud_service.h"
#include "core/signal_watch.h"

namespace {

// Returns 2 so that a bad command line can end main with "return usage(...)"; failures after
// parsing return 1 instead. The --help branch drops this value and returns 0.
int usage(std::string_view problem) {
    std::cerr << "dosarin-cloud: " << problem << "\n"
              << "usage: dosarin-cloud [--host 127.0.0.1] [--port N] [--data FILE.db]"
                 " [--accounts FILE.json] [--latest-version X.Y.Z] [--download-url URL]"
                 " [--cert CERT.pem --key KEY.pem]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace dosarin::cloud;
    ServiceOptions service;
    ListenOptions listen;
    std::string accountsPath;

    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage("the reference cloud service");
            return 0;
        }
        // Every option other than --help takes a value, so this check comes before the name is
        // looked at: an unknown option in last place is reported as needing a value, not as
        // unknown.
        if (i + 1 >= argc) return usage(std::string(arg) + " needs a value");
        std::string value = argv[++i];
        if (arg == "--host") {
            listen.host = value;
        } else if (arg == "--port") {
            try {
                size_t used = 0;
                listen.port = std::stoi(value, &used);
                // stoi stops at the first character that is no digit, so "80x" gives 80 with used
                // 2 against a size of 3 and is refused. The throw shares the catch with stoi's own
                // exceptions for text without a number or out of int's range.
                if (used != value.size() || listen.port < 0 || listen.port > 65535) throw 0;
            } catch (...) {
                return usage("--port needs a number from 0 to 65535");
            }
        } else if (arg == "--data") {
            service.dataPath = value;
        } else if (arg == "--accounts") {
            accountsPath = value;
        } else if (arg == "--latest-version") {
            service.latestVersion = value;
        } else if (arg == "--download-url") {
            service.downloadUrl = value;
        } else if (arg == "--cert") {
            listen.certPath = value;
        } else if (arg == "--key") {
            listen.keyPath = value;
        } else {
            return usage("unknown option " + std::string(arg));
        }
    }

    auto accounts =
        accountsPath.empty() ? parseAccounts(demoAccountsJson()) : loadAccountsFile(accountsPath);
    if (!accounts) {
        std::cerr << "dosarin-cloud: " << accounts.error().message << "\n";
        return 1;
    }
    service.accounts = std::move(*accounts);

    // The handler holds references to these three locals, so they are declared before signals and
    // destroyed after it.
    std::mutex stopMutex;
    std::condition_variable stopAsked;
    bool stop = false;
    // Set up before the store opens and the server starts: a stop asked for meanwhile stays in the
    // flag, and the wait below then returns at once.
    dosarin::SignalWatch signals([&] {
        std::lock_guard lock(stopMutex);
        stop = true;
        stopAsked.notify_all();
    });

    auto cloud = CloudService::open(std::move(service));
    if (!cloud) {
        std::cerr << "dosarin-cloud: " << cloud.error().message << "\n";
        return 1;
    }
    // The server keeps a reference to the service; declared after cloud, it is destroyed first on
    // every return path.
    auto server = CloudServer::start(**cloud, listen);
    if (!server) {
        std::cerr << "dosarin-cloud: " << server.error().message << "\n";
        return 1;
    }
    // The URL carries the port really bound, also when --port was 0; endl flushes, so a program
    // reading through a pipe gets the line at once.
    std::cout << "listening on " << (*server)->url() << std::endl;

    {
        std::unique_lock lock(stopMutex);
        stopAsked.wait(lock, [&] { return stop; });
    }
    (*server)->stop();
    return 0;
}
