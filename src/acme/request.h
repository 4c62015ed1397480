// The road to the ACME server: unsigned GETs, signed POSTs with nonce
// handling, reply headers and the server's error documents.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "acme/state.h"

// Most POSTs that one acme_post sends: the first and two repeats after
// badNonce rejections.
inline constexpr int BADNONCE_MAX_POSTS = 3;

// Value of the first header line "NAME: VALUE\r\n" of a raw header block.
// The name matches regardless of letter case (HTTP/2 sends lower case); the
// value is returned as sent.
std::optional<std::string> find_header(const std::string &headers,
                                       const char *name);

// True when the media type of a Content-Type value (the part before any ';',
// trimmed) equals media_type, ignoring letter case.
bool media_type_is(std::string_view content_type, std::string_view media_type);

// True when text may be pasted into a JSON string of a request: no double
// quote, backslash or control byte.
bool json_safe(std::string_view text);

// The Location header of the last reply; none when missing or empty, and
// none after a line of its own when it holds characters that could not be
// sent back.
std::optional<std::string> location_header(const acme_state &state);

// GET url; returns the HTTP status, or 0 when no reply arrived.
int acme_get(acme_state &state, const char *url);

// POSTs the formatted payload as a JWS signed with the account key; returns
// the HTTP status of the last reply, or 0 when none arrived.
[[gnu::format(printf, 3, 4)]] int acme_post(acme_state &state, const char *url,
                                            const char *fmt, ...);

// POST-as-GET: a signed request with an empty payload.
int acme_post_as_get(acme_state &state, const char *url);

// Prints the problem document or "error" object of the last reply; true when
// it printed one.
bool acme_error(const acme_state &state);

// True when the request was answered with the expected status and no error.
// A refusal prints the formatted line, then the server's explanation.
[[gnu::format(printf, 4, 5)]] bool acme_confirmed(const acme_state &state, int status,
                                                  int expected, const char *failure, ...);

// The "status" member of a reply or resource, for messages; "unknown" when
// it has none.
const char *status_text(const json_value_t *node);

// Fetches the directory and a first nonce.
bool acme_bootstrap(acme_state &state);
