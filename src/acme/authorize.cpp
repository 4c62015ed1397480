/*
 * Takes an order's authorization URLs one after another and brings each pending authorization to
 * "valid" through one of its challenges. Control runs from authorize through authorize_one,
 * walk_challenges and try_challenge to start_and_poll, and a failure at any of these ends the
 * whole call. Requests leave their reply in state.json, so a pending authorization moves into the
 * run's held tree before its challenges are worked on. The hook, or the operator when there is
 * none, must accept a challenge before the server is told to start it, and the hook hears of the
 * outcome afterwards.
 */
#include "acme/authorize.h"

#include <cstdio>
#include <err.h>
#include <string_view>

#include "acme/hook.h"
#include "acme/identifier.h"
#include "acme/request.h"
#include "crypto/jws.h"
#include "support/codec.h"
#include "support/format.h"
#include "support/msg.h"
#include "support/printable.h"

namespace {

// The texts of one pending challenge; they live in the held authorization
// tree, which outlasts every request made for the challenge.
struct challenge {
    const std::string &url;
    const std::string &type;
    const std::string &ident;
    const std::string &token;
    // Computed for this challenge and absent from the server's reply, so it is held by value,
    // unlike the references above.
    std::string key_auth;
};

// A declined offer moves on to the next challenge of the same authorization, while hook_failed
// ends the call.
enum class offer_answer { accepted, declined, hook_failed };

// Everything one authorize call owns besides the state.
struct authorize_run {
    acme_state &state;
    poll_policy policy;
    std::string thumbprint;
    json_tree held; // the authorization being worked on

    // Null when no hook is set; an empty path counts as none, so both cases lead to the terminal
    // prompt.
    const char *hook() const
    {
        return state.hook && !state.hook->empty() ? state.hook->c_str() : nullptr;
    }
};

// Challenge types are lower-case words such as "dns-01".
bool is_challenge_type(std::string_view text)
{
    if (text.empty())
        return false;
    // Explicit ranges keep the test independent of the locale: "dns-01" passes, "DNS-01" and
    // "dns/01" do not.
    for (unsigned char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
            return false;
    return true;
}

bool has_status(const json_value_t *node, const char *status)
{
    const std::string *text = json_find_string(node, "status");
    return text != nullptr && *text == status;
}

// The identifier of a pending authorization: a DNS name whose characters
// are safe to hand to the hook. A wildcard order's authorization names the
// base domain, so a '*' is never expected here.
const std::string *dns_identifier(const json_value_t *authorization)
{
    const json_value_t *identifier = json_find(authorization, "identifier");
    if (identifier == nullptr || identifier->type != JSON_OBJECT)
        return nullptr;
    const std::string *type = json_find_string(identifier, "type");
    const std::string *value = json_find_string(identifier, "value");
    if (type == nullptr || *type != "dns" || value == nullptr || value->empty())
        return nullptr;
    if (check_identifier(*value, false).fault != identifier_fault::none)
        return nullptr;
    // Points into the authorization's tree, which must outlive the use of the name.
    return value;
}

// Reports how an accepted challenge ended. By then the outcome is settled, so the exit code
// changes nothing.
void run_hook_ignoring_result(const authorize_run &run, const char *method,
                              const challenge &c)
{
    const char *hook = run.hook();
    if (hook == nullptr)
        return;
    msg(1, "running %s %s %s %s %s %s", hook, method, c.type.c_str(),
        c.ident.c_str(), c.token.c_str(), c.key_auth.c_str());
    hook_run(hook, method, c.type.c_str(), c.ident.c_str(), c.token.c_str(),
             c.key_auth.c_str());
}

offer_answer offer_to_hook(const char *hook, const challenge &c)
{
    msg(2, "type=%s", c.type.c_str());
    msg(2, "ident=%s", c.ident.c_str());
    msg(2, "token=%s", c.token.c_str());
    msg(2, "key_auth=%s", c.key_auth.c_str());
    msg(1, "running %s %s %s %s %s %s", hook, "begin", c.type.c_str(),
        c.ident.c_str(), c.token.c_str(), c.key_auth.c_str());
    int r = hook_run(hook, "begin", c.type.c_str(), c.ident.c_str(),
                     c.token.c_str(), c.key_auth.c_str());
    msg(2, "hook returned %d", r);
    // A negative result means the hook gave no exit code of its own, for example because a signal
    // killed it; that is not taken as a refusal.
    if (r < 0)
        return offer_answer::hook_failed;
    if (r > 0) {
        msg(1, "challenge %s declined", c.type.c_str());
        return offer_answer::declined;
    }
    return offer_answer::accepted;
}

// One character per prompt; the rest of the answer line stays unread and
// answers the following prompts.
offer_answer offer_at_terminal(const challenge &c)
{
    msg(0, "challenge=%s ident=%s token=%s key_auth=%s", c.type.c_str(),
        c.ident.c_str(), c.token.c_str(), c.key_auth.c_str());
    msg(0, "type 'y' to accept challenge, anything else to skip");
    char answer = 0;
    // The space in the format skips blanks and newlines, so an empty line is no answer. At end of
    // input scanf does not return 1 and the challenge is declined.
    if (scanf(" %c", &answer) == 1 && (answer == 'y' || answer == 'Y'))
        return offer_answer::accepted;
    return offer_answer::declined;
}

// Common ending for an accepted challenge that did not become valid. It returns false so that
// callers can return the call itself.
bool challenge_failed(authorize_run &run, const challenge &c)
{
    acme_error(run.state);
    run_hook_ignoring_result(run, "failed", c);
    return false;
}

// A reply that still says "pending" or "processing" but carries an error
// object reports a validation that failed; velko does not wait for a retry.
bool reports_error(const acme_state &state)
{
    const json_value_t *error = json_find(state.json.get(), "error");
    return error != nullptr && error->type == JSON_OBJECT;
}

// Posts {} to the challenge URL, then fetches that same URL until the status settles. Whichever
// way it returns, the hook gets one closing run, "done" or "failed", to match its "begin".
bool start_and_poll(authorize_run &run, const challenge &c)
{
    acme_state &state = run.state;
    // Leads into the held tree, so it stays usable while the requests below replace state.json.
    const char *url = c.url.c_str();
    std::string shown = printable(url);
    msg(1, "starting challenge at %s", shown.c_str());
    if (acme_post(state, url, "%s", "{}") != 200) {
        warnx("failed to start challenge at %s", shown.c_str());
        return challenge_failed(run, c);
    }
    // One wait object spans the loop, so the limit covers the polls together instead of starting
    // afresh with each.
    status_wait wait(run.policy);
    for (;;) {
        msg(1, "polling challenge status at %s", shown.c_str());
        if (acme_post_as_get(state, url) != 200) {
            warnx("failed to poll challenge status at %s", shown.c_str());
            return challenge_failed(run, c);
        }
        // Looked up again after each poll, because the previous pointer led into the replaced
        // reply.
        const std::string *status = json_find_string(state.json.get(), "status");
        if (status != nullptr && *status == "valid") {
            run_hook_ignoring_result(run, "done", c);
            return true;
        }
        // A missing status ends the wait too, so status is non-null wherever wait_again
        // dereferences it.
        bool waiting = status != nullptr &&
                       (*status == "processing" || *status == "pending");
        if (!waiting || reports_error(state)) {
            warnx("challenge %s failed with status %s", shown.c_str(),
                  printable(status_text(state.json.get())).c_str());
            return challenge_failed(run, c);
        }
        if (!wait.wait_again("challenge", url, *status))
            return challenge_failed(run, c);
    }
}

enum class walk_result { completed, next, failed };

// Offers one challenge and, once accepted, sees it through.
walk_result try_challenge(authorize_run &run, const json_value_t &element,
                          const std::string &ident)
{
    // Checked before the other members are read, so a challenge that is no longer pending may lack
    // a token without failing the walk.
    if (element.type != JSON_OBJECT || !has_status(&element, "pending"))
        return walk_result::next;
    const std::string *url = json_find_string(&element, "url");
    const std::string *type = json_find_string(&element, "type");
    const std::string *token = json_find_string(&element, "token");
    // The type and token reach the hook's arguments, and hooks build file
    // paths and DNS names from them.
    if (url == nullptr || type == nullptr || token == nullptr ||
        !is_challenge_type(*type) || !is_base64url(*token)) {
        warnx("failed to parse challenge");
        return walk_result::failed;
    }
    std::optional<std::string> key_auth =
        key_authorization(*type, *token, run.thumbprint);
    if (!key_auth)
        return walk_result::failed;
    challenge c{*url, *type, ident, *token, std::move(*key_auth)};

    const char *hook = run.hook();
    offer_answer answer = hook != nullptr ? offer_to_hook(hook, c) : offer_at_terminal(c);
    switch (answer) {
    case offer_answer::hook_failed:
        return walk_result::failed;
    case offer_answer::declined:
        return walk_result::next;
    case offer_answer::accepted:
        break;
    }
    // Once a challenge has been accepted there is no falling back to another one; its failure
    // fails the authorization.
    return start_and_poll(run, c) ? walk_result::completed : walk_result::failed;
}

// Follows the server's order and stops at the first challenge that completes. An empty array, or
// one whose challenges are all passed over or declined, gives false.
bool walk_challenges(authorize_run &run, const json_value_t &challenges,
                     const std::string &ident)
{
    for (const json_value_t &element : challenges.values) {
        switch (try_challenge(run, element, ident)) {
        case walk_result::completed:
            return true;
        case walk_result::failed:
            return false;
        case walk_result::next:
            break;
        }
    }
    warnx("no challenge completed");
    return false;
}

bool authorize_one(authorize_run &run, const char *url)
{
    acme_state &state = run.state;
    std::string shown = printable(url);
    msg(1, "retrieving authorization at %s", shown.c_str());
    if (acme_post_as_get(state, url) != 200) {
        warnx("failed to retrieve auth %s", shown.c_str());
        acme_error(state);
        return false;
    }
    const std::string *status = json_find_string(state.json.get(), "status");
    // Decided before the identifier is examined, so an authorization that is already valid passes
    // even for an "ip" identifier.
    if (status != nullptr && *status == "valid")
        return true;
    if (status == nullptr || *status != "pending") {
        warnx("unexpected auth status (%s) at %s",
              printable(status_text(state.json.get())).c_str(), shown.c_str());
        acme_error(state);
        return false;
    }
    // This pointer and challenges below are used after the tree moves to run.held, so that move
    // must leave the nodes where they are.
    const std::string *ident = dns_identifier(state.json.get());
    if (ident == nullptr) {
        warnx("no valid identifier in auth %s", shown.c_str());
        return false;
    }
    const json_value_t *challenges = json_find(state.json.get(), "challenges");
    if (challenges == nullptr || challenges->type != JSON_ARRAY) {
        warnx("no challenges in auth %s", shown.c_str());
        return false;
    }
    // The next requests replace state.json; the texts of this authorization
    // must outlive them.
    run.held = std::move(state.json);
    return walk_challenges(run, *challenges, *ident);
}

} // namespace

std::optional<std::string> key_authorization(const std::string &type,
                                             const std::string &token,
                                             const std::string &thumbprint)
{
    std::optional<std::string> key_auth;
    // The match is exact, so "DNS-01" takes the plain form below.
    if (type == "dns-01" || type == "tls-alpn-01")
        key_auth = sha2_base64url(256, "%s.%s", token.c_str(), thumbprint.c_str());
    else
        key_auth = format("%s.%s", token.c_str(), thumbprint.c_str());
    if (!key_auth)
        warnx("failed to generate authorization key");
    return key_auth;
}

bool authorize(acme_state &state, const poll_policy &policy)
{
    const json_value_t *urls = json_find(state.order.get(), "authorizations");
    if (urls == nullptr || urls->type != JSON_ARRAY) {
        warnx("failed to parse authorizations URL");
        return false;
    }
    // Needed before the first request, so a key without a thumbprint fails with nothing sent.
    std::optional<std::string> thumbprint = jws_thumbprint(state.account_key.get());
    if (!thumbprint)
        return false;
    authorize_run run{state, policy, std::move(*thumbprint), nullptr};
    // The loop walks state.order while authorize_one sends requests, and relies on them leaving
    // that tree alone. An empty list falls through to success.
    for (const json_value_t &url : urls->values) {
        // Checked as the loop gets there, so authorizations earlier in the list may already have
        // been completed.
        if (url.type != JSON_STRING) {
            warnx("failed to parse authorizations URL");
            return false;
        }
        if (!authorize_one(run, url.value.c_str()))
            return false;
    }
    return true;
}
