// HTTP GET and POST over libcurl, capturing the whole reply.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

// Product token, a blank and the project's address in parentheses.
extern const char *const USER_AGENT;
inline constexpr int HTTP_ATTEMPTS = 3;
inline constexpr unsigned HTTP_RETRY_DELAY = 5; // seconds

// One reply: the body and the raw header block (status lines, header lines
// and the closing empty lines of every header section, as received).
struct curldata_t {
    std::string body;
    std::string headers;
    long code = 0; // HTTP status; -1 when the library did not report one
};

// libcurl's header and write callbacks: each appends the piece to the
// headers or body of the curldata_t passed as record and returns the bytes
// taken, or 0 (after a message) when the text cannot grow, which makes
// libcurl abandon the transfer.
size_t curl_hcb(char *data, size_t size, size_t count, void *record);
size_t curl_wcb(char *data, size_t size, size_t count, void *record);

// Transfers that fail are tried again, HTTP_ATTEMPTS in all,
// HTTP_RETRY_DELAY seconds apart. Any completed transfer is returned,
// whatever its HTTP status. Only http:// and https:// URLs are fetched; any
// other scheme fails (and is tried again) like any other failed transfer.
std::optional<curldata_t> curl_get(const char *url);

// POSTs data (the JWS) as "application/jose+json".
std::optional<curldata_t> curl_post(const char *url, const char *data);
