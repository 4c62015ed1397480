// The state record of one run, shared by every ACME operation.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "crypto/handles.h"
#include "json/json.h"

struct acme_state {
    privkey_ptr account_key; // signs every signed request
    privkey_ptr cert_key;    // issue only: the key the certificate is for

    json_tree json;      // parsed JSON of the last reply, when it was JSON
    json_tree account;   // the account object found by the account lookup
    json_tree directory; // the server's directory
    json_tree order;     // the current order

    std::optional<std::string> nonce; // for the next signed request
    std::string account_url;          // key id once known; empty before

    // The last reply, replaced by every request.
    std::string headers;
    std::string body;
    std::string content_type;

    std::string directory_url;
    std::optional<std::string> hook; // the hook program, when given
    std::string email;      // empty when none
    std::string cert_ident; // issue: first DOMAIN without a leading "*."
    std::vector<std::string> names; // issue: DOMAIN and ALTNAMEs in order
    std::string confdir;
    std::string keydir;      // confdir/private
    std::string cert_keydir; // confdir/private/IDENT
    std::string certdir;     // confdir/IDENT
};
