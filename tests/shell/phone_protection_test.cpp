// Every writer of the patients table protects a phone the same way: the patient service, the
// registration and the sign-in import.
#include <gtest/gtest.h>

#include "cloud/auth.h"
#include "core/database.h"
#include "core/field_protection.h"
#include "records/patient.h"
#include "support/temp_home.h"

namespace dosarin {
namespace {

TEST(PhoneProtection, EveryWriterKeepsAPhoneTheSameWayAnEmptyOneIncluded) {
    testing::TempHome home;
    PatientService patients;
    AuthService auth;
    auto write = [&](const std::string& first, const std::string& phone) {
        Patient p;
        p.first_name = first;
        p.phone = phone;
        ASSERT_TRUE(patients.SavePatient(p));
        dto::CreateFullPatientRequest request;
        request.name = first + " Registered";
        request.phone_number = phone.empty() ? "" : "0" + phone.substr(4, 9) + "1";
        auto registered = patients.CreateFullPatient(request);
        ASSERT_TRUE(registered) << registered.error().message;
        ApiPatient imported;
        imported.first_name = first + " Imported";
        imported.phone = phone.empty() ? "" : phone.substr(0, 13) + "2";
        ASSERT_TRUE(auth.importPatientsFromAPI({imported}, "PH-1"));
    };
    write("Ama", "+2348031234567");
    write("Kofi", "");
    // Two more without a phone: no writer takes them for the same patient as the others.
    write("Esi", "");

    struct Stored {
        std::string first, masked, sealed, hash;
    };
    std::vector<Stored> stored;
    ASSERT_TRUE(testing::openDb().query(
        "SELECT first_name, phone, phone_encrypted, phone_hash FROM patients ORDER BY id",
        [&](const Row& r) {
            stored.push_back({r.text(0), r.text(1), r.text(2), r.text(3)});
        }));
    ASSERT_EQ(stored.size(), 9u);
    for (const Stored& s : stored) {
        SCOPED_TRACE(s.first);
        const std::string phone = DecryptField(s.sealed).value_or("?");
        const ProtectedPhone expected = protectPhone(phone).value();
        EXPECT_EQ(s.masked, expected.masked);
        EXPECT_EQ(s.hash, expected.hash);
        if (phone.empty()) {
            EXPECT_EQ(s.sealed, "");
            EXPECT_EQ(s.hash, "");
            EXPECT_EQ(s.masked, "****");
        } else {
            // Every writer keeps the number in one form, whichever form it was given in.
            EXPECT_TRUE(phone.starts_with("+2348031234")) << phone;
            EXPECT_EQ(s.hash, HashField(phone));
        }
    }
}

}  // namespace
}  // namespace dosarin
