// The HTTPS client on WinHTTP in asynchronous mode. Every step of an exchange is started here
// and finished by the status callback; the caller waits for it until the one overall time
// limit, and at the limit the request handle is closed, which ends whatever is under way
// (WinHTTP's own time-outs are set too, but not every implementation keeps them). Error texts
// are the ones the libcurl client gives on Linux, so the services log and show the same words.
#include <windows.h>
// After windows.h, which it needs.
#include <fmt/format.h>
#include <winhttp.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/http.h"
#include "core/windows_text.h"

namespace dosarin {
namespace {

using windows::narrow;
using windows::widen;
using Clock = std::chrono::steady_clock;

constexpr size_t kReadPiece = size_t{64} << 10;

// The libcurl texts for the failures both clients meet.
constexpr std::string_view kNoHost = "Couldn't resolve host name";
constexpr std::string_view kNoConnect = "Couldn't connect to server";
constexpr std::string_view kPeerNotOk = "SSL peer certificate or SSH remote key was not OK";
constexpr std::string_view kTlsFailed = "SSL connect error";
constexpr std::string_view kReceiveFailed = "Failure when receiving data from the peer";
constexpr std::string_view kSendFailed = "Failed sending data to the peer";
constexpr std::string_view kWeirdReply = "Weird server reply";
constexpr std::string_view kBadUrl = "URL using bad/illegal format or missing URL";
constexpr std::string_view kBadProtocol = "Unsupported protocol";

std::string winhttpCause(DWORD code) {
    switch (code) {
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
            return std::string(kNoHost);
        case ERROR_WINHTTP_CANNOT_CONNECT:
            return std::string(kNoConnect);
        case ERROR_WINHTTP_SECURE_FAILURE:
        case ERROR_WINHTTP_SECURE_INVALID_CA:
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
        case ERROR_WINHTTP_SECURE_INVALID_CERT:
        case ERROR_WINHTTP_SECURE_CERT_REVOKED:
        case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
        case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
            return std::string(kPeerNotOk);
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
            return std::string(kTlsFailed);
        case ERROR_WINHTTP_CONNECTION_ERROR:
            return std::string(kReceiveFailed);
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
        case ERROR_WINHTTP_HEADER_NOT_FOUND:
            return std::string(kWeirdReply);
        case ERROR_WINHTTP_INVALID_URL:
            return std::string(kBadUrl);
        case ERROR_WINHTTP_UNRECOGNIZED_SCHEME:
            return std::string(kBadProtocol);
        default:
            return fmt::format("WinHTTP error {}", code);
    }
}

std::string failureText(std::string_view method, const std::string& url, std::string_view cause) {
    return fmt::format("{} \"{}\": {}", method, url, cause);
}

struct HandleCloser {
    void operator()(void* h) const { WinHttpCloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// A session per exchange: the user's proxy settings where the system offers them (Windows 8.1
// and later), the machine's WinHTTP proxy otherwise.
Handle openSession() {
    HINTERNET s = WinHttpOpen(L"Dosarin", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                              WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    if (s == nullptr)
        s = WinHttpOpen(L"Dosarin", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                        WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    return Handle(s);
}

struct Target {
    bool secure = false;
    std::wstring host;
    INTERNET_PORT port = 0;
    std::wstring path;  // with the query
};

std::optional<Target> crack(const std::string& url, std::string& cause) {
    std::wstring wide = widen(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength =
        parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts)) {
        cause = GetLastError() == ERROR_WINHTTP_UNRECOGNIZED_SCHEME ? kBadProtocol : kBadUrl;
        return std::nullopt;
    }
    if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS) {
        cause = kBadProtocol;
        return std::nullopt;
    }
    if (parts.dwHostNameLength == 0) {
        cause = kBadUrl;
        return std::nullopt;
    }
    Target t;
    t.secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
    t.host.assign(parts.lpszHostName, parts.dwHostNameLength);
    t.port = parts.nPort;
    t.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
    t.path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (t.path.empty() || t.path[0] != L'/') t.path.insert(t.path.begin(), L'/');
    return t;
}

// What the status callback reports to the waiting caller, and the buffers WinHTTP reads into and
// sends from. It lives on the heap and is freed only once the request handle said it is closing
// and the caller let go of it, by whichever of the two comes last: a step given up at the limit
// may still be under way in WinHTTP after the caller returned (under Wine the closing comes
// only when that step ends).
struct Exchange {
    std::mutex mutex;
    std::condition_variable changed;
    unsigned completions = 0;  // steps finished, failed ones included
    DWORD lastStatus = 0;
    DWORD bytes = 0;         // of the last read or write
    DWORD error = 0;         // of a failed step
    DWORD tlsFlags = 0;      // why the peer's certificate was refused
    bool closed = false;     // the request handle is closing
    bool abandoned = false;  // the caller let go
    std::string readBuffer = std::string(kReadPiece, '\0');
    std::string writeBuffer;
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, void* info, DWORD length) {
    auto* x = reinterpret_cast<Exchange*>(context);
    if (x == nullptr) return;
    std::unique_lock lock(x->mutex);
    switch (status) {
        case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
            if (info != nullptr) x->tlsFlags = *static_cast<DWORD*>(info);
            return;  // the failed step's REQUEST_ERROR follows
        case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
            if (x->abandoned) {
                lock.unlock();
                delete x;
                return;
            }
            x->closed = true;
            break;
        case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
            x->error = static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError;
            if (x->error == 0) x->error = ERROR_WINHTTP_OPERATION_CANCELLED;
            ++x->completions;
            break;
        case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
            x->bytes = info != nullptr ? *static_cast<DWORD*>(info) : 0;
            ++x->completions;
            break;
        case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
            x->bytes = length;
            ++x->completions;
            break;
        case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
            ++x->completions;
            break;
        default:
            return;
    }
    x->lastStatus = status;
    x->changed.notify_all();
}

// One request on its handles, driven step by step until the deadline.
class Request {
  public:
    // verb is what is sent ("POST"), method how error texts name it ("Post").
    Request(std::string_view verb, std::string_view method, std::string url,
            Clock::time_point deadline, Clock::time_point start)
        : verb_(verb), method_(method), url_(std::move(url)), deadline_(deadline), start_(start) {}
    ~Request() { close(); }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    // Opens the handles; an error text when the address or the system refused.
    std::optional<std::string> open(const std::vector<std::string>& headers) {
        std::string cause;
        auto target = crack(url_, cause);
        if (!target) return failureText(method_, url_, cause);
        host_ = narrow(target->host);
        port_ = target->port;
        session_ = openSession();
        if (!session_) return failureText(method_, url_, winhttpCause(GetLastError()));
        // WinHTTP's own limits, each the whole limit: the deadline below is the one that counts.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - start_);
        const int ms = static_cast<int>(std::clamp<long long>(left.count(), 1, INT_MAX));
        WinHttpSetTimeouts(session_.get(), ms, ms, ms, ms);
        connection_.reset(WinHttpConnect(session_.get(), target->host.c_str(), target->port, 0));
        if (!connection_) return failureText(method_, url_, winhttpCause(GetLastError()));
        const std::wstring verb = widen(verb_);
        request_ = WinHttpOpenRequest(connection_.get(), verb.c_str(), target->path.c_str(),
                                      nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                      target->secure ? WINHTTP_FLAG_SECURE : 0);
        if (request_ == nullptr) return failureText(method_, url_, winhttpCause(GetLastError()));
        exchange_ = new Exchange;
        DWORD_PTR context = reinterpret_cast<DWORD_PTR>(exchange_);
        WinHttpSetOption(request_, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof(context));
        if (WinHttpSetStatusCallback(request_, onStatus,
                                     WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS |
                                         WINHTTP_CALLBACK_FLAG_HANDLES |
                                         WINHTTP_CALLBACK_FLAG_SECURE_FAILURE,
                                     0) == WINHTTP_INVALID_STATUS_CALLBACK) {
            delete exchange_;
            exchange_ = nullptr;
            return failureText(method_, url_, winhttpCause(GetLastError()));
        }
        // Redirects are the caller's to follow (or not); answers are taken as they come.
        DWORD off = WINHTTP_DISABLE_REDIRECTS;
        WinHttpSetOption(request_, WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof(off));
        for (const std::string& h : headers) {
            // A header without a value ("Expect:") is one the caller wants left out.
            const auto colon = h.find(':');
            if (colon != std::string::npos && h.find_first_not_of(' ', colon + 1) == h.npos)
                continue;
            const std::wstring line = widen(h);
            if (!WinHttpAddRequestHeaders(request_, line.c_str(), static_cast<DWORD>(line.size()),
                                          WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
                return std::string("http: cannot build the request headers");
        }
        return std::nullopt;
    }

    // Sends the request line, the headers and the body pieces; an error text when no answer
    // can come.
    std::optional<std::string> send(const std::vector<std::string_view>& body, size_t total) {
        if (total > MAXDWORD) return failureText(method_, url_, "request body too large");
        if (!start([&] {
                return WinHttpSendRequest(request_, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                                          WINHTTP_NO_REQUEST_DATA, 0, static_cast<DWORD>(total),
                                          reinterpret_cast<DWORD_PTR>(exchange_));
            }))
            return failure(kSendFailed);
        for (std::string_view piece : body) {
            while (!piece.empty()) {
                const DWORD n = static_cast<DWORD>(std::min<size_t>(piece.size(), size_t{1} << 20));
                // From the exchange's own copy, which outlives a write given up at the limit.
                exchange_->writeBuffer.assign(piece.data(), n);
                if (!start([&] {
                        return WinHttpWriteData(request_, exchange_->writeBuffer.data(), n,
                                                nullptr);
                    }))
                    return failure(kSendFailed);
                const DWORD written = bytes();
                if (written == 0) return failure(kSendFailed);
                piece.remove_prefix(std::min<size_t>(written, piece.size()));
            }
        }
        if (!start([&] { return WinHttpReceiveResponse(request_, nullptr); }))
            return failure(kReceiveFailed);
        DWORD status = 0, size = sizeof(status);
        if (!WinHttpQueryHeaders(request_, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                                 WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
                                 WINHTTP_NO_HEADER_INDEX))
            return failureText(method_, url_, kWeirdReply);
        status_ = status;
        return std::nullopt;
    }

    long status() const { return status_; }

    // The Location header of the answer, empty when there is none.
    std::string location() {
        DWORD size = 0;
        WinHttpQueryHeaders(request_, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX,
                            WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
        std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
        if (!WinHttpQueryHeaders(request_, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX,
                                 value.data(), &size, WINHTTP_NO_HEADER_INDEX))
            return {};
        value.resize(size / sizeof(wchar_t));
        return narrow(value);
    }

    // Reads the body into out, at most maxBody bytes; an error text when it stopped early.
    std::optional<std::string> read(std::string& out, size_t maxBody) {
        std::string& piece = exchange_->readBuffer;
        for (;;) {
            if (!start([&] {
                    return WinHttpReadData(request_, piece.data(), static_cast<DWORD>(piece.size()),
                                           nullptr);
                }))
                return failureText(method_, url_, cause(kReceiveFailed, out.size()));
            const DWORD n = bytes();
            if (n == 0) return std::nullopt;
            if (out.size() + n > maxBody) {
                out.append(piece.data(), maxBody - out.size());
                return fmt::format("response body larger than {} bytes", maxBody);
            }
            out.append(piece.data(), n);
        }
    }

  private:
    // Starts one step and waits until it finished or the deadline passed; false on failure
    // (error_ says which, or timedOut_).
    template <class Step>
    bool start(Step step) {
        unsigned before = 0;
        {
            std::lock_guard lock(exchange_->mutex);
            before = exchange_->completions;
            exchange_->error = 0;
        }
        if (!step()) {
            error_ = GetLastError();
            return false;
        }
        std::unique_lock lock(exchange_->mutex);
        if (!exchange_->changed.wait_until(lock, deadline_,
                                           [&] { return exchange_->completions != before; })) {
            timedOut_ = true;
            return false;
        }
        if (exchange_->lastStatus == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR) {
            error_ = exchange_->error;
            return false;
        }
        return true;
    }

    DWORD bytes() {
        std::lock_guard lock(exchange_->mutex);
        return exchange_->bytes;
    }

    std::string cause(std::string_view otherwise, size_t received) const {
        if (timedOut_ || error_ == ERROR_WINHTTP_TIMEOUT) {
            const auto spent =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_);
            return fmt::format("Operation timed out after {} milliseconds with {} bytes received",
                               spent.count(), received);
        }
        if (error_ == ERROR_WINHTTP_CANNOT_CONNECT)
            return fmt::format("Failed to connect to {} port {}: {}", host_, port_, kNoConnect);
        if (error_ == ERROR_WINHTTP_NAME_NOT_RESOLVED)
            return fmt::format("Could not resolve host: {}", host_);
        if (error_ == 0) return std::string(otherwise);
        return winhttpCause(error_);
    }

    std::string failure(std::string_view otherwise) {
        return failureText(method_, url_, cause(otherwise, 0));
    }

    // Closes the request handle, which ends a step under way, and lets go of the exchange.
    void close() {
        if (request_ == nullptr) return;
        WinHttpCloseHandle(request_);
        request_ = nullptr;
        if (exchange_ == nullptr) return;
        std::unique_lock lock(exchange_->mutex);
        if (exchange_->closed) {
            lock.unlock();
            delete exchange_;
        } else {
            exchange_->abandoned = true;
        }
        exchange_ = nullptr;
    }

    std::string verb_;
    std::string method_;
    std::string url_;
    Clock::time_point deadline_;
    Clock::time_point start_;
    std::string host_;
    INTERNET_PORT port_ = 0;
    Handle session_;
    Handle connection_;
    HINTERNET request_ = nullptr;
    Exchange* exchange_ = nullptr;
    DWORD error_ = 0;
    bool timedOut_ = false;
    long status_ = 0;
};

Result<HttpResponse> post(const std::string& url, const std::vector<std::string>& headers,
                          const HttpPostOptions& options, const std::vector<std::string_view>& body,
                          size_t total) {
    const auto start = Clock::now();
    Request request("POST", "Post", url, start + options.limit, start);
    if (auto failed = request.open(headers)) return fail(*failed);
    if (auto failed = request.send(body, total)) return fail(*failed);
    HttpResponse response;
    response.status = request.status();
    response.bodyError = request.read(response.body, options.maxBody);
    return response;
}

// Where a Location header points, relative to the address it came from.
std::string resolve(const std::string& base, const std::string& location) {
    if (location.find("://") != std::string::npos) return location;
    const size_t scheme = base.find("://");
    if (scheme == std::string::npos) return location;
    if (location.starts_with("//")) return base.substr(0, scheme + 1) + location;
    const size_t pathStart = base.find('/', scheme + 3);
    const std::string origin = pathStart == std::string::npos ? base : base.substr(0, pathStart);
    if (location.starts_with("/")) return origin + location;
    std::string dir = pathStart == std::string::npos ? "/" : base.substr(pathStart);
    dir = dir.substr(0, dir.find_first_of("?#"));
    return origin + dir.substr(0, dir.rfind('/') + 1) + location;
}

}  // namespace

Result<HttpResponse> httpPost(const std::string& url, const std::string& body,
                              const std::vector<std::string>& headers,
                              const HttpPostOptions& options) {
    return post(url, headers, options, {std::string_view(body)}, body.size());
}

Result<HttpResponse> httpPost(const std::string& url, const HttpBodyParts& body,
                              const std::vector<std::string>& headers,
                              const HttpPostOptions& options) {
    std::vector<std::string_view> pieces(body.parts.begin(), body.parts.end());
    return post(url, headers, options, pieces, body.size);
}

Result<long> httpHead(const std::string& url, std::chrono::milliseconds limit, long maxRedirects) {
    const auto start = Clock::now();
    std::string at = url;
    for (long hop = 0;; ++hop) {
        Request request("HEAD", "Head", at, start + limit, start);
        if (auto failed = request.open({})) return fail(*failed);
        if (auto failed = request.send({}, 0)) return fail(*failed);
        const long status = request.status();
        const bool redirect =
            status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        const std::string next = redirect ? request.location() : std::string();
        if (next.empty()) return status;
        if (hop >= maxRedirects)
            return fail(failureText("Head", url,
                                    fmt::format("Maximum ({}) redirects followed", maxRedirects)));
        at = resolve(at, next);
    }
}

void setTrustedCaFileForTesting(const std::string&) {}

}  // namespace dosarin
