// What only the Windows platform files do: the owner-only access list on the data directory,
// the key file and the database, the instance lock on the data directory, the console's
// Ctrl-C as a shutdown request, and the window's Edge command line. Built by the Windows build as
// test_windows.exe and run under Wine by scripts/test-windows.
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <gtest/gtest.h>
#include <shellapi.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/config.h"
#include "core/database.h"
#include "core/signal_watch.h"
#include "core/windows_text.h"
#include "shell/desktop_windows.h"
#include "shell/instance_lock.h"
#include "support/temp_home.h"

namespace dosarin {
namespace {

std::vector<BYTE> currentUser() {
    HANDLE token = nullptr;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> user(size);
    GetTokenInformation(token, TokenUser, user.data(), size, &size);
    CloseHandle(token);
    return user;
}

// True when the object's access list grants the current user alone.
::testing::AssertionResult ownerOnly(const std::string& path) {
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(windows::widen(path).c_str(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl, nullptr,
                              &descriptor) != ERROR_SUCCESS)
        return ::testing::AssertionFailure() << "no security information for " << path;
    auto user = currentUser();
    PSID me = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
    ::testing::AssertionResult result = ::testing::AssertionSuccess();
    // One entry: nothing inherited from the folders above (Wine does not report the
    // descriptor's "protected" flag, so the entries themselves are checked).
    if (acl == nullptr || acl->AceCount != 1) {
        result = ::testing::AssertionFailure()
                 << path << " has " << (acl ? acl->AceCount : 0) << " entries, not one";
    } else {
        void* ace = nullptr;
        GetAce(acl, 0, &ace);
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE ||
            !EqualSid(reinterpret_cast<PSID>(&allowed->SidStart), me))
            result = ::testing::AssertionFailure() << path << " grants someone else";
    }
    LocalFree(descriptor);
    return result;
}

TEST(WindowsFiles, DataDirectoryIsDotDosarinInTheProfile) {
    testing::TempHome home;
    EXPECT_EQ(getAppDataDir(), home.root() + "\\.dosarin");
    ASSERT_TRUE(GetDB());
    EXPECT_TRUE(std::filesystem::exists(home.root() + "\\.dosarin\\dosarin.db"));
}

// Wine answers with an access list made from the Unix file mode and does not store the one
// it is given, so there this can only be checked on Windows itself.
bool underWine() {
    return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

TEST(WindowsFiles, DataDirectoryKeyAndDatabaseAreOwnerOnly) {
    if (underWine()) GTEST_SKIP() << "Wine does not keep file access lists";
    testing::TempHome home;
    auto db = GetDB();
    ASSERT_TRUE(db) << db.error().message;
    const std::string dir = getAppDataDir();
    EXPECT_TRUE(ownerOnly(dir));
    EXPECT_TRUE(ownerOnly(dir + "\\.dosarin_key"));
    EXPECT_TRUE(ownerOnly(dir + "\\dosarin.db"));
}

TEST(WindowsInstanceLock, SecondClaimIsRefusedWithTheLinuxMessage) {
    testing::TempHome home;
    const std::string dir = getAppDataDir();
    ASSERT_TRUE(claimDataDirectory(dir));
    auto second = claimDataDirectory(dir);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "Dosarin is already running on the data directory " + dir +
                                          "; use that instance or stop it first");
}

TEST(WindowsSignalWatch, CtrlCReachesTheCallback) {
    std::atomic<int> calls{0};
    SignalWatch watch([&calls] { ++calls; });
    if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) GTEST_SKIP() << "no console to signal";
    for (int i = 0; i < 500 && calls == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(calls, 1);
}

// The window's Edge command line reads back argument by argument as Edge's own reader
// (CommandLineToArgvW) takes it, whatever the folders' names hold.
TEST(EdgeWindow, TheCommandLineReadsBackArgumentByArgument) {
    const std::string address = "http://127.0.0.1:50123/?launch=" + std::string(64, 'a');
    const std::wstring cases[][2] = {
        {L"C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe",
         L"C:\\Users\\Ada Obi\\.dosarin\\edge"},
        {L"C:\\Edge\\msedge.exe", L"C:\\Users\\Zoë Ünal-Ōta\\.dosarin\\edge"},
        {L"C:\\Edge\\msedge.exe", L"\\\\server\\share with blanks\\"},  // ends in a backslash
    };
    for (const auto& [edge, profile] : cases) {
        const std::wstring line = desktop::edgeCommandLine(edge, address, profile, 1280, 800);
        int count = 0;
        wchar_t** args = CommandLineToArgvW(line.c_str(), &count);
        ASSERT_NE(args, nullptr);
        std::vector<std::wstring> got(args, args + count);
        LocalFree(args);
        const std::vector<std::wstring> expected = {edge,
                                                    L"--app=" + windows::widen(address),
                                                    L"--user-data-dir=" + profile,
                                                    L"--window-size=1280,800",
                                                    L"--no-first-run",
                                                    L"--no-default-browser-check"};
        EXPECT_EQ(got, expected) << windows::narrow(line);
    }
}

}  // namespace
}  // namespace dosarin
