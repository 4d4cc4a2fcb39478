// The record reader on the records the page and the cloud send: patients, medications,
// reminders and the registration request; and the reference cloud's reader of an upload's
// patient entries, which reads what the upload writes. Whatever a record was read as, writing it
// and reading that back gives the same record.
#include <cstdint>

#include "cloud/cloud_api.h"
#include "cloud_store.h"
#include "records/dto.h"
#include "records/medication.h"
#include "records/patient.h"
#include "reminders/reminder.h"
#include "support.h"

namespace dosarin {
namespace {

template <class R>
void readAndRoundTrip(const Json& json) {
    R record;
    auto read = fromJson(json, record);
    DOSARIN_FUZZ_CHECK(read || !read.error().message.empty());
    const Json written = toJson(record);
    R again;
    DOSARIN_FUZZ_CHECK(fromJson(written, again).has_value());
    DOSARIN_FUZZ_CHECK(toJson(again) == written);
    (void)dumpJson(written);
}

}  // namespace
}  // namespace dosarin

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace dosarin;
    auto json = parseJson(fuzz::textOf(data, size));
    if (!json) return 0;
    readAndRoundTrip<Patient>(*json);
    readAndRoundTrip<Medication>(*json);
    readAndRoundTrip<Reminder>(*json);
    readAndRoundTrip<dto::CreateFullPatientRequest>(*json);
    readAndRoundTrip<ApiPatient>(*json);
    readAndRoundTrip<cloud::CloudPatient>(*json);
    return 0;
}
