// The HTTP(S) front of the cloud service: routes under "/api", JSON error bodies for
// unknown paths and oversized bodies, one log line per request (method, path, status; never
// a header or a body). Listens on 127.0.0.1 unless told otherwise. On Linux
// (cloud_server_linux.cpp) on cpp-httplib with OpenSSL; on Windows (cloud_server_windows.cpp)
// on Beast over Winsock, plain HTTP only.
#pragma once

#include <memory>
#include <string>

#include "cloud_service.h"
#include "core/error.h"

namespace dosarin::cloud {

struct ListenOptions {
    std::string host = "127.0.0.1";
    int port = 0;          // 0 picks a free port
    std::string certPath;  // both set: HTTPS
    std::string keyPath;
};

class CloudServer {
  public:
    // Binds and starts serving on a thread of its own; the service must outlive the server.
    static Result<std::unique_ptr<CloudServer>> start(CloudService& service,
                                                      const ListenOptions& options);
    ~CloudServer();
    CloudServer(const CloudServer&) = delete;
    CloudServer& operator=(const CloudServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:PORT" or "https://..."
    const std::string& url() const { return url_; }
    // Stops serving and waits for the serving thread; safe to call twice.
    void stop();

  private:
    CloudServer();
    struct State;
    std::unique_ptr<State> state_;
    int port_ = 0;
    std::string url_;
};

}  // namespace dosarin::cloud
