// The configuration reader on any config.json.
#include "core/config.h"

#include <cstdint>

#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace dosarin;
    AppConfig config = defaultConfig();
    const bool clean = applyConfigText(fuzz::textOf(data, size), config);
    if (!clean) return 0;
    // A file read without a problem written back reads as the same configuration.
    AppConfig again = defaultConfig();
    DOSARIN_FUZZ_CHECK(applyConfigText(dumpJson(toJson(config)), again));
    DOSARIN_FUZZ_CHECK(toJson(again) == toJson(config));
    return 0;
}
