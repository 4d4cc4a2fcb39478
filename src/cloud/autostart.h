// Start at login (placeholder until the cloud work lands).
#pragma once

#include "core/error.h"

namespace dosarin {

class SystemAutostart {
  public:
    Result<> Enable() { return {}; }
};

}  // namespace dosarin
