// The shell: what hosts the page and carries its calls and the back-end's events. One
// interface, one implementation per host: the desktop window (gtk_shell.cpp on Linux, a
// WebKitGTK window; window_shell_windows.cpp on Windows, the system's Edge as an application
// window on top of browser mode) and browser mode (http_shell.cpp, the same page and bridge
// over HTTP on 127.0.0.1).
//
// run() opens the host, calls onStartup with the lifetime context on a thread of its own
// once the page can be shown, carries calls to the bridge (on the bridge's pool) and
// events to the page (answers and events one at a time, in the order produced), and when
// the host ends (window closed, quit(), SIGINT/SIGTERM) calls onShutdown on its own thread
// and returns. It returns an error, without calling either callback, when the host cannot
// start.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// What a window made on top of browser mode asks of it while it runs. Safe from any thread.
class PageDoor {
  public:
    virtual ~PageDoor() = default;
    // An address a browser opens once: "http://127.0.0.1:PORT/?launch=CODE". The code lets one
    // request in within kLaunchCodeLife; the answer gives the browser the run's token as the
    // page's cookie and sends it on to "/". The token itself is never in the address, so a
    // browser's command line, history or session file holds nothing that still opens the page.
    virtual std::string launchAddress() = 0;
    // Whether a page holds an event stream open (a window shows it).
    virtual bool pageOpen() = 0;
    // How many times a page has opened its event stream so far (a window that came, even if
    // it is gone again).
    virtual uint64_t pageVisits() = 0;
};

inline constexpr std::chrono::minutes kLaunchCodeLife{5};

struct HttpShellOptions {
    int port = 0;  // 0 picks a free port
    // Receives "http://127.0.0.1:PORT/?token=TOKEN" once the server listens; the default
    // prints one line to standard output and flushes it. Not called when onListening is set.
    std::function<void(const std::string& url)> onReady;
    // For a window on top of browser mode, in place of onReady: called once the server
    // listens, on run()'s thread; the door serves until run() returns.
    std::function<void(PageDoor& door)> onListening;
    // Events of these names that come while no page is open are kept (the newest 32) and
    // handed to the next page that opens, so an alarm that reopens the window reaches it.
    std::vector<std::string> keptForNextPage;
    // Called with the name of every event the services emit, after the open pages have it.
    std::function<void(std::string_view name)> onEvent;
};

std::unique_ptr<Shell> makeHttpShell(HttpShellOptions options);

}  // namespace dosarin
