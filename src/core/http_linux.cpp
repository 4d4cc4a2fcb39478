/*
 * Performs each POST or HEAD on a libcurl handle of its own, blocking the calling thread until the
 * exchange ends. newHandle applies the settings common to both; post adds headers, a body and a
 * size-limited sink for the answer, and the two httpPost forms differ only in how they supply the
 * body. libcurl calls writeBody and readParts during curl_easy_perform with raw pointers to local
 * objects, so those objects must outlive that call. The path of the trusted authority file is
 * shared between threads under a mutex and is read when a handle is made, so a change affects
 * later exchanges only.
 */
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/http.h"

namespace dosarin {
namespace {

std::mutex caMutex;
std::string caFile;

// Returns a copy, so the caller can use the path after the lock is released while another thread
// sets a new one.
std::string trustedCaFile() {
    std::lock_guard lock(caMutex);
    return caFile;
}

// libcurl's global set-up is not thread-safe; do it once before any handle exists.
void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
    void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

// Translates a libcurl failure into one text: the detail buffer when it says something,
// otherwise the library's description of the code.
std::string curlErrorText(const char* method, const std::string& url, CURLcode code,
                          const char* detail) {
    // The buffer starts out empty, and libcurl does not fill it for every failure, hence the
    // fallback.
    std::string cause = (detail != nullptr && *detail != '\0') ? detail : curl_easy_strerror(code);
    return fmt::format("{} \"{}\": {}", method, url, cause);
}

// errbuf must hold CURL_ERROR_SIZE bytes and outlive the handle, which keeps the pointer. String
// options such as the URL are copied by libcurl, so those arguments may go once this returns.
Result<EasyHandle> newHandle(const std::string& url, std::chrono::milliseconds limit,
                             char* errbuf) {
    initCurlOnce();
    EasyHandle h(curl_easy_init());
    if (!h) return fail("http: cannot create a client handle");
    CURL* c = h.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    // Signals cannot be used for time limits in a threaded process.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // Covers the whole exchange, from name look-up through redirects to the last byte of the body.
    // libcurl takes 0 as no limit.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
    // Other schemes that libcurl may support, such as file, are refused both in the first URL and
    // in a redirect.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 requires the certificate to name the host in the URL; the peer check alone would
    // accept a valid certificate issued for another host.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "Dosarin");
    if (std::string ca = trustedCaFile(); !ca.empty())
        curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
    return h;
}

struct BodySink {
    std::string* body;
    size_t maxBody;
    // Tells a stop made by writeBody from other transfer failures, so that post can word the error
    // accordingly.
    bool overflow = false;
};

size_t writeBody(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    size_t n = size * count;
    // The body never exceeds maxBody, so the subtraction below cannot wrap. With a limit of 10 and
    // 8 bytes held, a block of 5 adds 2 and stops the transfer; a body of exactly 10 passes.
    if (sink->body->size() + n > sink->maxBody) {
        sink->body->append(data, sink->maxBody - sink->body->size());
        sink->overflow = true;
        return 0;  // stops the transfer
    }
    sink->body->append(data, n);
    return n;
}

// Where the next read resumes: an index into the pieces and an offset within that piece.
struct PartsReader {
    const HttpBodyParts* body;
    size_t part = 0;
    size_t offset = 0;
};

size_t readParts(char* buffer, size_t size, size_t count, void* user) {
    auto* r = static_cast<PartsReader*>(user);
    size_t room = size * count, written = 0;
    // One call may span pieces: with pieces of 3 and 5 bytes and room for 6, it copies 3 and 3 and
    // leaves part 1 at offset 3. An empty piece is stepped over. Once the pieces run out the
    // result is 0, which libcurl takes as the end of the body.
    while (room > 0 && r->part < r->body->parts.size()) {
        const std::string& piece = r->body->parts[r->part];
        size_t n = std::min(room, piece.size() - r->offset);
        std::memcpy(buffer + written, piece.data() + r->offset, n);
        written += n;
        room -= n;
        r->offset += n;
        if (r->offset == piece.size()) {
            ++r->part;
            r->offset = 0;
        }
    }
    return written;
}

// The exchange shared by both body forms; setBody puts the body on the handle.
template <class SetBody>
Result<HttpResponse> post(const std::string& url, const std::vector<std::string>& headers,
                          const HttpPostOptions& options, SetBody setBody) {
    // Declared before the handle, so it is destroyed after it. Zeroed so that an unused buffer
    // reads as "no detail".
    char errbuf[CURL_ERROR_SIZE] = {0};
    auto handle = newHandle(url, options.limit, errbuf);
    if (!handle) return std::unexpected(handle.error());
    CURL* c = handle->get();

    std::unique_ptr<curl_slist, SlistDeleter> list;
    auto add = [&](const std::string& h) {
        // On failure the old list is untouched and still owned by list. On success next already
        // includes the old entries, so ownership is released before the reset; otherwise reset
        // would free entries still in use.
        curl_slist* next = curl_slist_append(list.get(), h.c_str());
        if (next == nullptr) return false;
        (void)list.release();
        list.reset(next);
        return true;
    };
    for (const std::string& h : headers)
        if (!add(h)) return fail("http: cannot build the request headers");
    // An empty Expect keeps libcurl from waiting for "100 Continue" on large bodies.
    if (!add("Expect:")) return fail("http: cannot build the request headers");

    HttpResponse response;
    BodySink sink{&response.body, options.maxBody};
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    setBody(c);
    // libcurl keeps only the pointer, so list has to stay alive until the transfer is over.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);

    CURLcode code = curl_easy_perform(c);
    // Asked for even after a failure: 0 means no status line arrived, which makes the failure an
    // error. If a 200 arrived and the time limit then cut the body, the caller gets status 200,
    // the part read and bodyError.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &response.status);
    if (code != CURLE_OK) {
        if (response.status == 0) return fail(curlErrorText("Post", url, code, errbuf));
        response.bodyError =
            sink.overflow ? fmt::format("response body larger than {} bytes", options.maxBody)
                          : curlErrorText("Post", url, code, errbuf);
    }
    return response;
}

}  // namespace

Result<HttpResponse> httpPost(const std::string& url, const std::string& body,
                              const std::vector<std::string>& headers,
                              const HttpPostOptions& options) {
    return post(url, headers, options, [&](CURL* c) {
        // Sent from the caller's buffer, not copied.
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
        // The explicit length lets the body contain zero bytes, where libcurl would otherwise stop
        // counting.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    });
}

Result<HttpResponse> httpPost(const std::string& url, const HttpBodyParts& body,
                              const std::vector<std::string>& headers,
                              const HttpPostOptions& options) {
    // Lives on this stack frame, which is enough because post returns only after the transfer has
    // ended.
    PartsReader reader{&body};
    return post(url, headers, options, [&](CURL* c) {
        curl_easy_setopt(c, CURLOPT_READFUNCTION, readParts);
        curl_easy_setopt(c, CURLOPT_READDATA, &reader);
        // Announced as the length of the body, so body.size must equal the sum of the pieces.
        // HttpBodyParts::append keeps it so; code that changes parts directly must do the same.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size));
    });
}

Result<long> httpHead(const std::string& url, std::chrono::milliseconds limit, long maxRedirects) {
    char errbuf[CURL_ERROR_SIZE] = {0};
    auto handle = newHandle(url, limit, errbuf);
    if (!handle) return std::unexpected(handle.error());
    CURL* c = handle->get();
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    // One redirect more than this ends the exchange with an error, not with the status of the last
    // redirect.
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, maxRedirects);
    CURLcode code = curl_easy_perform(c);
    // Unlike in post, a failure is an error even when a status line has arrived.
    if (code != CURLE_OK) return fail(curlErrorText("Head", url, code, errbuf));
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    return status;
}

void setTrustedCaFileForTesting(const std::string& pemPath) {
    std::lock_guard lock(caMutex);
    caFile = pemPath;
}

}  // namespace dosarin
