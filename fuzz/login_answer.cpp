// The cloud's answer to a sign-in, read as a success (status 200) and as a refusal, whose
// text is cut for the page.
#include <cstdint>

#include "cloud/auth.h"
#include "core/log.h"
#include "support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    dosarin::fuzz::quietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace dosarin;
    const std::string_view body = fuzz::textOf(data, size);
    if (auto answer = readLoginAnswer(200, body)) (void)dumpJson(toJson(*answer));
    auto refused = readLoginAnswer(401, body);
    // A refusal's text reaches the page cut as the log cuts values (and "…" after it).
    DOSARIN_FUZZ_CHECK(!refused && !refused.error().message.empty() &&
                       refused.error().message.size() <= kMaxLoggedValue + 3);
    return 0;
}
