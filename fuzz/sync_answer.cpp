// The cloud's answer to an upload.
#include <cstdint>

#include "cloud/sync.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace dosarin;
    auto answer = readSyncAnswer(fuzz::textOf(data, size));
    DOSARIN_FUZZ_CHECK(answer ||
                       answer.error().message.starts_with("failed to parse sync response"));
    return 0;
}
