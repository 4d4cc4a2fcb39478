#include "cloud/auth.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "cloud_fixture.h"
#include "core/database.h"
#include "core/field_protection.h"

namespace dosarin {
namespace {

using testing::FakeServer;
using testing::LogCapture;
using testing::TempHome;

AuthSession demoSession(const std::string& code = "4321") {
    AuthSession s;
    s.email = "a@b.test";
    s.security_code = code;
    s.app_auth_code = "APP-CODE-77";
    s.session_token = "tok-secret-99";
    s.pharmacy_id = "PH-1";
    s.pharmacy_name = "Corner Pharmacy";
    s.is_logged_in = true;
    return s;
}

TEST(ValidateSecurityCode, ComparesExactlyAgainstTheCachedCode) {
    TempHome home;
    LogCapture log;
    AuthService auth;
    EXPECT_EQ(auth.ValidateSecurityCode("4321").value(), false);  // no session at all
    EXPECT_TRUE(log.has("[Auth.ValidateSecurityCode] no active session, validation failed"));

    ASSERT_TRUE(auth.cacheSession(demoSession()));
    struct Case {
        const char* code;
        bool match;
    } cases[] = {{"4321", true},   {"4321 ", false}, {" 4321", false}, {"432", false},
                 {"43210", false}, {"", false},      {"1234", false}};
    for (const auto& c : cases)
        EXPECT_EQ(auth.ValidateSecurityCode(c.code).value(), c.match) << c.code;
    EXPECT_TRUE(log.has("[Auth.ValidateSecurityCode] code match: true"));
    EXPECT_TRUE(log.has("[Auth.ValidateSecurityCode] code match: false"));

    // An empty cached code never matches, not even the empty code.
    ASSERT_TRUE(auth.cacheSession(demoSession("")));
    EXPECT_FALSE(auth.ValidateSecurityCode("").value());
    EXPECT_TRUE(log.nowhere("4321"));
}

TEST(CachedSession, OneRowWithItsSecretsSealed) {
    TempHome home;
    AuthService auth;
    EXPECT_FALSE(auth.GetCachedAuth().value().is_logged_in);

    ASSERT_TRUE(auth.cacheSession(demoSession("1111")));
    ASSERT_TRUE(auth.cacheSession(demoSession("2222")));
    auto& db = testing::openDb();
    int rows = 0;
    ASSERT_TRUE(
        db.query("SELECT security_code_encrypted, session_token, app_auth_code FROM auth_cache",
                 [&](const Row& r) {
                     ++rows;
                     EXPECT_EQ(DecryptField(r.text(0)).value(), "2222");
                     EXPECT_EQ(DecryptField(r.text(1)).value(), "tok-secret-99");
                     EXPECT_EQ(DecryptField(r.text(2)).value(), "APP-CODE-77");
                 }));
    EXPECT_EQ(rows, 1);

    auto cached = auth.GetCachedAuth().value();
    EXPECT_EQ(toJson(cached), toJson(demoSession("2222")));

    // A token stored before sealing is used as stored; a code that does not open is none.
    ASSERT_TRUE(
        db.exec("UPDATE auth_cache SET session_token = 'plain', security_code_encrypted = 'zz'"));
    cached = auth.GetCachedAuth().value();
    EXPECT_EQ(cached.session_token, "plain");
    EXPECT_EQ(cached.security_code, "");
    EXPECT_TRUE(cached.is_logged_in);
}

}  // namespace
}  // namespace dosarin
