/*
 * Pins down how typed phone numbers become one E.164 text and how a stored number is found again
 * from a search text. The first test runs a table through the normaliser. The second covers the
 * check that a text reads as a number, and the list of forms a number may be stored in. Neither
 * needs a database or a clock.
 */
#include "core/phone.h"

#include <gtest/gtest.h>

namespace dosarin {
namespace {

TEST(Phone, EveryUsualFormOfANumberGivesOneE164Text) {
    // A national number loses its trunk 0 and gains its region's code: "01 234 5678" in NG becomes
    // 12345678, then +23412345678.
    struct Case {
        const char* typed;
        const char* region;
        const char* expected;  // the E.164 text, or the error
    } cases[] = {
        // One Nigerian mobile number, as it is written at the counter.
        {"08031234567", "NG", "+2348031234567"},
        {"8031234567", "NG", "+2348031234567"},
        {"+2348031234567", "NG", "+2348031234567"},
        {"2348031234567", "NG", "+2348031234567"},
        {"002348031234567", "NG", "+2348031234567"},
        {"+234 803 123 4567", "NG", "+2348031234567"},
        {" 0803-123-4567 ", "NG", "+2348031234567"},
        {"(0803) 123 4567", "NG", "+2348031234567"},
        {"+23408031234567", "NG", "+2348031234567"},  // the trunk 0 kept after the code
        {"0803.123.4567", "ng", "+2348031234567"},
        {"01 234 5678", "NG", "+23412345678"},    // a Lagos fixed line: 8 digits
        {"08031234567", "XX", "+2348031234567"},  // an unknown region is the default's
        // Another country's numbers, with their code or in their own region.
        {"+44 7700 900101", "NG", "+447700900101"},
        {"07700 900101", "GB", "+447700900101"},
        {"024 412 3456", "GH", "+233244123456"},
        {"+1 (555) 000-1111", "NG", "+15550001111"},
        {"+61 2 9876 5432", "NG", "+61298765432"},  // no row: E.164's limits alone
        {"", "NG", ""},
        {"   ", "NG", ""},
        // Refused, naming the field.
        {"+234abc", "NG",
         "invalid phone number: use digits only (blanks, dashes and brackets are fine, + only "
         "in front)"},
        {"0803+1234567", "NG",
         "invalid phone number: use digits only (blanks, dashes and brackets are fine, + only "
         "in front)"},
        {"+2341", "NG", "invalid phone number: too few digits"},
        {"+", "NG", "invalid phone number: too few digits"},
        {"0803123", "NG", "invalid phone number: too few digits"},
        {"080312345678", "NG", "invalid phone number: too many digits"},
        {"+23480312345678", "NG", "invalid phone number: too many digits"},
        {"+612345", "NG", "invalid phone number: too few digits"},
        {"+6123456789012345", "NG", "invalid phone number: too many digits"},
    };
    for (const Case& c : cases) {
        auto r = normalisePhone(c.typed, c.region);
        // One column serves both outcomes, so an unexpected refusal prints its message beside the
        // number that was wanted.
        EXPECT_EQ(r ? *r : r.error().message, c.expected) << c.typed << " in " << c.region;
    }
    // The third argument replaces the words before the colon, so the message can name the
    // caregiver's field; the reason after the colon stays the same.
    auto caregiver = normalisePhone("123", "NG", "invalid caregiver phone number");
    ASSERT_FALSE(caregiver);
    EXPECT_EQ(caregiver.error().message, "invalid caregiver phone number: too few digits");
}

TEST(Phone, SearchTextsThatReadAsNumbersAndTheFormsANumberWasStoredIn) {
    for (const char* text : {"08031234567", "+234 803 123 4567", "0803-1234", "(0803)1234"})
        EXPECT_TRUE(looksLikePhoneNumber(text)) << text;
    // Eight digits are enough above (0803-1234) and six are not (080312); letters refuse the text
    // even beside a full number.
    for (const char* text : {"4567", "080312", "Ada 08031234567", "+", "", "0803 1234 x"})
        EXPECT_FALSE(looksLikePhoneNumber(text)) << text;
    // The order is part of the result. The +234 code can be split off, which gives the national
    // forms with and without the trunk 0.
    EXPECT_EQ(storedPhoneForms("+2348031234567"),
              (std::vector<std::string>{"+2348031234567", "+23408031234567", "08031234567",
                                        "8031234567", "2348031234567"}));
    // No region row covers +61, so there is no national form to derive and just the plus sign
    // varies.
    EXPECT_EQ(storedPhoneForms("+61298765432"),
              (std::vector<std::string>{"+61298765432", "61298765432"}));
}

}  // namespace
}  // namespace dosarin
