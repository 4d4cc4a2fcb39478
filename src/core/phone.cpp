// Phone numbers in E.164 form, by one table row per country.
#include "core/phone.h"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "core/config.h"
#include "core/text.h"

namespace dosarin {
namespace {

struct Country {
    std::string_view region;        // ISO 3166 code, as the configuration names it
    std::string_view callingCode;   // without "+"
    std::string_view trunk;         // the national prefix dropped after the country code
    std::array<size_t, 2> lengths;  // lengths of the national significant number (0: none)

    bool fits(size_t length) const {
        return std::ranges::find(lengths, length) != lengths.end() && length > 0;
    }
    size_t shortest() const {
        return lengths[1] == 0 ? lengths[0] : std::min(lengths[0], lengths[1]);
    }
};

// Nigeria: fixed lines have 8 digits after +234, mobiles 10 (803 123 4567).
constexpr Country kCountries[] = {
    {"NG", "234", "0", {8, 10}}, {"GH", "233", "0", {9, 0}}, {"KE", "254", "0", {9, 0}},
    {"ZA", "27", "0", {9, 0}},   {"GB", "44", "0", {10, 9}}, {"US", "1", "1", {10, 0}},
    {"CA", "1", "1", {10, 0}},
};

// E.164: a country code and a subscriber number of 15 digits at most together.
constexpr size_t kE164Longest = 15;
constexpr size_t kE164Shortest = 7;

const Country& countryOf(std::string_view region) {
    for (const Country& c : kCountries)
        if (equalsIgnoreCaseAscii(c.region, region)) return c;
    return kCountries[0];
}

// The table row whose calling code starts these digits (the longest such code).
const Country* countryCalled(std::string_view digits) {
    const Country* found = nullptr;
    for (const Country& c : kCountries)
        if (digits.starts_with(c.callingCode) &&
            (!found || c.callingCode.size() > found->callingCode.size()))
            found = &c;
    return found;
}

bool isSeparator(char c) {
    return c == ' ' || c == '\t' || c == '-' || c == '.' || c == '/' || c == '(' || c == ')';
}

// The digits of a number and whether it was written with "+"; false when any other
// character is in it.
bool readDigits(std::string_view text, std::string& digits, bool& plus) {
    plus = false;
    bool started = false;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            digits += c;
            started = true;
        } else if (c == '+' && !started && !plus) {
            plus = true;
            started = true;
        } else if (!isSeparator(c)) {
            return false;
        }
    }
    return true;
}

// "+" and the parts, appended (g++ 12 at -O3 warns wrongly of overlap on "+" + string).
std::string plusJoined(std::initializer_list<std::string_view> parts) {
    std::string out = "+";
    for (std::string_view part : parts) out.append(part);
    return out;
}

std::unexpected<Error> tooFew(std::string_view field) {
    return fail(std::string(field) + ": too few digits");
}
std::unexpected<Error> tooMany(std::string_view field) {
    return fail(std::string(field) + ": too many digits");
}

// digits begin with the country's code; the rest is the national number, perhaps with the
// trunk prefix the country's own form puts in front of it.
Result<std::string> withCode(const Country& c, std::string_view digits, std::string_view field) {
    // No national number starts with the trunk prefix: after the code it is a slip
    // (+23408031234567).
    std::string_view national = digits.substr(c.callingCode.size());
    if (!c.trunk.empty() && national.starts_with(c.trunk)) national.remove_prefix(c.trunk.size());
    if (c.fits(national.size())) return plusJoined({c.callingCode, national});
    return national.size() < c.shortest() ? tooFew(field) : tooMany(field);
}

Result<std::string> readPhone(std::string_view typed, std::string_view region,
                              std::string_view field) {
    std::string digits;
    bool plus = false;
    if (!readDigits(typed, digits, plus))
        return fail(std::string(field) +
                    ": use digits only (blanks, dashes and brackets are fine, + only in front)");
    if (digits.empty()) {
        if (plus) return tooFew(field);
        return std::string();
    }
    if (!plus && digits.starts_with("00")) {
        digits.erase(0, 2);
        plus = true;
    }
    if (plus) {
        if (const Country* c = countryCalled(digits)) return withCode(*c, digits, field);
        if (digits.size() < kE164Shortest) return tooFew(field);
        if (digits.size() > kE164Longest) return tooMany(field);
        return plusJoined({digits});
    }
    const Country& home = countryOf(region);
    // The country code without "+" (2348031234567): only where no national number is that long.
    if (digits.starts_with(home.callingCode) &&
        home.fits(digits.size() - home.callingCode.size()) && !home.fits(digits.size()))
        return plusJoined({digits});
    std::string_view national = digits;
    if (!home.trunk.empty() && national.starts_with(home.trunk))
        national.remove_prefix(home.trunk.size());
    if (home.fits(national.size())) return plusJoined({home.callingCode, national});
    return national.size() < home.shortest() ? tooFew(field) : tooMany(field);
}

}  // namespace

Result<std::string> normalisePhone(std::string_view typed, std::string_view region,
                                   std::string_view field, ErrorKind kind) {
    auto number = readPhone(typed, region, field);
    if (!number) number.error().kind = kind;
    return number;
}

Result<std::string> normalisePhone(std::string_view typed) {
    return normalisePhone(typed, phoneRegion());
}

std::string phoneRegion() {
    return std::string(countryOf(GetConfig().Region).region);
}

bool looksLikePhoneNumber(std::string_view text) {
    std::string digits;
    bool plus = false;
    return readDigits(text, digits, plus) && digits.size() >= kE164Shortest;
}

std::vector<std::string> storedPhoneForms(std::string_view e164) {
    std::vector<std::string> forms{std::string(e164)};
    if (!e164.starts_with('+')) return forms;
    const std::string_view digits = e164.substr(1);
    const Country* c = countryCalled(digits);
    if (c && !c->trunk.empty()) {
        const std::string_view national = digits.substr(c->callingCode.size());
        forms.push_back(plusJoined({c->callingCode, c->trunk, national}));
        forms.push_back(std::string(c->trunk).append(national));
        forms.emplace_back(national);
    }
    forms.emplace_back(digits);
    return forms;
}

}  // namespace dosarin
