// Update check (placeholder until the cloud work lands).
#pragma once

namespace dosarin {

class UpdateService {};

}  // namespace dosarin
