// The date-time normaliser every date-time column is read through, and the calendar-date
// reader and arithmetic the reminders use. A normalised stamp normalises to itself.
#include "core/time_text.h"

#include <cstdint>
#include <limits>

#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace dosarin;
    const std::string_view text = fuzz::textOf(data, size);
    const std::string normal = normalizeDateTime(text);
    if (auto stamp = parseDateTime(text)) {
        DOSARIN_FUZZ_CHECK(normal == stamp->toRfc3339());
        DOSARIN_FUZZ_CHECK(normalizeDateTime(normal) == normal);
        (void)stamp->toTimePoint();
        DOSARIN_FUZZ_CHECK(stamp->date().ok());
    } else {
        DOSARIN_FUZZ_CHECK(normal == text);
    }
    if (auto date = parseCalendarDate(text)) {
        DOSARIN_FUZZ_CHECK(formatCalendarDate(*date) == text);
        for (int64_t days :
             {int64_t{1}, int64_t{-1}, int64_t{36'525}, std::numeric_limits<int64_t>::min(),
              std::numeric_limits<int64_t>::max()})
            DOSARIN_FUZZ_CHECK(addCalendarDays(text, days).has_value());
    } else {
        DOSARIN_FUZZ_CHECK(!addCalendarDays(text, 1).has_value());
    }
    return 0;
}
