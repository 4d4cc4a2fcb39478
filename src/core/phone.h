// Phone numbers in one form: every number typed, saved, imported or searched becomes E.164
// ("+2348031234567") before it is masked, sealed or hashed, so one number has one hash
// whatever way it was written. National forms take the pharmacy's country, the
// configuration's "region" (NG unless set): a leading trunk 0 or a bare national number
// gets the country's code. The rule is one table row per country (calling code, trunk
// prefix, lengths of the national number); a number with another country's code is held to
// that row when there is one, else to E.164's own limits (7 to 15 digits).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace dosarin {

// The region used when the configuration names none, or one this table does not know.
inline constexpr std::string_view kDefaultPhoneRegion = "NG";

// The E.164 form of a typed number, or an error of `kind` whose text starts with `field`
// ("invalid phone number: too few digits"). Blanks, dashes, dots, slashes and brackets are
// dropped; a "+" or "00" in front marks a number with its country code. An empty or blank
// text gives the empty text: whether a number is required is the caller's question.
Result<std::string> normalisePhone(std::string_view typed, std::string_view region,
                                   std::string_view field = "invalid phone number",
                                   ErrorKind kind = ErrorKind::InvalidPhone);
// The same with the configuration's region.
Result<std::string> normalisePhone(std::string_view typed);

// The configured region as this table knows it (kDefaultPhoneRegion for an unknown one).
std::string phoneRegion();

// Whether a search text reads as a whole phone number rather than a name or a part of a
// number: only digits and the separators above, a "+" only in front, and 7 digits or more.
bool looksLikePhoneNumber(std::string_view text);

// The texts under which earlier versions may have stored this E.164 number: the number
// itself first, then, for a country of the table, the country code followed by the trunk
// prefix (+23408031234567, the old form's mistake), the national form with and without the
// trunk prefix, and the digits without "+". Their hashes find rows saved before numbers
// were normalised.
std::vector<std::string> storedPhoneForms(std::string_view e164);

}  // namespace dosarin
