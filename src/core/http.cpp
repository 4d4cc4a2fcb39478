// What both HTTPS clients (http_linux.cpp, http_windows.cpp) share.
#include "core/http.h"

#include <algorithm>

namespace dosarin {

void HttpBodyParts::append(std::string_view text, size_t pieceSize) {
    if (parts.empty() || parts.back().size() + text.size() > parts.back().capacity()) {
        parts.emplace_back();
        parts.back().reserve(std::max(pieceSize, text.size()));
    }
    parts.back().append(text);
    size += text.size();
}

}  // namespace dosarin
