// Cloud synchronisation (placeholder until the cloud work lands).
#pragma once

#include "core/event_sink.h"

namespace dosarin {

class SyncService {
  public:
    void SetContext(LifetimeContext) {}
    void StartAutoSync(LifetimeContext) {}
};

}  // namespace dosarin
