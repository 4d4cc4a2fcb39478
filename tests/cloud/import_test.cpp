/*
 * Runs the patient import straight from hand-built cloud answers, with no server, and checks what
 * it leaves in the database. Each test starts with a TempHome, because the store opens beneath it,
 * then seeds local rows where it needs them, imports, and reads the tables back with SQL. Between
 * them the tests cover matching by phone, merging of medications and reminders, sync stamps, the
 * list's name keys, large answers and a process killed partway. The kill test also needs the
 * shared connection closed before it forks.
 */
#include <gtest/gtest.h>
#ifndef _WIN32  // the kill test forks
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <array>
#include <chrono>
#include <thread>

#include "cloud/auth.h"
#include "cloud_fixture.h"
#include "core/database.h"
#include "core/field_protection.h"
#include "core/name_keys.h"
#include "records/patient.h"

namespace dosarin {
namespace {

using testing::LogCapture;
using testing::TempHome;

// The fixed last name, times and created_at leave the first name, phone, medications and reminder
// titles as the only differences between entries.
ApiPatient cloudPatient(std::string first, std::string phone,
                        std::vector<std::pair<std::string, std::string>> meds,
                        std::vector<std::string> reminders) {
    ApiPatient p;
    p.first_name = std::move(first);
    p.last_name = "Cloud";
    p.phone = std::move(phone);
    p.created_at = "2025-01-02T03:04:05Z";
    for (auto& [name, dosage] : meds) {
        ApiMedication m;
        m.name = name;
        m.dosage = dosage;
        m.frequency = "daily";
        m.created_at = "2025-01-02T03:04:05Z";
        p.medications.push_back(m);
    }
    for (auto& title : reminders) {
        ApiReminder r;
        r.title = title;
        r.reminder_time = "09:00";
        r.repeat_pattern = "daily";
        // The title doubles as a switch: a reminder called "inactive" arrives switched off, any
        // other arrives active.
        r.is_active = title != "inactive";
        // An id that matches no local medication; the merge test expects the imported reminders to
        // hold medication_id 0 instead.
        r.medication_id = "cloud-med-1";
        p.reminders.push_back(r);
    }
    return p;
}

// Starts at -1 so that a query which never reaches the callback cannot pass for a count of zero.
int64_t count(const std::string& sql) {
    int64_t n = -1;
    EXPECT_TRUE(testing::openDb().queryOne(sql, [&](const Row& r) { n = r.int64(0); }));
    return n;
}

// A patient saved before numbers were normalised (the form once stored "+234" before the
// trunk 0) is the cloud's patient of that number: matched, and kept from then on in E.164.
TEST(Import, MatchesARowStoredInAnEarlierFormAndKeepsItInE164) {
    TempHome home;
    AuthService auth;
    auto& db = testing::openDb();
    // Both the sealed number and its hash are of the form with the trunk 0, so the hash of
    // +2348031117777 does not equal this row's. The cloud's "0803 111 7777" becomes that E.164
    // number once the 0 gives way to +234.
    ASSERT_TRUE(db.exec(
        "INSERT INTO patients (first_name, last_name, phone, phone_encrypted, phone_hash) VALUES "
        "('Old', 'Form', '+234***7777', ?, ?)",
        EncryptField("+23408031117777").value(), HashField("+23408031117777")));
    ASSERT_TRUE(
        auth.importPatientsFromAPI({cloudPatient("Ngozi", "0803 111 7777", {}, {})}, "PH-7"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM patients"), 1);
    std::string sealed, hash, masked;
    ASSERT_TRUE(
        db.queryOne("SELECT phone_encrypted, phone_hash, phone FROM patients", [&](const Row& r) {
            sealed = r.text(0);
            hash = r.text(1);
            masked = r.text(2);
        }));
    // The "?" turns a failed decryption into a plain mismatch. The sealed number and the hash must
    // change together, or the row would be found under one number and show another.
    EXPECT_EQ(DecryptField(sealed).value_or("?"), "+2348031117777");
    EXPECT_EQ(hash, HashField("+2348031117777"));
    EXPECT_EQ(masked, "+234***7777");
}

TEST(Import, MergesByPhoneNameDosageAndTitleAndMarksWhatItWrites) {
    TempHome home;
    LogCapture log;
    using namespace std::chrono;
    // A fixed clock makes the stamp predictable: everything this import writes gets
    // 2025-03-01T20:30:00Z.
    const TimePoint moment = sys_days{year{2025} / 3 / 1} + hours{20} + minutes{30};
    AuthService auth(seconds(15), [&] { return moment; });
    auto& db = testing::openDb();
    // A local patient with the same phone, a local medication and an automatic reminder.
    ASSERT_TRUE(db.exec(
        "INSERT INTO patients (first_name, last_name, phone, phone_encrypted, phone_hash, gender, "
        "created_at) VALUES ('Old', 'Name', '****1111', ?, ?, 'Female', '2020-01-01 00:00:00')",
        EncryptField("+15550001111").value(), HashField("+15550001111")));
    // Patient 1 is the row just inserted, the first in an empty table. The medication and the
    // reminder below have no synced_at, which later tells them from imported ones.
    ASSERT_TRUE(
        db.exec("INSERT INTO medications (patient_id, name, dosage) VALUES (1, 'AMOX', '1 cap')"));
    ASSERT_TRUE(
        db.exec("INSERT INTO reminders (medication_id, patient_id, title, reminder_time) "
                "VALUES (1, 1, 'Follow-up', '10:00')"));
    // Has no phone_hash, so no entry may match it, not even the one without a phone, which ends up
    // with the same '****' mask.
    ASSERT_TRUE(db.exec("INSERT INTO patients (first_name, phone) VALUES ('Local only', '****')"));

    std::vector<ApiPatient> answer{
        cloudPatient("Ada", "+15550001111", {{"AMOX", "1 cap"}, {"AMOX", "2 caps"}},
                     {"Follow-up", "Refill"}),
        cloudPatient("Bob", "+15550002222", {{"IBU", "200mg"}}, {"inactive"}),
        // Same phone as Bob: one patient with the second names and both lists, less duplicates.
        cloudPatient("Robert", "+15550002222", {{"IBU", "200mg"}, {"PARA", "1g"}},
                     {"inactive", "Call"}),
        // The same number written another way: the same patient, named as this entry says.
        cloudPatient("Ada2", "+1 555 000 1111", {}, {}),
        cloudPatient("Nophone", "", {}, {}),
    };
    ASSERT_TRUE(auth.importPatientsFromAPI(answer, "PH-7"));

    // Five entries make three patients: Ada with Ada2, Bob with Robert, and Nophone. The
    // local-only row is the fourth.
    EXPECT_EQ(count("SELECT COUNT(*) FROM patients"), 4);
    std::string first, gender, created, pharmacy, masked;
    ASSERT_TRUE(
        db.queryOne("SELECT first_name, gender, created_at || '', pharmacy_id, phone FROM patients "
                    "WHERE id = 1",
                    [&](const Row& r) {
                        first = r.text(0);
                        gender = r.text(1);
                        created = r.text(2);
                        pharmacy = r.text(3);
                        masked = r.text(4);
                    }));
    EXPECT_EQ(first, "Ada2");
    // The entry carries no gender and a created_at in 2025; neither replaces what the local row
    // already had.
    EXPECT_EQ(gender, "Female");
    EXPECT_EQ(created, "2020-01-01 00:00:00");
    EXPECT_EQ(pharmacy, "PH-7");
    EXPECT_EQ(masked, maskPhone("+15550001111"));
    // The cloud's AMOX "1 cap" is the local one, while "2 caps" is a new row, since the dosage is
    // part of the match.
    EXPECT_EQ(count("SELECT COUNT(*) FROM medications WHERE patient_id = 1"), 2);
    // Follow-up matches by title although the local one is at 10:00 and the cloud's at 09:00; only
    // Refill is added.
    EXPECT_EQ(count("SELECT COUNT(*) FROM reminders WHERE patient_id = 1"), 2);

    EXPECT_EQ(count("SELECT COUNT(*) FROM patients WHERE first_name = 'Robert' AND phone_hash = '" +
                    HashField("+15550002222") + "'"),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM medications m JOIN patients p ON p.id = m.patient_id "
                    "WHERE p.first_name = 'Robert'"),
              2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM reminders r JOIN patients p ON p.id = r.patient_id WHERE "
                    "p.first_name = 'Robert' AND r.medication_id = 0"),
              2);
    EXPECT_EQ(count("SELECT COUNT(*) FROM reminders WHERE title = 'inactive' AND is_active = 0"),
              1);
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM patients WHERE first_name = 'Nophone' AND phone = '****'"), 1);

    // Everything written carries the import's stamp; the untouched local rows do not.
    EXPECT_EQ(count("SELECT COUNT(*) FROM patients WHERE synced_at IS NULL"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM patients WHERE synced_at = '2025-03-01T20:30:00Z'"), 3);
    // The one unstamped medication is the local AMOX "1 cap": being matched by a cloud entry does
    // not stamp it. The same holds for Follow-up below.
    EXPECT_EQ(count("SELECT COUNT(*) FROM medications WHERE synced_at IS NULL"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM reminders WHERE synced_at IS NULL"), 1);
    EXPECT_TRUE(log.has("[Auth.Import] importing patient Robert Cloud"));
    // Counts the entries of the answer, not the three patients they became.
    EXPECT_TRUE(log.has("[Auth.Import] finished importing 5 patients"));
    EXPECT_TRUE(log.nowhere("5550002222"));

    // The same answer again adds nothing.
    ASSERT_TRUE(auth.importPatientsFromAPI(answer, "PH-7"));
    // Holds only if the entry without a phone also finds the row it made the first time.
    EXPECT_EQ(count("SELECT COUNT(*) FROM patients"), 4);
    EXPECT_EQ(count("SELECT COUNT(*) FROM medications"), 4);
    EXPECT_EQ(count("SELECT COUNT(*) FROM reminders"), 4);
}

// The import writes the patient list's name keys with the patients, and fills those still
// missing when it ends (rows from an older version, a patient it renames), so the list's
// first look after a sign-in has nothing to fill; and the list finds what it finds with keys
// it filled itself.
TEST(Import, LeavesNoPatientWithoutTheListsNameKeys) {
    TempHome home;
    auto& db = testing::openDb();
    for (const char* name : {"Chidi", "Emeka", "Ifeoma"})  // no keys, as an older version wrote
        ASSERT_TRUE(db.exec(
            "INSERT INTO patients (first_name, last_name, phone, caregiver_name) VALUES (?, "
            "'Okafor', '', 'Grace Ọ̀ṣun')",
            name));
    ASSERT_TRUE(db.exec(
        "INSERT INTO patients (first_name, last_name, phone, phone_encrypted, phone_hash) VALUES "
        "('Old', 'Name', '+234***0000', ?, ?)",
        EncryptField("+2348031110000").value(), HashField("+2348031110000")));
    ASSERT_TRUE(fillNameKeys(db, 10));  // only the local patient has keys
    // Clears sort_key alone, so the three Okafor rows keep their caregiver_key and are only half
    // filled when the import begins.
    ASSERT_TRUE(db.exec("UPDATE patients SET sort_key = NULL WHERE first_name != 'Old'"));

    std::vector<ApiPatient> answer = {cloudPatient("Ọlá", "+2348031110000", {}, {}),
                                      cloudPatient("Babatunde", "+2348031110001", {}, {}),
                                      cloudPatient("Ada", "+2348031110002", {}, {}),
                                      cloudPatient("Okoro", "", {}, {})};
    answer[0].last_name = "Adébáyọ̀";  // renames the local patient of that number
    answer[1].last_name = "Okoro";
    answer[3].last_name = "";
    using namespace std::chrono;
    // Batches of two, so the four entries take two batches and the keys must be right across both.
    ASSERT_TRUE(AuthService(seconds(15), systemClock(), 2).importPatientsFromAPI(answer, "PH"));
    EXPECT_EQ(
        count("SELECT COUNT(*) FROM patients WHERE sort_key IS NULL OR caregiver_key IS NULL"), 0);

    PatientService patients;
    // Gives one line per sort and search text, 16 in all, with the ids in the order returned, so
    // comparing two runs compares order as well as matches.
    const auto found = [&] {
        std::vector<std::string> out;
        for (const std::string sort : {"name", "updated"})
            for (const char* text : {"", "okoro", "ola adebayo", "okafor chidi", "osun grace",
                                     "cloud", "0803 111 0001", "0000"}) {
                auto page = patients.FindPatients({text, sort, 10, 1});
                EXPECT_TRUE(page) << page.error().message;
                std::string line = sort + "|" + text + "|";
                for (const PatientView& p : page->rows) line += std::to_string(p.id) + " ";
                out.push_back(line);
            }
        return out;
    };
    const std::vector<std::string> afterImport = found();
    EXPECT_EQ(afterImport[1], "name|okoro|5 7 ");  // Babatunde Okoro, then Okoro
    // Row 4 was "Old Name" with keys already filled, so finding it by the new name shows that a
    // rename does not leave the old key behind. The search has no accents, the stored name does.
    EXPECT_EQ(afterImport[2], "name|ola adebayo|4 ");
    EXPECT_EQ(afterImport[4], "name|osun grace|1 2 3 ");  // the caregiver's name
    // With all keys gone the list has to fill them itself; equal results show that both ways of
    // filling agree.
    ASSERT_TRUE(db.exec("UPDATE patients SET sort_key = NULL, caregiver_key = NULL"));
    EXPECT_EQ(found(), afterImport);
}

TEST(Import, ThousandsOfPatientsWithMissingMembersAndDuplicatePhones) {
    TempHome home;
    LogCapture log;
    std::vector<ApiPatient> answer;
    for (int i = 0; i < 3000; ++i) {
        // The remainder makes entries 2500 to 2999 repeat the phones of entries 0 to 499.
        ApiPatient p = cloudPatient("P" + std::to_string(i), "+1555" + std::to_string(i % 2500),
                                    {{"M", "1"}}, {"R"});
        if (i % 7 == 0) p = ApiPatient{};  // nothing but defaults
        answer.push_back(std::move(p));
    }
    ASSERT_TRUE(AuthService().importPatientsFromAPI(answer, "PH"));
    // 2500 distinct phones, one of them empty among the bare entries.
    EXPECT_EQ(count("SELECT COUNT(*) FROM patients"),
              count("SELECT COUNT(DISTINCT phone_hash) FROM patients"));
    // Bare entries use up 286 of the 2500 numbers that appear nowhere else, which leaves 2214.
    EXPECT_GT(count("SELECT COUNT(*) FROM patients"), 2000);
    EXPECT_TRUE(log.has("[Auth.Import] finished importing 3000 patients"));
}

#ifndef _WIN32  // a child process killed halfway; Windows has no fork
TEST(Import, AKillDuringTheImportLeavesWholeBatchesOnly) {
    TempHome home;
    std::vector<ApiPatient> answer;
    for (int i = 0; i < 12000; ++i)
        answer.push_back(cloudPatient("P" + std::to_string(i), "+1556" + std::to_string(i),
                                      {{"M", "1"}, {"N", "2"}}, {"R"}));
    // Key and tables first; the child opens its own connection.
    testing::openDb();
    // An SQLite connection must not be carried across a fork, so the shared one is closed first.
    resetDBForTesting();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setLogSinkForTesting([](std::string_view) {});
        (void)AuthService().importPatientsFromAPI(answer, "PH");
        // Ends the child at once, so the copied test runner does not carry on with the remaining
        // tests.
        _exit(0);
    }
    // A second connection sees only committed rows, so a batch still being written does not count.
    auto watcher = openDatabaseAt(home.dataDir() + "/dosarin.db");
    ASSERT_TRUE(watcher);
    // One statement reads all three tables from the same snapshot. A query that fails leaves
    // zeros, and the loop below simply asks again.
    auto counts = [&] {
        std::array<int64_t, 3> n{};
        (void)(*watcher)->queryOne(
            "SELECT (SELECT COUNT(*) FROM patients), (SELECT COUNT(*) FROM medications), (SELECT "
            "COUNT(*) FROM reminders)",
            [&](const Row& r) {
                n = {r.int64(0), r.int64(1), r.int64(2)};
            });
        return n;
    };
    // Killed as soon as the first batch is saved.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    // The time limit lets a child that never saves anything fail the check below instead of
    // hanging the run.
    while (counts()[0] == 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    kill(child, SIGKILL);
    // Waits until the child is really gone, so no commit can land between the kill and the final
    // count.
    waitpid(child, nullptr, 0);

    const auto [patients, medications, reminders] = counts();
    EXPECT_GT(patients, 0);
    // Batches of 5000, 5000 and 2000 allow totals of 5000, 10000 or, if the import beat the kill,
    // 12000. Zero would pass too, hence the check before it.
    EXPECT_TRUE(patients % 5000 == 0 || patients == 12000) << patients;  // 5000 a batch
    // Each entry has two medications and one reminder, so these ratios hold only if a patient is
    // committed together with its lists.
    EXPECT_EQ(medications, 2 * patients);
    EXPECT_EQ(reminders, patients);
}
#endif

}  // namespace
}  // namespace dosarin
