// HTTP GET and POST over libcurl, capturing the whole reply.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

// Product token, a blank and the project's address in parentheses.
extern const char *const USER_AGENT;
inline constexpr int HTTP_ATTEMPTS = 3;
inline constexpr unsigned HTTP_RETRY_DELAY = 5; // seconds
// An attempt that has not completed this long after it started (connecting
// included) fails like any other failed transfer, so that a silent server
// cannot hold a run forever.
inline constexpr long HTTP_TRANSFER_TIMEOUT = 30; // seconds

// Largest body and header block kept from one reply. Every ACME reply is far
// smaller (a certificate chain is a few KB); a bigger one is refused rather
// than buffered and parsed.
inline constexpr size_t HTTP_BODY_MAX = 1048576;
inline constexpr size_t HTTP_HEADERS_MAX = 65536;

// One reply: the body and the raw header block (status lines, header lines
// and the closing empty lines of every header section, as received).
struct curldata_t {
    std::string body;
    std::string headers;
    long code = 0; // HTTP status; -1 when the library did not report one
    // Set by the callbacks when a piece was refused because it would have
    // taken the text past its bound.
    bool body_too_large = false;
    bool headers_too_large = false;
};

// libcurl's header and write callbacks: each appends the piece to the
// headers or body of the curldata_t passed as record and returns the bytes
// taken, or 0 when the text cannot grow (after a message) or would grow past
// HTTP_HEADERS_MAX or HTTP_BODY_MAX (setting the record's flag), which makes
// libcurl abandon the transfer.
size_t curl_hcb(char *data, size_t size, size_t count, void *record);
size_t curl_wcb(char *data, size_t size, size_t count, void *record);

// Transfers that fail are tried again, HTTP_ATTEMPTS in all,
// HTTP_RETRY_DELAY seconds apart; each attempt is given
// HTTP_TRANSFER_TIMEOUT seconds. Any completed transfer is returned,
// whatever its HTTP status. Only http:// and https:// URLs are fetched; any
// other scheme fails (and is tried again) like any other failed transfer.
// A reply over its size bounds ends the request at once, without another
// attempt: the server sent it whole and would only send it again.
std::optional<curldata_t> curl_get(const char *url);

// POSTs data (the JWS) as "application/jose+json".
std::optional<curldata_t> curl_post(const char *url, const char *data);
