// Process entry: builds the application object and its bound operations, then runs the
// window, or browser mode with --serve [--port N], until it ends.
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/console.h"
#include "core/log.h"
#include "core/version.h"
#include "shell/app.h"
#include "shell/bridge.h"
#include "shell/instance_lock.h"
#include "shell/shell.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

struct Options {
    bool version = false;
    bool serve = false;
    int port = 0;
};

bool parsePort(std::string_view text, int& port) {
    int value = -1;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > 65535)
        return false;
    port = value;
    return true;
}

bool parseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--version") {
            options.version = true;
        } else if (arg == "--serve") {
            options.serve = true;
        } else if (arg == "--port" && i + 1 < argc) {
            if (!parsePort(argv[++i], options.port)) return false;
        } else if (arg.starts_with("--port=")) {
            if (!parsePort(arg.substr(7), options.port)) return false;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseOptions(argc, argv, options)) {
        std::fprintf(stderr, "usage: %s [--version] [--serve [--port N]]\n", argv[0]);
        return 2;
    }
    if (options.version) {
        std::printf("dosarin %.*s\n", static_cast<int>(dosarin::kAppVersion.size()),
                    dosarin::kAppVersion.data());
        return 0;
    }

#if defined(__GLIBC__)
    // Large answers (a few megabytes for a long patient list) come from the heap rather than
    // from fresh mappings, and the heap keeps its free top while calls follow each other, so
    // back-to-back calls reuse memory already mapped instead of faulting it in again. One
    // heap for every thread: the bridge's idle trim (malloc_trim) gives back a heap's free
    // top only for the main heap, and a per-thread heap would keep it for good.
    mallopt(M_ARENA_MAX, 1);
    mallopt(M_MMAP_THRESHOLD, 8 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 16 * 1024 * 1024);
#endif

    // Browser mode shows its address and stops on Ctrl-C in a console (on Windows, where the
    // program is a windowed one, it takes or opens one). With no console (the window started
    // by the desktop on Windows) the log goes to a file in the data directory, and so does an
    // error that ends the start.
    if (options.serve) dosarin::useConsole();
    bool loggingToFile = false;
    if (!dosarin::hasStandardError())
        loggingToFile = dosarin::logToFile(dosarin::getAppDataDir() + "/dosarin.log").has_value();

    // The application object and the bridge live until the process ends: calls run on
    // threads of their own and may still be running when the shell returns.
    static auto* app = new dosarin::App();
    static auto* bridge = new dosarin::Bridge();
    app->registersAtLogin = !options.serve;
    app->bind(*bridge);

    dosarin::ShellConfig config;
    config.assets = dosarin::embeddedPageFile;
    config.bridge = bridge;
    config.handleSignals = true;
    config.claimInstance = [] { return dosarin::claimDataDirectory(dosarin::getAppDataDir()); };
    config.onStartup = [](dosarin::LifetimeContext ctx) { app->startup(std::move(ctx)); };
    config.onShutdown = [](dosarin::LifetimeContext ctx) { app->shutdown(std::move(ctx)); };

    auto shell =
        options.serve ? dosarin::makeHttpShell({.port = options.port}) : dosarin::makeWindowShell();
    if (auto ran = shell->run(config); !ran) {
        // A shell that cannot start is a failure: report it and say so in the exit status.
        std::fprintf(stderr, "Error: %s\n", ran.error().message.c_str());
        if (loggingToFile) dosarin::logLine("Error: " + ran.error().message);
        return 1;
    }
    return 0;
}
