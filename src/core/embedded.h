// Files compiled into the executable.
#pragma once

#include <optional>
#include <string_view>

namespace dosarin {

// Every file of the built page by path below its root: "index.html", "favicon.svg",
// "assets/index.js", "assets/index.css", the typeface's "assets/*.woff2". Linked into the
// shell only.
std::optional<std::string_view> embeddedPageFile(std::string_view path);

// Other resources: "catalogue.json" (the product catalogue). Linked into the records area.
std::optional<std::string_view> embeddedResource(std::string_view name);

// The window icon as PNG files by size: "48.png", "128.png". Linked into the shell only.
std::optional<std::string_view> embeddedIcon(std::string_view name);

}  // namespace dosarin
