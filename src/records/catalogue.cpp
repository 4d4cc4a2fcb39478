// The product catalogue: a JSON array of product names compiled into the executable
// (resources/catalogue.json, made by scripts/gen_catalogue.py). It is parsed on first use
// and kept; every call returns the same list in stored order.
#include "core/embedded.h"
#include "core/json.h"
#include "records/medication.h"

namespace dosarin {
namespace {

Result<std::vector<std::string>> parseCatalogue() {
    auto text = embeddedResource("catalogue.json");
    if (!text) return fail("failed to parse medications list: catalogue.json is not built in");
    auto json = parseJson(*text);
    if (!json) return failWrap("failed to parse medications list", json.error());
    if (!json->is_array())
        return fail("failed to parse medications list: the catalogue is not a list of names");
    std::vector<std::string> names;
    names.reserve(json->size());
    for (const Json& item : *json) {
        if (!item.is_string())
            return fail("failed to parse medications list: the catalogue is not a list of names");
        names.push_back(item.get<std::string>());
    }
    return names;
}

}  // namespace

Result<std::vector<std::string>> MedicationService::GetMedicationList() {
    // Never destroyed: a call may still be running when the process exits.
    static const auto* catalogue = new Result<std::vector<std::string>>(parseCatalogue());
    return *catalogue;
}

}  // namespace dosarin
