// The cloud's answer to an upload: only the documented shape with every patient counted is
// taken; anything else is one of the three refusals.
#include <cstdint>

#include "cloud/sync.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace dosarin;
    const size_t sent = size % 4;
    auto answer = readSyncAnswer(fuzz::textOf(data, size), sent);
    DOSARIN_FUZZ_CHECK(
        (answer && answer->synced == static_cast<int64_t>(sent) &&
         answer->created + answer->merged == answer->synced) ||
        (!answer && (answer.error().message.starts_with("failed to parse sync response") ||
                     answer.error().message.starts_with("the cloud service refused the upload: ") ||
                     answer.error().message.starts_with("the cloud service took "))));
    return 0;
}
