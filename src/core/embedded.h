// Files compiled into the executable: "page/index.html", "page/assets/index.js",
// "page/assets/index.css" (the built page) and "catalogue.json" (the product catalogue).
#pragma once

#include <optional>
#include <string_view>

namespace dosarin {

std::optional<std::string_view> embeddedFile(std::string_view name);

}  // namespace dosarin
