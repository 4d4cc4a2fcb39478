// The one HTTP client of the back-end, over libcurl (http_linux.cpp) or asynchronous WinHTTP
// with the system's proxy settings (http_windows.cpp): a POST with headers and a HEAD probe,
// each with one time limit for the whole exchange. Both give the same error texts. TLS
// verification stays on; tests may name the authority to trust (verification is never turned
// off).
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace dosarin {

struct HttpResponse {
    long status = 0;
    std::string body;
    // Set when the status line arrived but the body could not be read to its end (time
    // limit, connection cut, body larger than allowed); body then holds what was read.
    std::optional<std::string> bodyError;
};

struct HttpPostOptions {
    std::chrono::milliseconds limit{30000};
    // The body is read up to this many bytes; beyond, the read stops with bodyError set.
    size_t maxBody = size_t{256} << 20;
};

// POSTs body to url with the given "Name: value" headers. Redirects are not followed. An
// error means no answer arrived (no connection, name not resolved, TLS refused, time limit
// before the status line); its text names the cause.
Result<HttpResponse> httpPost(const std::string& url, const std::string& body,
                              const std::vector<std::string>& headers,
                              const HttpPostOptions& options);

// A request body held in pieces, sent one after another; large uploads are built this way so
// no single buffer has to grow (and be copied) to the whole size.
struct HttpBodyParts {
    std::vector<std::string> parts;
    size_t size = 0;

    void append(std::string_view text, size_t pieceSize = size_t{1} << 20);
};

Result<HttpResponse> httpPost(const std::string& url, const HttpBodyParts& body,
                              const std::vector<std::string>& headers,
                              const HttpPostOptions& options);

// HEAD to url following at most maxRedirects redirects; the final status, or an error when
// no final answer arrived within the limit.
Result<long> httpHead(const std::string& url, std::chrono::milliseconds limit, long maxRedirects);

// Trusts the authorities in this PEM file instead of the system's for later exchanges (tests
// with a self-signed peer); an empty path goes back to the system's authorities. Linux only:
// on Windows the system's store is the one authority (tests import their authority into the
// current user's Root store), so this does nothing there.
void setTrustedCaFileForTesting(const std::string& pemPath);

}  // namespace dosarin
