/*
 * Fetches a URL by GET or POST and hands back the whole reply, or nothing after the failure has
 * been reported on stderr. Both entry points fill in a request and pass it to perform, which
 * repeats attempt_transfer while the outcome is a plain failure. Each attempt has its own libcurl
 * handle and its own record, so nothing from a broken transfer leaks into the next. While the
 * transfer runs, libcurl calls the two callbacks, which grow the record through take_piece and
 * flag a text that would pass its bound. Those flags decide whether an aborted transfer may be
 * retried.
 */
#include "http/curl.h"

#include <cerrno>
#include <err.h>
#include <memory>
#include <unistd.h>

#include <curl/curl.h>

#include "support/alloc.h"
#include "support/printable.h"

// A const at namespace scope is private to its file by default; the extern declaration in the
// included header is what lets other files link to it.
const char *const USER_AGENT = "velko/1.0.19 (https://github.com/velko-acme/velko)";

namespace {

struct easy_cleanup {
    void operator()(CURL *handle) const { curl_easy_cleanup(handle); }
};
using easy_ptr = std::unique_ptr<CURL, easy_cleanup>;

struct slist_free_all {
    void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};
using slist_ptr = std::unique_ptr<curl_slist, slist_free_all>;

// Appends a piece delivered by libcurl. An exception must not unwind
// through libcurl's C frames, so running out of room ends here as false;
// std::string's append leaves the text as it was in that case.
bool append_piece(std::string &text, const char *data, size_t n) noexcept
{
    return try_allocating([&] { text.append(data, n); });
}

// True when n more bytes keep text within limit.
bool fits(const std::string &text, size_t n, size_t limit)
{
    // Testing n first keeps limit - n from wrapping, and no sum is formed that could overflow.
    // With limit 65536 and 17 bytes held, 65519 more fit but 65520 do not.
    return n <= limit && text.size() <= limit - n;
}

// URLs come from the server (directory entries, Location headers), so they
// must never make the client read local files or speak another protocol.
void restrict_protocols(CURL *handle)
{
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
#else
    // curl_easy_setopt is variadic and reads a long here, so the mask must have exactly that type.
    const long allowed = CURLPROTO_HTTP | CURLPROTO_HTTPS;
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS, allowed);
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS, allowed);
#endif
}

// The pointers are borrowed and must outlive the call. method only appears in messages; post_data
// alone decides which kind of request is sent.
struct request {
    const char *caller; // name that prefixes the messages
    const char *method;
    const char *url;
    const char *post_data; // null for GET
};

// perform retries only failed. cannot_start is a local set-up problem and refused is a reply over
// its bound.
enum class attempt_status { completed, failed, cannot_start, refused };

struct attempt_result {
    attempt_status status;
    std::optional<curldata_t> record; // set when completed
};

// Runs one transfer from a new handle and reports any problem itself. Redirects are not followed,
// as libcurl does so only on request: a 302 is a completed transfer with its Location header in
// the record.
attempt_result attempt_transfer(const request &req)
{
    easy_ptr handle(curl_easy_init());
    if (!handle) {
        warnx("%s: curl_easy_init failed", req.caller);
        return {attempt_status::cannot_start, std::nullopt};
    }
    curldata_t record;
    CURL *h = handle.get();
    curl_easy_setopt(h, CURLOPT_URL, req.url);
    restrict_protocols(h);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, curl_wcb);
    // libcurl keeps this address and passes it to the callback, so record must stay in place until
    // curl_easy_perform returns.
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &record);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, curl_hcb);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &record);
    curl_easy_setopt(h, CURLOPT_USERAGENT, USER_AGENT);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, HTTP_TRANSFER_TIMEOUT);
    slist_ptr header_list;
    if (req.post_data != nullptr) {
        // Setting the fields also turns the request into a POST. libcurl does not copy the text
        // and measures it with strlen, so it must be zero-terminated and live through the
        // transfer.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.post_data);
        header_list.reset(
            curl_slist_append(nullptr, "Content-Type: application/jose+json"));
        if (!header_list) {
            warnx("%s: curl_slist_append failed", req.caller);
            return {attempt_status::cannot_start, std::nullopt};
        }
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
    }

    CURLcode rc = curl_easy_perform(h);
    header_list.reset();
    // The flags come before rc because a refusing callback also makes libcurl return an error,
    // which would otherwise count as failed and be retried.
    if (record.headers_too_large) {
        warnx("%s: header block from %s larger than %zu bytes", req.caller,
              printable(req.url).c_str(), HTTP_HEADERS_MAX);
        return {attempt_status::refused, std::nullopt};
    }
    if (record.body_too_large) {
        warnx("%s: reply from %s larger than %zu bytes", req.caller,
              printable(req.url).c_str(), HTTP_BODY_MAX);
        return {attempt_status::refused, std::nullopt};
    }
    // A callback that ran out of memory sets no flag, so it ends up here and is tried again.
    if (rc != CURLE_OK) {
        warnx("%s: %s %s failed: %s", req.caller, req.method,
              printable(req.url).c_str(), curl_easy_strerror(rc));
        return {attempt_status::failed, std::nullopt};
    }
    // Set beforehand so that -1 remains if curl_easy_getinfo stores nothing.
    record.code = -1;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &record.code);
    return {attempt_status::completed, std::move(record)};
}

std::optional<curldata_t> perform(const request &req)
{
    for (int attempt = 1; attempt <= HTTP_ATTEMPTS; ++attempt) {
        attempt_result result = attempt_transfer(req);
        // Only a completed attempt carries a record; for cannot_start and refused this returns
        // nullopt at once.
        if (result.status != attempt_status::failed)
            return std::move(result.record);
        // No pause follows the last attempt: three attempts wait twice, 10 seconds in all.
        if (attempt < HTTP_ATTEMPTS) {
            warnx("%s: waiting %u seconds before retrying", req.caller, HTTP_RETRY_DELAY);
            sleep(HTTP_RETRY_DELAY);
        }
    }
    return std::nullopt;
}

// Appends a piece to text unless it would pass limit; returns the bytes
// taken, 0 to make libcurl abandon the transfer.
size_t take_piece(std::string &text, size_t limit, bool &too_large,
                  const char *data, size_t n, const char *caller)
{
    // A piece is taken whole or not at all, so a refused one leaves text unchanged.
    if (!fits(text, n, limit)) {
        too_large = true;
        return 0;
    }
    if (!append_piece(text, data, n)) {
        warn("%s: realloc failed", caller);
        return 0;
    }
    // libcurl gives up when the count differs from what it delivered, so an empty piece answered
    // with 0 is no error.
    return n;
}

} // namespace

// Called for status lines and empty lines too, and for every header section, so the bound applies
// to their sum.
size_t curl_hcb(char *data, size_t size, size_t count, void *record)
{
    curldata_t *reply = static_cast<curldata_t *>(record);
    return take_piece(reply->headers, HTTP_HEADERS_MAX, reply->headers_too_large,
                      data, size * count, "curl_hcb");
}

size_t curl_wcb(char *data, size_t size, size_t count, void *record)
{
    curldata_t *reply = static_cast<curldata_t *>(record);
    return take_piece(reply->body, HTTP_BODY_MAX, reply->body_too_large, data,
                      size * count, "curl_wcb");
}

std::optional<curldata_t> curl_get(const char *url)
{
    return perform({"curl_get", "GET", url, nullptr});
}

// data must not be null, since perform would then send a GET.
std::optional<curldata_t> curl_post(const char *url, const char *data)
{
    return perform({"curl_post", "POST", url, data});
}
