// Files compiled into the executable.
#pragma once

#include <optional>
#include <string_view>

namespace dosarin {

// The built page by path below its root: "index.html", "assets/index.js",
// "assets/index.css". Linked into the shell only.
std::optional<std::string_view> embeddedPageFile(std::string_view path);

// Other resources: "catalogue.json" (the product catalogue). Linked into the records area.
std::optional<std::string_view> embeddedResource(std::string_view name);

// The window icon as PNG files by size: "48.png", "128.png". Linked into the shell only.
std::optional<std::string_view> embeddedIcon(std::string_view name);

}  // namespace dosarin
