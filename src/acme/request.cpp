/*
 * Sends requests to an ACME server and keeps the last reply in acme_state, where the header
 * lookups and error checks read it. Each stored reply also replaces the nonce, so one request
 * supplies what the next signed one needs. acme_bootstrap starts this chain by storing the
 * directory and fetching a first nonce, without which acme_post refuses to send. A returned status
 * goes to acme_confirmed before the next request, because that request empties the reply the check
 * reads.
 */
#include "acme/request.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <err.h>
#include <regex.h>
#include <strings.h>

#include "crypto/jws.h"
#include "http/curl.h"
#include "support/codec.h"
#include "support/format.h"
#include "support/msg.h"
#include "support/printable.h"

namespace {

// Frees the pattern on every way out of a function, but only after a successful regcomp: after a
// failed one there is nothing valid for regfree to release.
class compiled_regex {
public:
    bool compile(const char *pattern, int flags)
    {
        compiled_ = regcomp(&re_, pattern, flags) == 0;
        return compiled_;
    }
    ~compiled_regex()
    {
        if (compiled_)
            regfree(&re_);
    }
    const regex_t *get() const { return &re_; }

private:
    regex_t re_{};
    bool compiled_ = false;
};

// Without this line the refusal would only show later, as a request that
// cannot be sent for want of a nonce.
std::optional<std::string> usable_nonce(const std::string &headers)
{
    std::optional<std::string> nonce = find_header(headers, "Replay-Nonce");
    if (nonce && is_base64url(*nonce))
        return nonce;
    if (nonce)
        warnx("ignoring a Replay-Nonce that is not base64url");
    return std::nullopt;
}

// Run before a request so that a failed one leaves no trace of the previous reply. The nonce is
// kept, because acme_post calls this just before it builds the protected header from it.
void clear_reply(acme_state &state)
{
    state.json.reset();
    state.headers.clear();
    state.body.clear();
    state.content_type.clear();
}

// Moves a transport reply into the state and returns its status. A nonce
// that is not base64url is not a nonce: it would be pasted into the next
// protected header.
int store_reply(acme_state &state, curldata_t &reply)
{
    // Assigned even when the reply brings no usable nonce: the old one is spent, and an empty
    // value makes the next acme_post stop instead of sending it again.
    state.nonce = usable_nonce(reply.headers);

    std::optional<std::string> content_type =
        find_header(reply.headers, "Content-Type");
    // The substring test accepts both application/json and application/problem+json. For other
    // types json stays null, as clear_reply left it.
    if (content_type && strcasestr(content_type->c_str(), "json") != nullptr)
        state.json = json_parse(reply.body.data(), reply.body.size());
    state.content_type = content_type.value_or("");
    // The moves come last, since the nonce, the content type and the JSON are all read from the
    // reply first.
    state.headers = std::move(reply.headers);
    state.body = std::move(reply.body);
    return static_cast<int>(reply.code);
}

void trace_return_code(const acme_state &state, const char *who, int status)
{
    if (verbosity < 2)
        return;
    if (state.json) {
        warnx("%s: return code %d, json=", who, status);
        json_dump(stderr, state.json.get());
    } else {
        warnx("%s: return code %d", who, status);
    }
}

bool is_problem(const acme_state &state)
{
    return media_type_is(state.content_type, "application/problem+json");
}

// A repeat needs a fresh nonce, and store_reply has already replaced the rejected one, so a
// rejection that brings none does not count here and acme_post returns its 400.
bool is_bad_nonce(const acme_state &state, int status)
{
    return status == 400 && is_problem(state) && state.nonce && state.json &&
           json_compare_string(state.json.get(), "type",
                               "urn:ietf:params:acme:error:badNonce") == 0;
}

// The caller must have checked that state.nonce is set. With an account URL the header names the
// account by that URL (kid); without one, as when an account is being registered, it carries the
// public key itself (jwk).
std::optional<std::string> protected_header(const acme_state &state,
                                            const char *url)
{
    if (!state.account_url.empty())
        return jws_protected_kid(state.nonce->c_str(), url,
                                 state.account_url.c_str(),
                                 state.account_key.get());
    return jws_protected_jwk(state.nonce->c_str(), url, state.account_key.get());
}

} // namespace

std::optional<std::string> find_header(const std::string &headers,
                                       const char *name)
{
    // REG_NEWLINE lets ^ match at each line start and keeps the dot from crossing a line end. In
    // "HTTP/2 201\r\nlocation: /acct/1\r\n" the name Location gives "/acct/1", without the \r. The
    // name becomes part of the pattern, so it must hold no regex metacharacters.
    std::string pattern = std::string("^") + name + ": (.*)\r\n";
    compiled_regex re;
    if (!re.compile(pattern.c_str(), REG_EXTENDED | REG_NEWLINE | REG_ICASE)) {
        warnx("find_header: regcomp failed");
        return std::nullopt;
    }
    regmatch_t match[2];
    if (regexec(re.get(), headers.c_str(), 2, match, 0) != 0)
        return std::nullopt;
    return headers.substr(static_cast<size_t>(match[1].rm_so),
                          static_cast<size_t>(match[1].rm_eo - match[1].rm_so));
}

bool media_type_is(std::string_view content_type, std::string_view media_type)
{
    // Without a ';' find gives npos and substr keeps the whole value. "application/problem+json;
    // charset=utf-8" is cut to "application/problem+json".
    std::string_view type = content_type.substr(0, content_type.find(';'));
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t'))
        type.remove_prefix(1);
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t'))
        type.remove_suffix(1);
    // The sizes must agree first, or a type that is only a prefix of media_type would match.
    return type.size() == media_type.size() &&
           strncasecmp(type.data(), media_type.data(), type.size()) == 0;
}

bool json_safe(std::string_view text)
{
    return !has_control(text) && text.find_first_of("\"\\") == std::string_view::npos;
}

std::optional<std::string> location_header(const acme_state &state)
{
    std::optional<std::string> location = find_header(state.headers, "Location");
    if (location && location->empty())
        return std::nullopt;
    // The same test acme_post applies to its URLs, so a value returned here will pass it there.
    if (location && !json_safe(*location)) {
        warnx("refusing a Location header that holds '\"', '\\' or a "
              "control character");
        return std::nullopt;
    }
    return location;
}

int acme_get(acme_state &state, const char *url)
{
    // Empties the reply before url is read, so url must not point into the JSON, headers or body
    // of the last reply. A refused URL or failed transfer then returns 0 with these fields empty.
    clear_reply(state);
    int status = 0;
    bool replied = false;
    if (url == nullptr) {
        warnx("acme_get: invalid URL");
    } else if (has_control(url)) {
        // No URL holds one, and it would reach the transport's messages.
        warnx("acme_get: refusing a URL that holds a control character");
    } else {
        if (verbosity >= 2)
            warnx("acme_get: url=%s", printable(url).c_str());
        std::optional<curldata_t> reply = curl_get(url);
        if (!reply) {
            warnx("acme_get: curl_get failed");
        } else {
            status = store_reply(state, *reply);
            replied = true;
        }
    }
    if (verbosity >= 3 && replied) {
        warnx("acme_get: HTTP headers\n%s", printable_lines(state.headers).c_str());
        warnx("acme_get: HTTP body\n%s", printable_lines(state.body).c_str());
    }
    trace_return_code(state, "acme_get", status);
    return status;
}

int acme_post(acme_state &state, const char *url, const char *fmt, ...)
{
    if (url == nullptr) {
        warnx("acme_post: invalid URL");
        return 0;
    }
    if (!state.nonce) {
        warnx("acme_post: need a nonce first");
        return 0;
    }
    if (!json_safe(url) || !json_safe(state.account_url)) {
        warnx("acme_post: refusing a URL that holds '\"', '\\' or a control "
              "character");
        return 0;
    }
    va_list ap;
    va_start(ap, fmt);
    // Formatted once, ahead of the loop: the arguments may still point into the last reply, which
    // clear_reply empties, and a va_list cannot be walked again for a repeat.
    std::optional<std::string> payload = vformat(fmt, ap);
    va_end(ap);
    if (!payload) {
        warnx("acme_post: vasprintf failed");
        return 0;
    }

    int status = 0;
    for (int posts = 1;; ++posts) {
        clear_reply(state);
        // Rebuilt on each pass because the nonce is part of what is signed; only the payload stays
        // the same between repeats.
        std::optional<std::string> header = protected_header(state, url);
        if (!header) {
            warnx("acme_post: jws_protected_xxx failed");
            return 0;
        }
        std::optional<std::string> jws =
            jws_encode(header->c_str(), payload->c_str(), state.account_key.get());
        if (!jws) {
            warnx("acme_post: jws_encode failed");
            return 0;
        }
        if (verbosity == 2)
            warnx("acme_post: url=%s payload=%s", printable(url).c_str(),
                  printable(*payload).c_str());
        else if (verbosity >= 3)
            warnx("acme_post: url=%s payload=%s protected=%s jws=%s",
                  printable(url).c_str(), printable(*payload).c_str(),
                  printable(*header).c_str(), jws->c_str());

        std::optional<curldata_t> reply = curl_post(url, jws->c_str());
        if (!reply) {
            warnx("acme_post: curl_post failed");
            return 0;
        }
        status = store_reply(state, *reply);
        if (verbosity >= 3) {
            warnx("acme_post: HTTP headers:\n%s", printable_lines(state.headers).c_str());
            warnx("acme_post: HTTP body:\n%s", printable_lines(state.body).c_str());
        }
        trace_return_code(state, "acme_post", status);
        // With a maximum of 3, a badNonce reply to post 1 or 2 leads to another pass, and one to
        // post 3 is returned as the plain 400. Another pass is sure to have a nonce, since
        // is_bad_nonce requires it.
        if (!is_bad_nonce(state, status) || posts >= BADNONCE_MAX_POSTS)
            return status;
        msg(1, "acme_post: server rejected nonce, retrying");
    }
}

int acme_post_as_get(acme_state &state, const char *url)
{
    // The payload is the empty string, not "{}", which ACME uses to tell the server that a
    // challenge is ready.
    return acme_post(state, url, "%s", "");
}

bool acme_error(const acme_state &state)
{
    if (!state.json)
        return false;
    const json_value_t *error = state.json.get();
    // A problem document is itself the error. Other JSON, such as a challenge that failed
    // validation, can carry one as an "error" object even under status 200; an "error" of another
    // type is ignored.
    if (!is_problem(state)) {
        error = json_find(state.json.get(), "error");
        if (error == nullptr || error->type != JSON_OBJECT)
            return false;
    }
    warnx("the server reported the following error:");
    json_dump(stderr, error);
    return true;
}

bool acme_confirmed(const acme_state &state, int status, int expected,
                    const char *failure, ...)
{
    // Status 0, for a request without a reply, lands here too. The result is false whether or not
    // acme_error finds something to print.
    if (status != expected) {
        va_list ap;
        va_start(ap, failure);
        vwarnx(failure, ap);
        va_end(ap);
        acme_error(state);
        return false;
    }
    // The expected status alone is not enough: a 200 whose JSON holds an error object still gives
    // false.
    return !acme_error(state);
}

const char *status_text(const json_value_t *node)
{
    // The result points into the string found in node, so it must be used before that JSON is
    // freed.
    const std::string *status = json_find_string(node, "status");
    return status != nullptr ? status->c_str() : "unknown";
}

bool acme_bootstrap(acme_state &state)
{
    const char *directory_url = state.directory_url.c_str();
    std::string shown = printable(directory_url);
    msg(1, "fetching directory at %s", shown.c_str());
    if (!acme_confirmed(state, acme_get(state, directory_url), 200,
                        "failed to fetch directory at %s", shown.c_str()))
        return false;
    // Taken out of the reply before the next acme_get, whose clear_reply would free it. new_nonce
    // points into this tree and is passed to that call as its URL.
    state.directory = std::move(state.json);

    const std::string *new_nonce = json_find_string(state.directory.get(), "newNonce");
    if (new_nonce == nullptr) {
        warnx("failed to find newNonce URL in directory");
        return false;
    }
    shown = printable(*new_nonce);
    msg(2, "fetching new nonce at %s", shown.c_str());
    // ACME answers a GET of newNonce with 204 and no body; the nonce itself reaches the state
    // through store_reply.
    return acme_confirmed(state, acme_get(state, new_nonce->c_str()), 204,
                          "failed to fetch new nonce at %s", shown.c_str());
}
