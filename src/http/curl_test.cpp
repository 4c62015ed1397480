/*
 * Tests the HTTP client against small servers on the local machine that play back prepared raw
 * replies and record the requests they receive. The tests check what is sent, that a reply comes
 * back byte for byte, how the size bounds act both in the callbacks and over a real transfer, and
 * when a request is repeated. Many run through fetch so that GET and POST meet the same
 * expectations. Messages are compared as exact stderr text, which depends on the program name set
 * by the environment before the first test. The retry tests really wait out the pauses between
 * attempts.
 */
#include "http/curl.h"

#include "fixtures/loopback_server.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <curl/curl.h>
#include <string>
#include <vector>

namespace {

// libcurl's global start-up, as main does it before the first request.
class curl_environment : public testing::Environment {
public:
    void SetUp() override
    {
        // The warn functions prefix each line with this name, and the expected messages below
        // begin with "velko: ". Without it the prefix would be the test binary's name.
        program_invocation_short_name = const_cast<char *>("velko");
        ASSERT_EQ(curl_global_init(CURL_GLOBAL_ALL), CURLE_OK);
    }
    void TearDown() override { curl_global_cleanup(); }
};

// gtest owns registered environments.
[[maybe_unused]] testing::Environment *const curl_env =
    testing::AddGlobalTestEnvironment(new curl_environment);

enum class method { get, post };

const char *method_name(method m)
{
    return m == method::get ? "GET" : "POST";
}

// data is used only for a POST; the default serves tests that do not care what is sent.
std::optional<curldata_t> fetch(method m, const std::string &url,
                                const char *data = "{\"payload\":\"\"}")
{
    return m == method::get ? curl_get(url.c_str()) : curl_post(url.c_str(), data);
}

// The header section at the start of a raw reply.
std::string head_of(const std::string &reply)
{
    // The 4 keeps the closing empty line in the result: "HTTP/1.1 200 OK\r\n\r\nhi" gives the
    // first 19 bytes. Only the first section is returned, and reply must contain an empty line.
    return reply.substr(0, reply.find("\r\n\r\n") + 4);
}

// Written out again instead of using the constant, so that a change to USER_AGENT makes the tests
// fail until it is confirmed here.
const std::string EXPECTED_USER_AGENT =
    "velko/1.0.19 (https://github.com/velko-acme/velko)";

TEST(CurlRequest, PostSendsBodyAsJoseJsonWithUserAgent)
{
    const std::string small = R"({"protected":"eyJ","payload":"","signature":"c2ln"})";
    // 64 KiB shows that a body much larger than a typical message still arrives whole.
    const std::string large(64 * 1024, 'j');
    for (const std::string &data : {small, large}) {
        SCOPED_TRACE(data.size());
        loopback_server srv({http_reply(200, {}, "ok")});
        std::optional<curldata_t> reply =
            curl_post(srv.url("/acme/new-order").c_str(), data.c_str());
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->code, 200);
        EXPECT_EQ(reply->body, "ok");

        std::vector<http_request> seen = srv.requests();
        // Also proves that a successful POST is sent only once.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method, "POST");
        EXPECT_EQ(seen[0].target, "/acme/new-order");
        EXPECT_EQ(seen[0].body, data);
        EXPECT_EQ(seen[0].header("User-Agent"), EXPECTED_USER_AGENT);
        EXPECT_EQ(seen[0].header("Content-Type"), "application/jose+json");
        // This is the type libcurl gives a POST by default; it must be replaced by the JOSE type,
        // not sent beside it.
        EXPECT_EQ(seen[0].headers.find("application/x-www-form-urlencoded"),
                  std::string::npos);
    }
}

TEST(CurlRequest, GetSendsUserAgentAndNoContentType)
{
    EXPECT_EQ(USER_AGENT, EXPECTED_USER_AGENT);
    loopback_server srv({http_reply(200, {}, "{}")});
    ASSERT_TRUE(curl_get(srv.url("/directory").c_str()));

    std::vector<http_request> seen = srv.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].request_line, "GET /directory HTTP/1.1");
    EXPECT_EQ(seen[0].header("User-Agent"), EXPECTED_USER_AGENT);
    // A GET sets no header list, so the request must carry no content type at all.
    EXPECT_FALSE(seen[0].header("Content-Type"));
    EXPECT_EQ(seen[0].body, "");
}

// Every completed transfer is one attempt whose reply comes back as sent,
// header block byte for byte.
TEST(CurlReply, CompletedTransfersReturnTheReplyAsSent)
{
    struct reply_case {
        const char *what;
        int status;
        std::string raw;
    };
    // Has no replies to give and serves only as the redirect target. Any request it records would
    // mean that a Location header had been followed.
    loopback_server probe(std::vector<std::string>{});
    const std::vector<reply_case> cases = {
        {"not found", 404,
         http_reply(404, {"Content-Type: application/problem+json"},
                    R"({"type":"urn:ietf:params:acme:error:malformed"})")},
        {"server error", 500, http_reply(500, {}, "oops")},
        {"redirect not followed", 302,
         http_reply(302, {"Location: " + probe.url("/elsewhere")}, "")},
        {"no body", 204, http_head(204, {"Replay-Nonce: abc"})},
        {"headers in any case and spacing", 200,
         http_reply(200,
                    {"replay-nonce: lower", "CONTENT-TYPE: application/json",
                     "X-Spaced:   three", "X-Empty:"},
                    "{}")},
    };
    for (const reply_case &c : cases) {
        for (method m : {method::get, method::post}) {
            SCOPED_TRACE(std::string(c.what) + " " + method_name(m));
            // A new server with a single reply for each method, so the request count below belongs
            // to this one fetch.
            loopback_server srv({c.raw});
            std::optional<curldata_t> reply = fetch(m, srv.url("/x"));
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->code, c.status);
            // The spacing and letter case of the header lines must survive, as the block is
            // compared raw and not parsed.
            EXPECT_EQ(reply->headers, head_of(c.raw));
            EXPECT_EQ(reply->body, c.raw.substr(head_of(c.raw).size()));
            EXPECT_EQ(srv.requests().size(), 1u);
        }
    }
    EXPECT_TRUE(probe.requests().empty());
}

// Bodies are counted in bytes, not ended at a zero. The largest is 1024 * 1024 = 1048576 bytes,
// exactly HTTP_BODY_MAX, so it also shows that a body at the bound is accepted.
TEST(CurlReply, BodyKeepsEveryByte)
{
    std::string all_bytes;
    for (int i = 0; i < 1024 * 1024; ++i)
        all_bytes.push_back(static_cast<char>(i % 256));
    // The explicit lengths keep the zero bytes, which a plain literal would cut off: "a\0b\0\0c"
    // is 6 bytes, not 1.
    const std::vector<std::string> bodies = {
        "",
        std::string("\0", 1),
        std::string("a\0b\0\0c", 6),
        all_bytes, // arrives in many pieces
    };
    for (const std::string &body : bodies) {
        SCOPED_TRACE(body.size());
        loopback_server srv({http_reply(200, {}, body)});
        std::optional<curldata_t> reply = curl_get(srv.url().c_str());
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->body.size(), body.size());
        // Compared as a bool so that a mismatch does not print a megabyte of text; the size check
        // above gives the readable hint.
        EXPECT_TRUE(reply->body == body);
    }
}

TEST(CurlReply, BodyEndedByClosedConnection)
{
    // With no Content-Length, only the closed connection marks the end of the body, and that must
    // count as a completed transfer and not as a failure.
    const std::string raw = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end";
    loopback_server srv({raw});
    std::optional<curldata_t> reply = curl_get(srv.url().c_str());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->headers, head_of(raw));
    EXPECT_EQ(reply->body, "until the end");
}

TEST(CurlReply, InterimResponseStaysFirstInHeaderBlock)
{
    // Both header sections reach the header callback, so both are kept in order, while the status
    // code is that of the final reply: 201, not 100.
    const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
    const std::string final_reply = http_reply(201, {"Location: /acme/acct/1"}, "{}");
    for (method m : {method::get, method::post}) {
        SCOPED_TRACE(method_name(m));
        loopback_server srv({interim + final_reply});
        std::optional<curldata_t> reply = fetch(m, srv.url());
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->code, 201);
        EXPECT_EQ(reply->headers, interim + head_of(final_reply));
        EXPECT_EQ(reply->body, "{}");
    }
}

// A piece that would take a text past its bound, or that cannot be stored
// at all, must come back as 0 (libcurl then abandons the transfer), never as
// an exception through libcurl's frames; the text stays as it was and the
// record says which text refused it.
TEST(CurlCallbacks, PieceBeyondTheBoundIsRefused)
{
    // Pointers to members let the same steps run for both callbacks, each with its own text, flag
    // and limit.
    struct callback_case {
        const char *name;
        size_t (*callback)(char *, size_t, size_t, void *);
        std::string curldata_t::*text;
        bool curldata_t::*too_large;
        size_t limit;
    };
    const std::vector<callback_case> cases = {
        {"curl_hcb", curl_hcb, &curldata_t::headers, &curldata_t::headers_too_large,
         HTTP_HEADERS_MAX},
        {"curl_wcb", curl_wcb, &curldata_t::body, &curldata_t::body_too_large,
         HTTP_BODY_MAX},
    };
    for (const callback_case &c : cases) {
        SCOPED_TRACE(c.name);
        // One byte longer than the limit, so that the piece of limit - 16 bytes used below is
        // really backed by memory.
        std::string piece(c.limit + 1, 'h');
        curldata_t record;
        ASSERT_EQ(c.callback(piece.data(), 1, 17, &record), 17u);
        ASSERT_EQ(record.*c.text, piece.substr(0, 17));

        // 17 bytes are held, so limit - 16 more would make limit + 1. The callback must stay
        // silent about it: the message for an oversized reply comes from the code that runs the
        // transfer.
        testing::internal::CaptureStderr();
        // One byte over, then a count that no text could ever hold.
        EXPECT_EQ(c.callback(piece.data(), 1, c.limit - 16, &record), 0u);
        EXPECT_TRUE(record.*c.too_large);
        // Refused on the count alone, before data is read, so the short buffer behind it does not
        // matter.
        EXPECT_EQ(c.callback(piece.data(), 1, std::string().max_size(), &record), 0u);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(record.*c.text, piece.substr(0, 17));

        // Exactly up to the bound is taken.
        curldata_t full;
        EXPECT_EQ(c.callback(piece.data(), 1, 17, &full), 17u);
        // 17 + (limit - 17) is exactly the limit, which is still allowed and must leave the flag
        // unset.
        EXPECT_EQ(c.callback(piece.data(), 1, c.limit - 17, &full), c.limit - 17);
        EXPECT_EQ((full.*c.text).size(), c.limit);
        EXPECT_FALSE(full.*c.too_large);
        // A single byte more tips the full text over.
        EXPECT_EQ(c.callback(piece.data(), 1, 1, &full), 0u);
        EXPECT_TRUE(full.*c.too_large);
    }
}

// A reply over a bound ends the request after one attempt, with one line
// that names it: the server would only send it again.
TEST(CurlReply, OversizedReplyIsRefusedWithoutRetry)
{
    struct oversized_case {
        const char *what;
        std::string raw;
        std::string refused; // "reply" or "header block"
        size_t bound;
    };
    // 70 lines of more than 1000 bytes each make over 70000 bytes, past the 65536 allowed, though
    // each line alone is far below it.
    std::vector<std::string> many_headers;
    for (int i = 0; i < 70; i++)
        many_headers.push_back("Link: <https://example.com/" + std::string(1000, 'l') + ">");
    // Twice the body bound. The case without a length shows that the bound rests on the bytes
    // received and not on an announced size.
    const std::string two_mib(2 * 1024 * 1024, 'b');
    const std::vector<oversized_case> cases = {
        {"body of 2 MiB", http_reply(200, {"Content-Type: application/json"}, two_mib),
         "reply", HTTP_BODY_MAX},
        {"body one byte over", http_reply(200, {}, two_mib.substr(0, HTTP_BODY_MAX + 1)),
         "reply", HTTP_BODY_MAX},
        {"body without a length",
         "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + two_mib, "reply", HTTP_BODY_MAX},
        {"header block", http_reply(200, many_headers, "{}"), "header block",
         HTTP_HEADERS_MAX},
    };
    for (const oversized_case &c : cases) {
        for (method m : {method::get, method::post}) {
            SCOPED_TRACE(std::string(c.what) + " " + method_name(m));
            // The reply is offered twice, so a wrong second attempt would be answered and show up
            // in the request count instead of failing to connect.
            loopback_server srv({c.raw, c.raw});
            std::string url = srv.url("/big");
            testing::internal::CaptureStderr();
            std::optional<curldata_t> reply = fetch(m, url);
            std::string err = testing::internal::GetCapturedStderr();
            EXPECT_FALSE(reply);
            // The whole of stderr is compared, so a line about waiting or a second report would
            // fail the test.
            EXPECT_EQ(err, std::string("velko: ") + (m == method::get ? "curl_get" : "curl_post") +
                               ": " + c.refused + " from " + url + " larger than " +
                               std::to_string(c.bound) + " bytes\n");
            EXPECT_EQ(srv.requests().size(), 1u);
        }
    }
}

// Three failed attempts with two pauses in between, then none.
void expect_three_failures(method m, const std::string &url, CURLcode error)
{
    const std::string caller = m == method::get ? "curl_get" : "curl_post";
    const std::string failed = "velko: " + caller + ": " + method_name(m) + " " + url +
                               " failed: " + curl_easy_strerror(error) + "\n";
    // The 5 is spelled out, so it has to be changed together with HTTP_RETRY_DELAY.
    const std::string waiting =
        "velko: " + caller + ": waiting 5 seconds before retrying\n";

    auto start = std::chrono::steady_clock::now();
    testing::internal::CaptureStderr();
    std::optional<curldata_t> reply = fetch(m, url);
    std::string err = testing::internal::GetCapturedStderr();
    auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_FALSE(reply);
    EXPECT_EQ(err, failed + waiting + failed + waiting + failed);
    // Two pauses of 5 seconds less a 100 ms allowance: at least 9.9 seconds must pass. There is no
    // upper limit, so a slow machine does not fail the test.
    EXPECT_GE(elapsed, std::chrono::seconds(2 * HTTP_RETRY_DELAY) -
                           std::chrono::milliseconds(100));
}

TEST(CurlRetry, UnreachableServerIsTriedThreeTimes)
{
    // Stays in scope until the function ends, and so through all three attempts on its port.
    refusing_port closed;
    std::string url = "http://127.0.0.1:" + std::to_string(closed.port()) + "/dir";
    expect_three_failures(method::get, url, CURLE_COULDNT_CONNECT);
}

// A URL from the server must not make the client read local files.
TEST(CurlRetry, SchemeOtherThanHttpIsRefused)
{
    // /dev/null exists and is readable, so the error can only come from the scheme. Using POST
    // here covers the other method, as the test above uses GET.
    expect_three_failures(method::post, "file:///dev/null", CURLE_UNSUPPORTED_PROTOCOL);
}

} // namespace
