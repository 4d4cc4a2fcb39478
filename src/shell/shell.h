// The shell: what hosts the page and carries its calls and the back-end's events. One
// interface, one implementation per host: the desktop window (gtk_shell.cpp on Linux; a
// Windows web-view host goes in a *_windows.cpp file beside it) and browser mode
// (http_shell.cpp, the same page and bridge over HTTP on 127.0.0.1).
//
// run() opens the host, calls onStartup with the lifetime context on a thread of its own
// once the page can be shown, carries calls to the bridge (on the bridge's pool) and
// events to the page (answers and events one at a time, in the order produced), and when
// the host ends (window closed, quit(), SIGINT/SIGTERM) calls onShutdown on its own thread
// and returns. It returns an error, without calling either callback, when the host cannot
// start.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/embedded.h"
#include "core/error.h"
#include "core/event_sink.h"
#include "shell/bridge.h"

namespace dosarin {

struct WindowOptions {
    std::string title = "Dosarin";
    int width = 1280;
    int height = 800;
    int minWidth = 1024;
    int minHeight = 700;
    // Background of the window and the web view's default background: #F8FAFC, opaque.
    uint8_t red = 248, green = 250, blue = 252;
};

struct ShellConfig {
    WindowOptions window;
    // Files of the page by path below its root ("index.html", "assets/index.js").
    std::function<std::optional<std::string_view>(std::string_view path)> assets;
    std::function<void(LifetimeContext)> onStartup;
    std::function<void(LifetimeContext)> onShutdown;
    const Bridge* bridge = nullptr;
    // Whether run() itself turns SIGINT/SIGTERM into quit() (the entry sets it; tests
    // call quit() instead).
    bool handleSignals = false;
    // Called once the shell knows it is to be the running instance, before anything
    // starts; an error ends run() with that error (the entry claims the data directory).
    std::function<Result<>()> claimInstance;
};

class Shell {
  public:
    virtual ~Shell() = default;
    virtual Result<> run(const ShellConfig& config) = 0;
    // Ends run() as closing the window would; safe from any thread, before or during run.
    virtual void quit() = 0;
};

// The page file a URL path names: "/" is "index.html", "/assets/x.js" is "assets/x.js".
std::string_view pageFilePath(std::string_view urlPath);

// Content type by file name extension.
std::string_view contentTypeFor(std::string_view path);

// Nesting deeper than this in a call is refused before anything walks the value (copying,
// reading or writing a JSON tree recurses once per level).
inline constexpr int kMaxCallDepth = 64;

// One call as the page sends it: {"id": ..., "name": "Service.Operation", "args": [...]}
// (browser mode sends no id). Both shells read it here, once.
struct CallEnvelope {
    enum class Fault {
        None,       // the call can go to the bridge
        Envelope,   // not a call at all: not a JSON object, no string "name", a key twice
        Arguments,  // a call whose arguments cannot be read (nested deeper than kMaxJsonDepth)
    };
    Fault fault = Fault::None;
    std::string problem;  // the error text for a fault
    Json id;              // null when absent
    std::string name;
    Json args;  // null when absent
};

CallEnvelope readCallEnvelope(std::string_view text);

// The sequence both shells share: onStartup on a thread of its own, `loop` on this thread
// until the host ends, then, once start-up has returned too, onShutdown on this thread.
void runLifecycle(const ShellConfig& config, const LifetimeContext& ctx,
                  const std::function<void()>& loop);

// The desktop window. Where the build has none, run() fails with the reason.
std::unique_ptr<Shell> makeWindowShell();

struct HttpShellOptions {
    int port = 0;  // 0 picks a free port
    // Receives "http://127.0.0.1:PORT/?token=TOKEN" once the server listens; the default
    // prints one line to standard output and flushes it.
    std::function<void(const std::string& url)> onReady;
};

std::unique_ptr<Shell> makeHttpShell(HttpShellOptions options);

}  // namespace dosarin
