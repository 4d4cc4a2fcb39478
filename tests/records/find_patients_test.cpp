// The patient list's finder: names in either order, caregivers, whole phone numbers in any
// form, the two sorts and the pages at their edges.
#include <gtest/gtest.h>

#include "core/field_protection.h"
#include "core/name_keys.h"
#include "records/fixture.h"
#include "records/patient.h"

namespace dosarin {
namespace {

using V = std::vector<std::string>;

class FindPatientsTest : public testing::RecordsTest {
  protected:
    PatientService service{clock};

    void registerPatient(const std::string& name, const std::string& phone,
                         const std::string& caregiver = "") {
        dto::CreateFullPatientRequest req;
        req.name = name;
        req.phone_number = phone;
        if (!caregiver.empty()) req.caregiver = dto::CaregiverInput{caregiver, "", "", "Mother"};
        auto r = service.CreateFullPatient(req);
        ASSERT_TRUE(r) << r.error().message;
        now += std::chrono::minutes(1);
    }

    PatientPage find(const std::string& text, const std::string& sort = "name",
                     int64_t pageSize = 10, int64_t page = 1) {
        auto r = service.FindPatients({text, sort, pageSize, page});
        EXPECT_TRUE(r) << r.error().message;
        return r ? std::move(*r) : PatientPage{};
    }

    V names(const std::string& text, const std::string& sort = "name") {
        V out;
        for (const PatientView& p : find(text, sort).rows)
            out.push_back(std::string(p.first_name) + " " + std::string(p.last_name));
        return out;
    }
};

TEST_F(FindPatientsTest, FindsByNamesInEitherOrderCaregiversAndWholeNumbers) {
    registerPatient("Babatunde Okoro", "08031234567");
    registerPatient("Ọlá Adébáyọ̀", "+234 805 555 0101", "Ngozi Eze");
    registerPatient("Chidi Okoroafor", "0706 111 2222");
    registerPatient("Ada 100%_sure", "08120000003");
    const struct {
        const char* text;
        V expected;
    } cases[] = {
        {"babatunde okoro", {"Babatunde Okoro"}},
        {"  OKORO   babatunde ", {"Babatunde Okoro"}},
        {"okoro", {"Babatunde Okoro", "Chidi Okoroafor"}},
        {"tund", {"Babatunde Okoro"}},
        {"ola adebayo", {"Ọlá Adébáyọ̀"}},  // accents do not count
        {"Adébáyọ̀", {"Ọlá Adébáyọ̀"}},
        {"ngozi", {"Ọlá Adébáyọ̀"}},  // the caregiver's name
        {"eze ngozi", {"Ọlá Adébáyọ̀"}},
        {"ngozi okoro", {}},  // every word in one person's name
        {"a_a", {}},          // "%" and "_" are plain characters
        {"0%_", {"Ada 100%_sure"}},
        {"08031234567", {"Babatunde Okoro"}},  // a whole number, three ways
        {"+234 803 123 4567", {"Babatunde Okoro"}},
        {"8031234567", {"Babatunde Okoro"}},
        {"(0805) 555-0101", {"Ọlá Adébáyọ̀"}},
        {"08031234568", {}},
        {"0803123456789", {}},          // no number at all
        {"4567", {"Babatunde Okoro"}},  // the last four digits, as before
        {"", {"Ada 100%_sure", "Ọlá Adébáyọ̀", "Babatunde Okoro", "Chidi Okoroafor"}},
    };
    EXPECT_FALSE(nameKeysMissing(db()).value_or(true));  // registration writes them
    for (const auto& c : cases) EXPECT_EQ(names(c.text), c.expected) << c.text;
    EXPECT_EQ(names("", "updated"),
              (V{"Ada 100%_sure", "Chidi Okoroafor", "Ọlá Adébáyọ̀", "Babatunde Okoro"}));

    // A row an earlier version stored in the wrong form is found by that form's hash, and
    // a changed name is found by its new words at once.
    ASSERT_TRUE(
        db().exec("INSERT INTO patients (first_name, last_name, phone, phone_hash) VALUES "
                  "('Old', 'Form', '+234***7777', ?)",
                  HashField("+23408031117777")));
    EXPECT_EQ(names("0803 111 7777"), (V{"Old Form"}));
    ASSERT_TRUE(db().exec("UPDATE patients SET last_name = 'Okafor' WHERE first_name = 'Old'"));
    EXPECT_EQ(names("okafor"), (V{"Old Okafor"}));
    EXPECT_EQ(names("form"), V{});
}

TEST_F(FindPatientsTest, PagesAtTheirEdges) {
    // 23 patients, named so the name order is known: Patient 01 ... Patient 23.
    for (int i = 1; i <= 23; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "P%02d Sample", 24 - i);
        char phone[16];
        std::snprintf(phone, sizeof phone, "080300000%02d", i);
        registerPatient(name, phone);
    }
    auto firstNames = [](const PatientPage& page) {
        V out;
        for (const PatientView& p : page.rows) out.emplace_back(p.first_name);
        return out;
    };
    PatientPage first = find("", "name", 10, 1);
    EXPECT_EQ(first.total, 23);
    EXPECT_EQ(first.page, 1);
    EXPECT_EQ(firstNames(first).front(), "P01");
    PatientPage last = find("sample", "name", 10, 3);
    EXPECT_EQ((std::tuple{last.total, last.page}), (std::tuple{23, 3}));
    EXPECT_EQ(firstNames(last), (V{"P21", "P22", "P23"}));
    PatientPage past = find("", "name", 10, 99);  // the last page is served
    EXPECT_EQ(past.page, 3);
    EXPECT_EQ(firstNames(past), (V{"P21", "P22", "P23"}));
    PatientPage updated = find("", "updated", 25, 1);
    EXPECT_EQ(updated.rows.size(), 23u);
    EXPECT_EQ(firstNames(updated).front(), "P01");  // registered last
    PatientPage none = find("nobody", "name", 50, 2);
    EXPECT_EQ((std::tuple{none.total, none.page, none.rows.size()}), (std::tuple{0, 1, 0u}));

    for (const auto& [query, error] :
         {std::pair{PatientQuery{"", "age", 10, 1}, R"(unknown sort: use "name" or "updated")"},
          std::pair{PatientQuery{"", "name", 100, 1}, "unknown page size: use 10, 25 or 50"}}) {
        auto r = service.FindPatients(query);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, error);
    }
}

// Words of three letters or more go through the text index, kept by triggers; whatever the
// writes since, it finds exactly what reading every row finds, in both sorts and on a page
// past the first.
TEST_F(FindPatientsTest, TheTextIndexFindsWhatReadingEveryRowFinds) {
    registerPatient("Babatunde Okoro", "08031234567", "Grace Okon");
    registerPatient("Ọlá Adébáyọ̀", "+234 805 555 0101", "Ngozi Eze");
    registerPatient("Chidi Okoroafor", "0706 111 2222");
    registerPatient("Ada 100%_sure", "08120000003");
    registerPatient("Say \"Quoted\" O'Brien", "08120000004");
    for (int i = 0; i < 12; ++i)
        registerPatient("Okoro Twin" + std::to_string(i), "0813000" + std::to_string(1000 + i));
    const V texts = {"oko",     "okoro ba", "tunde", "ade ola",    "Adébáyọ̀",   "ỌLÁ",
                     "ngozi",   "ngo eze",  "4567",  "+234***",    "0%_",       "\"quo",
                     "o'b",     "xyz",      "ok",    "a b",        "twi okoro", "grace",
                     "renamed", "9999",     "twin1", "and or not", "*^(x)",     "\"\"\""};
    const auto all = [&] {
        V out;
        for (const std::string sort : {"name", "updated"})
            for (const std::string& text : texts)
                for (int64_t page : {1, 2}) {
                    const PatientPage found = find(text, sort, 10, page);
                    std::string line = text + "|" + sort + "|" + std::to_string(found.total) + "|" +
                                       std::to_string(found.page);
                    for (const PatientView& p : found.rows) line += "|" + std::to_string(p.id);
                    out.push_back(line);
                }
        return out;
    };

    // Writes after the index was built, by the services and behind their backs.
    ASSERT_TRUE(db().exec("UPDATE patients SET first_name = 'Renamed' WHERE first_name = 'Chidi'"));
    ASSERT_TRUE(db().exec(
        "UPDATE patients SET caregiver_name = 'Grace Ade' WHERE first_name = 'Babatunde'"));
    ASSERT_TRUE(db().exec("UPDATE patients SET phone = '+234***9999' WHERE first_name = 'Ada'"));
    int64_t twin = 0, other = 0;
    ASSERT_TRUE(db().queryOne("SELECT id FROM patients WHERE first_name = 'Okoro' ORDER BY id",
                              [&](const Row& row) { twin = row.int64(0); }));
    ASSERT_TRUE(db().queryOne("SELECT MAX(id) FROM patients",
                              [&](const Row& row) { other = row.int64(0); }));
    auto token = service.DeletePatient(twin);
    ASSERT_TRUE(token) << token.error().message;
    ASSERT_TRUE(service.UndoDelete(*token));
    ASSERT_TRUE(service.DeletePatient(other));
    registerPatient("Late Okoro", "08139999999");

    EXPECT_EQ(names("renamed"), (V{"Renamed Okoroafor"}));
    EXPECT_EQ(names("grace"), (V{"Babatunde Okoro"}));
    EXPECT_EQ(names("9999"), (V{"Ada 100%_sure", "Late Okoro"}));
    EXPECT_EQ(find("twin").total, 11);
    const V indexed = all();
    for (const char* sql :
         {"DROP TRIGGER patients_search_added", "DROP TRIGGER patients_search_changed",
          "DROP TRIGGER patients_search_removed", "DROP TABLE patients_search_terms",
          "DROP TABLE patients_search"})
        ASSERT_TRUE(db().exec(sql)) << sql;
    EXPECT_EQ(all(), indexed);
}

TEST(SearchFold, LowerCaseWithoutAccentsAndWithOneBlankBetweenWords) {
    EXPECT_EQ(searchFold("  Ọlá   ADÉBÁYỌ̀\t"), "ola adebayo");
    EXPECT_EQ(searchFold("Şükrü Ñandú Øystein"), "sukru nandu oystein");
    EXPECT_EQ(searchFold("Иван"), "Иван");  // other scripts are kept as they are
}

}  // namespace
}  // namespace dosarin
