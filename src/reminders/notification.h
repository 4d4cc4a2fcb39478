// The alarm scheduler (placeholder until the reminders land).
#pragma once

#include "core/event_sink.h"

namespace dosarin {

class NotificationService {
public:
    void Start(LifetimeContext) {}
    void Stop() {}
};

}  // namespace dosarin
