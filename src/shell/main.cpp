// Process entry. Until the window shell lands, the core starts, logs and stops on an
// interrupt.
#include <csignal>
#include <memory>

#include "core/event_sink.h"
#include "core/log.h"
#include "shell/app.h"

namespace {

class LogSink : public dosarin::EventSink {
public:
    void emit(std::string_view name, const dosarin::Json&) override {
        dosarin::logf("event {}", name);
    }
};

}  // namespace

int main() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    auto app = std::make_unique<dosarin::App>();
    auto ctx = std::make_shared<LogSink>();
    app->startup(ctx);
    int sig = 0;
    sigwait(&set, &sig);
    app->shutdown(ctx);
    return 0;
}
