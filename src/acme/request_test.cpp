/*
 * Tests header lookup and media type matching on plain strings, then bootstrap, posting and error
 * reporting against local servers with scripted replies. A typical network test queues its
 * replies, points a test_state at the server's /dir, bootstraps, posts, and compares the returned
 * status, the state left behind, stderr and the posts the server recorded. The bootstrap has to
 * come first, because it obtains the nonce that the first post spends. The order of the scripted
 * replies matters too: the nonce in one reply goes into the next request.
 */
#include "acme/request.h"

#include <gtest/gtest.h>

#include "fixtures/fake_acme.h"
#include "support/msg.h"

namespace {

// The pointer is not used again; its initializer registers the environment before main runs the
// tests. googletest takes ownership of the object, so nothing here may delete it.
testing::Environment *const libraries =
    testing::AddGlobalTestEnvironment(new acme_libraries);

// A value of nullopt means the header was not found, while an empty string means it was found with
// nothing after the separator.
struct header_case {
    std::string block;
    std::optional<std::string> value;
};

TEST(find_header, matches_the_name_in_any_case_and_keeps_the_value)
{
    // The separator is a colon and exactly one space: "Replay-Nonce:abc" is no match, and a second
    // space stays in the value, giving " two". The value must end in CRLF, so a bare newline gives
    // no match either. Of two matching headers the first wins, and a longer name that merely ends
    // in the wanted one does not count.
    const std::vector<header_case> cases = {
        {"HTTP/1.1 204 No Content\r\nReplay-Nonce: abc\r\n\r\n", "abc"},
        {"HTTP/2 204\r\nreplay-nonce: AbC_-9\r\n\r\n", "AbC_-9"},
        {"HTTP/2 204\r\nREPLAY-NONCE: Mixed\r\n\r\n", "Mixed"},
        {"HTTP/1.1 204 No Content\r\nReplay-Nonce: first\r\nreplay-nonce: second\r\n\r\n",
         "first"},
        {"HTTP/1.1 204 No Content\r\nReplay-Nonce:abc\r\n\r\n", std::nullopt},
        {"HTTP/1.1 204 No Content\r\nReplay-Nonce:  two\r\n\r\n", " two"},
        {"HTTP/1.1 204 No Content\r\nReplay-Nonce: bare\n\r\n", std::nullopt},
        {"HTTP/1.1 204 No Content\r\nReplay-Nonce: \r\n\r\n", ""},
        {"HTTP/1.1 204 No Content\r\nX-Replay-Nonce: no\r\n\r\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const header_case &c : cases)
        EXPECT_EQ(find_header(c.block, "Replay-Nonce"), c.value) << c.block;
}

TEST(media_type_is, compares_the_type_before_parameters_ignoring_case)
{
    EXPECT_TRUE(media_type_is("application/problem+json", "application/problem+json"));
    EXPECT_TRUE(media_type_is("APPLICATION/Problem+JSON", "application/problem+json"));
    EXPECT_TRUE(media_type_is("application/problem+json; charset=utf-8",
                              "application/problem+json"));
    // Blanks before the type and between the type and the semicolon are ignored.
    EXPECT_TRUE(media_type_is(" application/problem+json ;charset=utf-8",
                              "application/problem+json"));
    EXPECT_FALSE(media_type_is("application/json", "application/problem+json"));
    // Sharing a prefix is not enough; the whole type up to the parameters has to match.
    EXPECT_FALSE(media_type_is("application/problem+jsonx", "application/problem+json"));
    EXPECT_FALSE(media_type_is("", "application/problem+json"));
}

// Builds a 400 reply whose body is an ACME problem document of the given type. An empty nonce
// leaves the Replay-Nonce header out altogether, which is how a test scripts a reply that permits
// no retry.
std::string problem(const std::string &type, const std::string &content_type,
                    const std::string &nonce)
{
    std::vector<std::string> headers{"Content-Type: " + content_type};
    if (!nonce.empty())
        headers.push_back("Replay-Nonce: " + nonce);
    return http_reply(400, headers,
                      "{\"type\":\"urn:ietf:params:acme:error:" + type +
                          "\",\"detail\":\"scripted\"}");
}

// Cuts the nonce out of the decoded protected header of a recorded post. The header must contain
// the key. For {"nonce":"n2"} the key is found at 1 and is 9 long, so the value starts at 10; the
// next quote is at 12, which leaves 2 characters, "n2".
std::string nonce_of(const http_request &post)
{
    std::string header = jws_part(post.body, "protected");
    std::string key = "\"nonce\":\"";
    size_t n = header.find(key) + key.size();
    return header.substr(n, header.find('"', n) - n);
}

// Three badNonce replies lead to three posts: the first with the bootstrap nonce, then retries
// with n2 and n3. The third rejection is returned to the caller as 400. The spellings of the
// content type differ, so the retry must not depend on case or on parameters.
TEST(acme_post, repeats_after_bad_nonce_with_each_new_nonce_then_gives_up)
{
    fake_acme server({problem("badNonce", "application/problem+json; charset=utf-8", "n2"),
                      problem("badNonce", "application/problem+json", "n3"),
                      problem("badNonce", "Application/Problem+Json", "n4")});
    test_state t(server.url("/dir"));
    ASSERT_TRUE(acme_bootstrap(t.state));
    verbosity = 1;
    testing::internal::CaptureStderr();
    int status = acme_post(t.state, server.url("/new-acct").c_str(), "%s", "{}");
    std::string err = testing::internal::GetCapturedStderr();
    // Put back before the first ASSERT, which could leave the test early and let the raised global
    // level leak into later tests.
    verbosity = 0;
    EXPECT_EQ(status, 400);
    std::vector<http_request> posts = server.posts();
    ASSERT_EQ(posts.size(), 3u);
    EXPECT_EQ(nonce_of(posts[0]), "first-nonce");
    EXPECT_EQ(nonce_of(posts[1]), "n2");
    EXPECT_EQ(nonce_of(posts[2]), "n3");
    size_t lines = 0;
    // Stepping one past each match keeps find from returning the same one forever.
    for (size_t at = 0; (at = err.find("acme_post: server rejected nonce, retrying\n", at)) !=
                        std::string::npos;
         at++)
        lines++;
    EXPECT_EQ(lines, 2u);
    // The nonce of the last rejection was not spent by a retry, so it stays for the next request.
    EXPECT_EQ(t.state.nonce, "n4");
}

TEST(acme_post, a_bad_nonce_reply_without_a_nonce_is_not_repeated)
{
    fake_acme server({problem("badNonce", "application/problem+json", "")});
    test_state t(server.url("/dir"));
    ASSERT_TRUE(acme_bootstrap(t.state));
    EXPECT_EQ(acme_post(t.state, server.url("/x").c_str(), "%s", ""), 400);
    EXPECT_EQ(server.posts().size(), 1u);
    testing::internal::CaptureStderr();
    // The first post used up the bootstrap nonce and the reply brought no other, so this call ends
    // before sending. Its result is 0, which is no HTTP status.
    EXPECT_EQ(acme_post(t.state, server.url("/x").c_str(), "%s", ""), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              line("acme_post: need a nonce first"));
}

TEST(acme_post, without_a_usable_nonce_nothing_is_sent)
{
    // The first reply carries no nonce, the second one that is not base64url
    // and could break out of the protected header.
    fake_acme server({http_reply(200, {"Content-Type: application/json"}, "{}"),
                      http_reply(200, {"Replay-Nonce: a\"b"}, "")});
    test_state t(server.url("/dir"));
    ASSERT_TRUE(acme_bootstrap(t.state));
    EXPECT_EQ(acme_post(t.state, server.url("/one").c_str(), "%s", ""), 200);
    // A nonce serves once: it is gone after the post even though the reply supplied no
    // replacement.
    EXPECT_FALSE(t.state.nonce);
    testing::internal::CaptureStderr();
    EXPECT_EQ(acme_post(t.state, server.url("/two").c_str(), "%s", ""), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("acme_post: need a nonce first\n"), std::string::npos) << err;
    // The previous reply stays in place.
    EXPECT_EQ(t.state.body, "{}");
    EXPECT_EQ(server.posts().size(), 1u);
}

TEST(acme_post, lower_case_headers_carry_the_nonce_and_content_type)
{
    // Written out as raw text to control the case of the header names. The content-length must
    // equal the body's size, 18 bytes for {"status":"valid"}.
    fake_acme server({"HTTP/1.1 200 OK\r\nreplay-nonce: lower\r\ncontent-type: "
                      "application/json\r\nlocation: https://acct/1\r\ncontent-length: "
                      "18\r\n\r\n{\"status\":\"valid\"}"});
    test_state t(server.url("/dir"));
    ASSERT_TRUE(acme_bootstrap(t.state));
    EXPECT_EQ(acme_post(t.state, server.url("/p").c_str(), "%s", ""), 200);
    EXPECT_EQ(t.state.nonce, "lower");
    EXPECT_EQ(t.state.content_type, "application/json");
    // The body is parsed only if the lower-case content-type header was recognized as JSON.
    ASSERT_TRUE(t.state.json);
    EXPECT_EQ(location_header(t.state), "https://acct/1");
}

TEST(acme_post, urls_that_could_break_the_protected_header_are_refused)
{
    // No replies are scripted, since no post is expected to arrive.
    fake_acme server({});
    test_state t(server.url("/dir"));
    ASSERT_TRUE(acme_bootstrap(t.state));
    for (const char *url : {"https://x/\"y", "https://x/\\y", "https://x/\ny"}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(acme_post(t.state, url, "%s", ""), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  line("acme_post: refusing a URL that holds '\"', '\\' or a control "
                       "character"));
    }
    // The URL argument is fine this time; the quote sits in the account URL, which goes into the
    // protected header as the key id.
    t.state.account_url = "https://acct/\"1";
    EXPECT_EQ(acme_post(t.state, server.url("/x").c_str(), "%s", ""), 0);
    EXPECT_TRUE(server.posts().empty());
}

TEST(acme_error, problem_documents_with_and_without_parameters)
{
    // These replies pair up by position with the entries of expected below. The nonces a to d let
    // each following post go out.
    fake_acme server({problem("malformed", "application/problem+json", "a"),
                      problem("malformed", "application/problem+json; charset=utf-8", "b"),
                      http_reply(200, {"Content-Type: application/json", "Replay-Nonce: c"},
                                 "{\"error\":{\"type\":\"x\"}}"),
                      http_reply(200, {"Content-Type: application/json", "Replay-Nonce: d"},
                                 "{\"error\":\"text\"}"),
                      http_reply(400, {"Content-Type: text/plain", "Replay-Nonce: e"},
                                 "{\"type\":\"x\"}")});
    test_state t(server.url("/dir"));
    ASSERT_TRUE(acme_bootstrap(t.state));
    struct expectation {
        bool printed;
        std::string dump;
    };
    // The third reply has status 200, yet its error object is reported, and the dump shows that
    // inner object rather than the whole body. The fourth has an error member that is a string,
    // and the fifth has a type member but is served as text/plain; neither is reported.
    const std::vector<expectation> expected = {
        {true, "{\n    \"type\": \"urn:ietf:params:acme:error:malformed\",\n    \"detail\": "
               "\"scripted\"\n}\n"},
        {true, "{\n    \"type\": \"urn:ietf:params:acme:error:malformed\",\n    \"detail\": "
               "\"scripted\"\n}\n"},
        {true, "{\n    \"type\": \"x\"\n}\n"},
        {false, ""},
        {false, ""},
    };
    for (const expectation &e : expected) {
        acme_post(t.state, server.url("/p").c_str(), "%s", "");
        // Capturing starts after the post, so that the comparison sees the output of acme_error
        // alone.
        testing::internal::CaptureStderr();
        EXPECT_EQ(acme_error(t.state), e.printed);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, e.printed ? line("the server reported the following error:") + e.dump
                                 : "");
    }
}

TEST(acme_bootstrap, reports_what_went_wrong)
{
    {
        // Each block scripts the directory request itself, which is why it uses loopback_server
        // directly.
        loopback_server server({http_reply(404, {}, "")});
        test_state t(server.url("/dir"));
        testing::internal::CaptureStderr();
        EXPECT_FALSE(acme_bootstrap(t.state));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  line("failed to fetch directory at " + server.url("/dir")));
    }
    {
        // The handler needs the server's own URL, which is not available until the server is
        // constructed. It therefore captures this pointer by reference, and the pointer must be
        // set before the first request arrives.
        loopback_server *self = nullptr;
        loopback_server server([&self](const http_request &r) {
            if (r.target == "/dir")
                return http_reply(200, {"Content-Type: application/json"},
                                  "{\"newNonce\":\"" + self->url("/nonce") + "\"}");
            // A nonce in the header is not enough: with status 200 the fetch is still expected to
            // fail.
            return http_reply(200, {"Replay-Nonce: x"}, "");
        });
        self = &server;
        test_state t(server.url("/dir"));
        testing::internal::CaptureStderr();
        EXPECT_FALSE(acme_bootstrap(t.state));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  line("failed to fetch new nonce at " + server.url("/nonce")));
    }
    {
        // A problem document served with 200 still fails, without the
        // "failed to fetch" line.
        loopback_server server({http_reply(200, {"Content-Type: application/problem+json"},
                                           "{\"type\":\"x\"}")});
        test_state t(server.url("/dir"));
        testing::internal::CaptureStderr();
        EXPECT_FALSE(acme_bootstrap(t.state));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  line("the server reported the following error:") +
                      "{\n    \"type\": \"x\"\n}\n");
    }
    {
        // The fetch itself succeeds here, but HTML yields no JSON object in which newNonce could
        // be found.
        loopback_server server({http_reply(200, {"Content-Type: text/html"}, "<html>")});
        test_state t(server.url("/dir"));
        testing::internal::CaptureStderr();
        EXPECT_FALSE(acme_bootstrap(t.state));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  line("failed to find newNonce URL in directory"));
    }
}

} // namespace
