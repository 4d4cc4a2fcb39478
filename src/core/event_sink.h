// The lifetime context: what the services that raise events ("reminder:alarm",
// "sync:progress") hold to reach the page. The shell provides it at start-up; tests use a
// recording sink. Emitting never waits for delivery.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/json.h"

namespace dosarin {

class EventSink {
  public:
    virtual ~EventSink() = default;
    virtual void emit(std::string_view name, const Json& payload) = 0;
};

using LifetimeContext = std::shared_ptr<EventSink>;

}  // namespace dosarin
