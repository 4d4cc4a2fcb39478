/*
 * Helpers that the window and browser hosts share: they map a URL path to a page file and its
 * content type, turn the text of a call into an envelope, and order start-up, loop and shutdown. A
 * malformed call comes back as a fault kind with its text in the same envelope. Builds without
 * DOSARIN_GUI also get a window shell whose run() fails at once.
 */
#include "shell/shell.h"

#include <algorithm>
#include <thread>
#include <vector>

namespace dosarin {

std::string_view pageFilePath(std::string_view urlPath) {
    while (urlPath.starts_with('/')) urlPath.remove_prefix(1);
    // "/" and "" give "index.html"; "//assets/x.js" gives "assets/x.js". The view points into the
    // caller's text or a literal, so it must not outlive urlPath's buffer.
    return urlPath.empty() ? "index.html" : urlPath;
}

std::string_view contentTypeFor(std::string_view path) {
    auto ends = [&](std::string_view ext) { return path.ends_with(ext); };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".js") || ends(".mjs")) return "text/javascript; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".json")) return "application/json";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".png")) return "image/png";
    if (ends(".ico")) return "image/x-icon";
    if (ends(".woff2")) return "font/woff2";
    return "application/octet-stream";
}

CallEnvelope readCallEnvelope(std::string_view text) {
    CallEnvelope call;
    std::string repeated;
    std::vector<std::string> keys;
    // The envelope's own keys are counted, since the document keeps only one of a repeated
    // key; arguments nested too deep are left out unbuilt, and the id is still answered.
    auto reading = readJson(text, [&](int depth, const std::string& key) {
        // In {"id":1,"args":[{"id":2}]} the inner "id" lies deeper and is no repeat.
        if (depth != 1) return;
        if (std::ranges::find(keys, key) != keys.end())
            repeated = key;
        else
            keys.push_back(key);
    });
    // Text that cannot be read becomes a null value, which the object check below turns into an
    // Envelope fault.
    Json body = reading ? std::move(reading->value) : Json();
    const bool tooDeep = reading && reading->tooDeep;
    auto fault = [&](CallEnvelope::Fault kind, std::string problem) {
        call.fault = kind;
        call.problem = std::move(problem);
        return std::move(call);
    };
    if (!body.is_object())
        return fault(CallEnvelope::Fault::Envelope, "a call must be a JSON object");
    // Taken before the remaining checks, so the faults after this point still carry the id.
    if (auto id = body.find("id"); id != body.end()) call.id = std::move(*id);
    if (tooDeep)
        return fault(CallEnvelope::Fault::Arguments,
                     "error parsing arguments: " + nestedTooDeepText());
    if (!repeated.empty())
        return fault(CallEnvelope::Fault::Envelope, "a call names \"" + repeated + "\" twice");
    auto name = body.find("name");
    if (name == body.end() || !name->is_string())
        return fault(CallEnvelope::Fault::Envelope, "a call needs \"name\" as a string");
    call.name = std::move(name->get_ref<std::string&>());
    if (auto args = body.find("args"); args != body.end()) call.args = std::move(*args);
    return call;
}

void runLifecycle(const ShellConfig& config, const LifetimeContext& ctx,
                  const std::function<void()>& loop) {
    // config is captured by reference, which relies on the join below coming before this function
    // returns.
    std::thread startup([&config, ctx] {
        if (config.onStartup) config.onStartup(ctx);
    });
    loop();
    // A slow onStartup holds up shutdown here, but the two callbacks never overlap.
    startup.join();
    if (config.onShutdown) config.onShutdown(ctx);
}

#ifndef DOSARIN_GUI
namespace {

class NoWindowShell : public Shell {
  public:
    Result<> run(const ShellConfig&) override {
        return fail("this build has no window shell; start it with --serve");
    }
    void quit() override {}
};

}  // namespace

std::unique_ptr<Shell> makeWindowShell() {
    return std::make_unique<NoWindowShell>();
}
#endif

}  // namespace dosarin
