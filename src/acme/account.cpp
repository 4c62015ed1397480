#include "acme/account.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <err.h>
#include <strings.h>

#include "acme/request.h"
#include "support/msg.h"
#include "support/printable.h"

namespace {

const char *const LOOKUP_PAYLOAD = "{\"onlyReturnExisting\":true}";
const char *const MAILTO = "mailto:";
const size_t MAILTO_LEN = 7;

const std::string *new_account_url(const acme_state &state)
{
    const std::string *url = json_find_string(state.directory.get(), "newAccount");
    if (url == nullptr)
        warnx("failed to find newAccount URL in directory");
    return url;
}

bool is_absent_account(const acme_state &state, int status)
{
    return status == 400 && state.json &&
           media_type_is(state.content_type, "application/problem+json") &&
           json_compare_string(state.json.get(), "type",
                               "urn:ietf:params:acme:error:accountDoesNotExist") == 0;
}

bool is_valid_account(const acme_state &state)
{
    return json_compare_string(state.json.get(), "status", "valid") == 0;
}

const std::string *terms_of_service(const acme_state &state)
{
    const json_value_t *meta = json_find(state.directory.get(), "meta");
    return json_find_string(meta, "termsOfService");
}

bool terms_accepted(const std::string &tos, bool yes)
{
    if (yes) {
        msg(0, "terms at %s autoaccepted (-y)", printable(tos).c_str());
        return true;
    }
    msg(0, "type 'y' to accept the terms at %s", printable(tos).c_str());
    char answer = 0;
    if (scanf(" %c", &answer) == 1 &&
        tolower(static_cast<unsigned char>(answer)) == 'y')
        return true;
    warnx("terms not agreed to, aborted");
    return false;
}

// The EMAIL that a stored contact holds, or none when the contact is not a
// "mailto:" string.
const char *mailto_address(const json_value_t &contact)
{
    if (contact.type != JSON_STRING)
        return nullptr;
    const char *text = contact.value.c_str();
    if (strcasestr(text, MAILTO) != text)
        return nullptr;
    return text + MAILTO_LEN;
}

enum class contact_change { none, update, remove, unparsable };

contact_change needed_contact_change(const json_value_t *contact,
                                     const std::string &email)
{
    if (contact != nullptr && contact->type != JSON_ARRAY)
        return contact_change::unparsable;
    bool stored = contact != nullptr && contact->size() > 0;
    if (email.empty())
        return stored ? contact_change::remove : contact_change::none;
    if (!stored)
        return contact_change::update;
    bool differs = false;
    for (const json_value_t &element : contact->values) {
        const char *address = mailto_address(element);
        if (address == nullptr)
            return contact_change::unparsable;
        if (strcasecmp(address, email.c_str()) != 0)
            differs = true;
    }
    return differs ? contact_change::update : contact_change::none;
}

// True when the contact list of the account that the server returned is
// what was sent: the single address EMAIL (letter case aside), or no address
// at all for a removal (servers leave an empty list out).
bool contact_holds(const json_value_t *contact, const std::string &email)
{
    bool none = contact == nullptr ||
                (contact->type == JSON_ARRAY && contact->size() == 0);
    if (email.empty())
        return none;
    if (contact == nullptr || contact->type != JSON_ARRAY || contact->size() != 1)
        return false;
    const char *address = mailto_address(contact->values[0]);
    return address != nullptr && strcasecmp(address, email.c_str()) == 0;
}

std::string contact_text(const json_value_t *contact)
{
    if (contact == nullptr || (contact->type == JSON_ARRAY && contact->size() == 0))
        return "no contact";
    return json_text(contact);
}

// A server may answer 200 and keep the old contact; only the account it
// returns shows whether the change was made.
bool server_took_contact(const acme_state &state, const char *shown_account)
{
    if (!state.json || state.json->type != JSON_OBJECT) {
        warnx("account at %s not updated: the reply holds no account", shown_account);
        return false;
    }
    const json_value_t *kept = json_find(state.json.get(), "contact");
    if (!contact_holds(kept, state.email)) {
        warnx("account at %s not updated: the server still lists %s", shown_account,
              contact_text(kept).c_str());
        return false;
    }
    return true;
}

} // namespace

bool account_new(acme_state &state, bool yes)
{
    const std::string *url = new_account_url(state);
    if (url == nullptr)
        return false;
    std::string shown = printable(*url);
    msg(1, "creating new account at %s", shown.c_str());

    int status = acme_post(state, url->c_str(), "%s", LOOKUP_PAYLOAD);
    if (status == 200) {
        std::optional<std::string> location = location_header(state);
        if (!location) {
            warnx("account exists but location not found");
        } else {
            state.account_url = std::move(*location);
            warnx("Account already exists at %s", printable(state.account_url).c_str());
        }
        return false;
    }
    if (!is_absent_account(state, status)) {
        warnx("failed to create account at %s", shown.c_str());
        acme_error(state);
        return false;
    }

    if (const std::string *tos = terms_of_service(state); tos != nullptr)
        if (!terms_accepted(*tos, yes))
            return false;

    if (!state.email.empty())
        status = acme_post(state, url->c_str(),
                           "{\"termsOfServiceAgreed\":true,\"contact\": "
                           "[\"mailto:%s\"]}",
                           state.email.c_str());
    else
        status = acme_post(state, url->c_str(), "%s",
                           "{\"termsOfServiceAgreed\":true}");
    if (!acme_confirmed(state, status, 201, "failed to create account at %s",
                        shown.c_str()))
        return false;
    if (!is_valid_account(state)) {
        warnx("account created but status is not valid (%s)",
              printable(status_text(state.json.get())).c_str());
        return false;
    }
    std::optional<std::string> location = location_header(state);
    if (!location) {
        warnx("account created but location not found");
        return false;
    }
    state.account_url = std::move(*location);
    msg(1, "account created at %s", printable(state.account_url).c_str());
    return true;
}

bool account_retrieve(acme_state &state)
{
    const std::string *url = new_account_url(state);
    if (url == nullptr)
        return false;
    std::string shown = printable(*url);
    msg(1, "retrieving account at %s", shown.c_str());

    int status = acme_post(state, url->c_str(), "%s", LOOKUP_PAYLOAD);
    if (status == 200) {
        if (acme_error(state))
            return false;
        if (!is_valid_account(state)) {
            warnx("invalid account status (%s)",
                  printable(status_text(state.json.get())).c_str());
            return false;
        }
        std::optional<std::string> location = location_header(state);
        if (!location) {
            warnx("account location not found");
            return false;
        }
        state.account_url = std::move(*location);
        msg(1, "account location: %s", printable(state.account_url).c_str());
        state.account = std::move(state.json);
        return true;
    }
    if (is_absent_account(state, status)) {
        warnx("no account associated with %s/key.pem found at %s. Consider "
              "trying 'new'",
              state.keydir.c_str(), shown.c_str());
        return false;
    }
    warnx("failed to retrieve account at %s", shown.c_str());
    acme_error(state);
    return false;
}

bool account_update(acme_state &state)
{
    const json_value_t *contact = json_find(state.account.get(), "contact");
    const char *account_url = state.account_url.c_str();
    const std::string shown = printable(state.account_url);
    int status = 0;
    switch (needed_contact_change(contact, state.email)) {
    case contact_change::unparsable:
        warnx("failed to parse account contacts");
        return false;
    case contact_change::none:
        msg(1, "email is already up to date for account at %s", shown.c_str());
        return true;
    case contact_change::remove:
        msg(1, "removing account email at %s", shown.c_str());
        status = acme_post(state, account_url, "%s", "{\"contact\": []}");
        break;
    case contact_change::update:
        msg(1, "updating account email to %s at %s", state.email.c_str(),
            shown.c_str());
        status = acme_post(state, account_url, "{\"contact\": [\"mailto:%s\"]}",
                           state.email.c_str());
        break;
    }
    if (!acme_confirmed(state, status, 200,
                        "failed to update account email at %s", shown.c_str()) ||
        !server_took_contact(state, shown.c_str()))
        return false;
    msg(1, "account at %s updated", shown.c_str());
    return true;
}

bool account_deactivate(acme_state &state)
{
    const char *account_url = state.account_url.c_str();
    const std::string shown = printable(state.account_url);
    msg(1, "deactivating account at %s", shown.c_str());
    int status = acme_post(state, account_url, "%s",
                           "{\"status\": \"deactivated\"}");
    if (!acme_confirmed(state, status, 200,
                        "failed to deactivate account at %s", shown.c_str()))
        return false;
    // A server that answers 200 but keeps the account alive has not done
    // what was asked.
    const std::string *reported = json_find_string(state.json.get(), "status");
    if (reported != nullptr && *reported != "deactivated") {
        warnx("account at %s not deactivated (status %s)", shown.c_str(),
              printable(*reported).c_str());
        return false;
    }
    msg(1, "account at %s deactivated", shown.c_str());
    return true;
}
