/*
 * Checks what GetConfig returns when no config.json exists and when one lies in the working
 * directory, the data directory or both. Expected values are built from defaultConfig with single
 * fields changed, so the table need not repeat the defaults. Files must be written before
 * GetConfig is called within a given TempHome.
 */
#include "core/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/version.h"
#include "support/temp_home.h"

namespace dosarin {
namespace {

// The stream is a temporary, so the text is flushed and the file closed when the statement ends,
// before GetConfig reads it.
void write(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

TEST(Config, DefaultsWithoutAnyFile) {
    testing::TempHome home;
    const AppConfig& c = GetConfig();
    EXPECT_EQ(c.AppVersion, kAppVersion);
    EXPECT_TRUE(c.APIURL.starts_with("https://"));
    EXPECT_TRUE(c.APIURL.ends_with("/api"));
    EXPECT_EQ(c.UpdateURL, c.APIURL + "/desktop/check-update");
    EXPECT_EQ(c.PharmacyID, "");
    EXPECT_TRUE(c.ProbeURL.starts_with("https://"));
}

TEST(Config, LocationsAndReadingRules) {
    struct Case {
        const char* name;
        const char* workingDir;  // nullptr: no file
        const char* dataDir;
        AppConfig expected;  // empty fields: the default
    };
    const AppConfig d = defaultConfig();
    // Starts from a copy of the defaults, so a field the row does not change is checked to have
    // kept its default.
    auto with = [&](auto change) {
        AppConfig c = d;
        change(c);
        return c;
    };
    const Case cases[] = {
        {"working directory wins; data directory not read",
         R"({"api_url": "http://127.0.0.1:9/api"})", R"({"pharmacy_id": "PH-9"})",
         with([](AppConfig& c) { c.APIURL = "http://127.0.0.1:9/api"; })},
        {"broken JSON is skipped", "{not json", R"({"pharmacy_id": "PH-9"})",
         with([](AppConfig& c) { c.PharmacyID = "PH-9"; })},
        {"not an object is skipped", "[1,2]", R"({"PHARMACY_ID": "PH-9"})",
         with([](AppConfig& c) { c.PharmacyID = "PH-9"; })},
        {"wrong kind keeps that key, takes the rest, reads on",
         R"({"app_version": 2, "api_url": "http://a/api", "pharmacy_id": "first"})",
         R"({"pharmacy_id": "second"})", with([](AppConfig& c) {
             c.APIURL = "http://a/api";
             // The number under app_version makes reading go on to the data directory, whose
             // "second" replaces "first"; api_url stays, as the second file does not name it.
             c.PharmacyID = "second";
         })},
        {"null changes nothing, keys fold case, unknown keys ignored",
         R"({"App_Version": "2.0.0", "api_url": null, "colour": "blue"})", nullptr,
         with([](AppConfig& c) { c.AppVersion = "2.0.0"; })},
        {"update_url alone is read", R"({"update_url": "http://elsewhere"})", nullptr,
         with([](AppConfig& c) { c.UpdateURL = "http://elsewhere"; })},
    };
    for (const Case& c : cases) {
        // A new home for each row, or a file left by one row would be read in the next.
        testing::TempHome home;
        std::filesystem::create_directories(home.dataDir());
        if (c.workingDir) write(home.root() + "/config.json", c.workingDir);
        if (c.dataDir) write(home.dataDir() + "/config.json", c.dataDir);
        const AppConfig& got = GetConfig();
        EXPECT_EQ(got.AppVersion, c.expected.AppVersion) << c.name;
        EXPECT_EQ(got.APIURL, c.expected.APIURL) << c.name;
        // Rows that change api_url alone still expect the default here: UpdateURL is not rebuilt
        // from the new address.
        EXPECT_EQ(got.UpdateURL, c.expected.UpdateURL) << c.name;
        EXPECT_EQ(got.PharmacyID, c.expected.PharmacyID) << c.name;
    }
}

}  // namespace
}  // namespace dosarin
