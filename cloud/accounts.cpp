// Loading and checking of pharmacy accounts.
#include "accounts.h"

#include <array>
#include <fstream>
#include <set>
#include <sstream>

#include "core/json.h"
#include "core/secret.h"
#include "core/text.h"

namespace dosarin::cloud {

namespace {

// Gives fromJson a record to fill: its one field is bound to the top-level "accounts" key, and
// each array element is read through Account's own jsonFields.
struct AccountsFile {
    std::vector<Account> accounts;
    static constexpr auto jsonFields() {
        return std::tuple{field("accounts", &AccountsFile::accounts)};
    }
};

}  // namespace

Result<std::vector<Account>> parseAccounts(std::string_view jsonText) {
    auto doc = parseJson(jsonText);
    if (!doc) return failWrap("accounts file is not JSON", doc.error());
    if (!doc->is_object()) return fail("accounts file must be a JSON object with \"accounts\"");
    AccountsFile file;
    if (auto read = fromJson(*doc, file); !read) return failWrap("accounts file", read.error());
    std::set<std::string> seen;
    for (size_t i = 0; i < file.accounts.size(); ++i) {
        const Account& a = file.accounts[i];
        // Only these three fields are checked here; an empty security_code or pharmacy_name
        // passes.
        if (a.email.empty() || a.app_auth_code.empty() || a.pharmacy_id.empty()) {
            // Positions count from 1, so the record at index 0 is reported as account 1.
            return fail("accounts file: account " + std::to_string(i + 1) +
                        " needs email, app_auth_code and pharmacy_id");
        }
        if (!seen.insert(lowerAscii(a.email)).second) {
            return fail("accounts file: e-mail " + a.email + " appears twice");
        }
    }
    return file.accounts;
}

Result<std::vector<Account>> loadAccountsFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("cannot read accounts file " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return parseAccounts(text.str());
}

std::optional<Account> authenticate(const std::vector<Account>& accounts, std::string_view email,
                                    std::string_view appCode) {
    const std::string wanted = lowerAscii(email);
    const Account* found = nullptr;
    for (const Account& a : accounts) {
        // The scan goes on after a match; parseAccounts refuses duplicates, so a list from there
        // has at most one.
        if (lowerAscii(a.email) == wanted) found = &a;
    }
    // An unknown e-mail still pays for one comparison, so timing does not tell which part
    // was wrong.
    static const std::string kNoCode = "\x01no-account\x01";
    bool codeMatches = equalConstantTime(found ? found->app_auth_code : kNoCode, appCode);
    // Checked after the comparison has run. An appCode equal to kNoCode still fails here, because
    // found is null.
    if (!found || !codeMatches) return std::nullopt;
    return *found;
}

}  // namespace dosarin::cloud
