#include "shell/shell.h"

namespace dosarin {

std::string_view pageFilePath(std::string_view urlPath) {
    while (urlPath.starts_with('/')) urlPath.remove_prefix(1);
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
