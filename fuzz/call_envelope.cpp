// A call as the page sends it, through the envelope reader both shells use and the bridge's
// argument reading into integers, texts and the records the real operations take.
#include <cstdint>
#include <string>

#include "records/dto.h"
#include "records/patient.h"
#include "reminders/reminder.h"
#include "shell/bridge.h"
#include "shell/shell.h"
#include "support.h"

namespace dosarin {
namespace {

struct Operations {
    int64_t Add(int64_t a, int64_t b) { return a / 2 + b / 2; }
    std::string Echo(const std::string& text) { return text; }
    Result<Patient> SavePatient(const Patient& p) { return p; }
    Result<int64_t> Register(const dto::CreateFullPatientRequest& r) {
        if (r.medication) return static_cast<int64_t>(r.medication->items.size());
        return fail("no prescription");
    }
    Reminder Schedule(const Reminder& r, int64_t id) {
        Reminder copy = r;
        copy.id = id;
        return copy;
    }
    void Nothing() {}
};

const Bridge& bridge() {
    static Operations ops;
    static const Bridge* made = [] {
        auto* b = new Bridge();
        b->bind("Fuzz.Add", &Operations::Add, ops);
        b->bind("Fuzz.Echo", &Operations::Echo, ops);
        b->bind("Fuzz.SavePatient", &Operations::SavePatient, ops);
        b->bind("Fuzz.Register", &Operations::Register, ops);
        b->bind("Fuzz.Schedule", &Operations::Schedule, ops);
        b->bind("Fuzz.Nothing", &Operations::Nothing, ops);
        return b;
    }();
    return *made;
}

}  // namespace
}  // namespace dosarin

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace dosarin;
    CallEnvelope call = readCallEnvelope(fuzz::textOf(data, size));
    if (call.fault != CallEnvelope::Fault::None) {
        DOSARIN_FUZZ_CHECK(!call.problem.empty());
        return 0;
    }
    // The named operation, then every operation with the same arguments, so the argument
    // reader sees each input whatever name it carries.
    auto answer = [](const CallOutcome& outcome) {
        DOSARIN_FUZZ_CHECK(outcome.ok || !outcome.error.empty());
        // An answer is written as text straight from the result: it must read back.
        if (outcome.result) DOSARIN_FUZZ_CHECK(parseJson(*outcome.result).has_value());
    };
    answer(bridge().call(call.name, call.args));
    for (const auto& name : bridge().names()) answer(bridge().call(name, call.args));
    return 0;
}
