// The accounts file of the sandbox ({"accounts": [...]}, see README.md): a strict reader whose
// errors name the entry and the member, and the writer that gives the same document back.
#pragma once

#include <string>
#include <vector>

#include <json/json.h>

#include "SandboxService.h"

namespace ky::sandbox {

// False with `error` ("accounts[2] (\"alice\"): unknown member \"passwd\" ...") when the
// document is not a valid accounts file: unknown or mistyped members, a missing userName or
// userID, webVerify outside 0 and 17..25, duplicate names, IDs or external accounts.
bool ParseAccounts(const std::string& text, std::vector<Account>& out, std::string& error);
// One entry, as in the file; `where` prefixes the error.
bool AccountFromJson(const Json::Value& entry, const std::string& where, Account& out,
                     std::string& error);
// False with `error` when `account` clashes with one of `others` (name, ID, external account).
bool CheckUnique(const Account& account, const std::vector<Account>& others,
                 const std::string& where, std::string& error);

Json::Value AccountToJson(const Account& account);
Json::Value AccountsToJson(const std::vector<Account>& accounts);  // the file's document

}  // namespace ky::sandbox
