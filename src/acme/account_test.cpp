#include "acme/account.h"

#include <gtest/gtest.h>

#include "acme/request.h"
#include "fixtures/acme_replies.h"
#include "fixtures/fake_acme.h"

namespace {

// Runs op on a bootstrapped state and returns what it printed.
template <typename Op>
std::string printed(test_state &t, Op op, bool expected)
{
    EXPECT_TRUE(acme_bootstrap(t.state));
    testing::internal::CaptureStderr();
    EXPECT_EQ(op(t.state), expected);
    return testing::internal::GetCapturedStderr();
}

TEST(account_new, without_terms_nothing_is_asked_and_terms_are_still_agreed)
{
    fake_acme server({absent_account(), account_reply(201, "{\"status\":\"valid\"}")});
    test_state t(server.url("/dir"));
    std::string err = printed(t, [](acme_state &s) { return account_new(s, false); }, true);
    EXPECT_EQ(err, "");
    std::vector<http_request> posts = server.posts();
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(jws_part(posts[0].body, "payload"), "{\"onlyReturnExisting\":true}");
    EXPECT_EQ(jws_part(posts[1].body, "payload"), "{\"termsOfServiceAgreed\":true}");
    EXPECT_EQ(t.state.account_url, server.url("/acct/1"));
}

TEST(account_new, created_but_not_valid)
{
    for (const auto &[body, shown] : std::vector<std::pair<std::string, std::string>>{
             {"{\"status\":\"pending\"}", "pending"}, {"{}", "unknown"}}) {
        fake_acme server({absent_account(), account_reply(201, body)});
        test_state t(server.url("/dir"));
        std::string err =
            printed(t, [](acme_state &s) { return account_new(s, true); }, false);
        EXPECT_EQ(err, line("account created but status is not valid (" + shown + ")"));
        EXPECT_EQ(t.state.account_url, "");
    }
}

TEST(account_new, another_problem_at_the_lookup_is_reported)
{
    fake_acme server({problem_reply(400, "malformed", "a")});
    test_state t(server.url("/dir"));
    std::string err = printed(t, [](acme_state &s) { return account_new(s, true); }, false);
    EXPECT_EQ(err, line("failed to create account at " + server.url("/new-acct")) +
                       line("the server reported the following error:") +
                       "{\n    \"type\": \"urn:ietf:params:acme:error:malformed\"\n}\n");
    EXPECT_EQ(server.posts().size(), 1u);
}

TEST(account_new, a_location_that_could_break_a_header_is_refused)
{
    fake_acme server({absent_account(),
                      http_reply(201, {JSON, "Replay-Nonce: n2", "Location: https://acme/\"x"},
                                 "{\"status\":\"valid\"}")});
    test_state t(server.url("/dir"));
    std::string err = printed(t, [](acme_state &s) { return account_new(s, true); }, false);
    EXPECT_EQ(err, line("refusing a Location header that holds '\"', '\\' or a control character") +
                       line("account created but location not found"));
}

// The account found by the lookup, then the reply to the update.
struct contact_case {
    std::string contact; // JSON of the "contact" member, or "" for none
    std::string email;
    bool sent;
    std::string payload; // when sent
};

TEST(account_update, decides_from_the_stored_contact)
{
    const std::vector<contact_case> cases = {
        {"", "", false, ""},
        {"[]", "", false, ""},
        {"", "a@example.com", true, "{\"contact\": [\"mailto:a@example.com\"]}"},
        {"[\"mailto:a@example.com\"]", "", true, "{\"contact\": []}"},
        {"[\"tel:+1555\"]", "", true, "{\"contact\": []}"},
        {"[\"MAILTO:A@Example.com\"]", "a@example.COM", false, ""},
        {"[\"mailto:a@example.com\",\"mailto:b@example.com\"]", "a@example.com", true,
         "{\"contact\": [\"mailto:a@example.com\"]}"},
    };
    for (const contact_case &c : cases) {
        std::string stored = c.contact.empty() ? "" : ",\"contact\":" + c.contact;
        // The server returns the account as changed.
        std::string kept = c.email.empty() ? "" : ",\"contact\":[\"mailto:" + c.email + "\"]";
        fake_acme server({account_reply(200, "{\"status\":\"valid\"" + stored + "}"),
                          account_reply(200, "{\"status\":\"valid\"" + kept + "}")});
        test_state t(server.url("/dir"));
        t.state.email = c.email;
        ASSERT_TRUE(acme_bootstrap(t.state));
        ASSERT_TRUE(account_retrieve(t.state));
        EXPECT_TRUE(account_update(t.state)) << c.contact << " " << c.email;
        std::vector<http_request> posts = server.posts();
        ASSERT_EQ(posts.size(), c.sent ? 2u : 1u) << c.contact << " " << c.email;
        if (c.sent) {
            EXPECT_EQ(jws_part(posts[1].body, "payload"), c.payload);
        }
    }
}

TEST(account_update, contacts_it_cannot_read_send_nothing)
{
    for (const auto &[contact, email] : std::vector<std::pair<std::string, std::string>>{
             {"\"mailto:a@example.com\"", ""},
             {"[\"tel:+1555\"]", "a@example.com"},
             {"[\"mailto:b@example.com\",\"tel:+1555\"]", "a@example.com"},
             {"[1]", "a@example.com"}}) {
        fake_acme server({account_reply(200, "{\"status\":\"valid\",\"contact\":" + contact + "}")});
        test_state t(server.url("/dir"));
        t.state.email = email;
        ASSERT_TRUE(acme_bootstrap(t.state));
        ASSERT_TRUE(account_retrieve(t.state));
        testing::internal::CaptureStderr();
        EXPECT_FALSE(account_update(t.state));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), line("failed to parse account contacts"));
        EXPECT_EQ(server.posts().size(), 1u);
    }
}

// What the server returns for the update decides: only an account that
// lists what was sent counts as updated.
TEST(account_update, checks_the_contact_the_server_returns)
{
    struct returned_case {
        std::string email;   // "" for the removal
        std::string reply;   // the reply to the update
        std::string kept;    // "" when it counts as updated
    };
    const std::string old_contact = "[\"mailto:old@example.com\"]";
    auto returned = [](const std::string &body) { return account_reply(200, body); };
    const std::vector<returned_case> cases = {
        {"new@example.com", returned("{\"contact\":[\"MAILTO:New@Example.COM\"]}"), ""},
        {"", returned("{\"status\":\"valid\"}"), ""},
        {"", returned("{\"contact\":[]}"), ""},
        {"new@example.com", returned("{\"contact\":" + old_contact + "}"), old_contact},
        {"", returned("{\"contact\":" + old_contact + "}"), old_contact},
        {"new@example.com",
         returned("{\"contact\":[\"mailto:new@example.com\",\"mailto:old@example.com\"]}"),
         "[\"mailto:new@example.com\",\"mailto:old@example.com\"]"},
        {"new@example.com", returned("{\"contact\":\"mailto:new@example.com\"}"),
         "\"mailto:new@example.com\""},
        {"new@example.com", returned("{\"contact\":[]}"), "no contact"},
        {"", returned("{\"contact\":null}"), "null"},
        {"new@example.com", returned("{\"contact\":[{\"a\":[1,\"x\"]}]}"),
         "[{\"a\":[1,\"x\"]}]"},
    };
    for (const returned_case &c : cases) {
        SCOPED_TRACE(c.email + " " + c.reply.substr(c.reply.find("\r\n\r\n")));
        fake_acme server({account_reply(200, "{\"status\":\"valid\",\"contact\":" + old_contact + "}"),
                          c.reply});
        test_state t(server.url("/dir"));
        t.state.email = c.email;
        ASSERT_TRUE(acme_bootstrap(t.state));
        ASSERT_TRUE(account_retrieve(t.state));
        testing::internal::CaptureStderr();
        EXPECT_EQ(account_update(t.state), c.kept.empty());
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  c.kept.empty() ? ""
                                 : line("account at " + server.url("/acct/1") +
                                        " not updated: the server still lists " + c.kept));
        EXPECT_EQ(server.posts().size(), 2u);
    }
}

// A 200 without an account object cannot show that the change was made.
TEST(account_update, a_reply_without_the_account_is_no_confirmation)
{
    for (const std::string &reply :
         {http_reply(200, {"Replay-Nonce: n3"}, ""),
          http_reply(200, {"Content-Type: text/plain", "Replay-Nonce: n3"}, "ok"),
          json_reply(200, "[\"mailto:a@example.com\"]", "n3")}) {
        fake_acme server({account_reply(200, "{\"status\":\"valid\"}"), reply});
        test_state t(server.url("/dir"));
        t.state.email = "a@example.com";
        ASSERT_TRUE(acme_bootstrap(t.state));
        ASSERT_TRUE(account_retrieve(t.state));
        testing::internal::CaptureStderr();
        EXPECT_FALSE(account_update(t.state));
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  line("account at " + server.url("/acct/1") +
                       " not updated: the reply holds no account"));
    }
}

// A Location header without a value names no account, wherever it comes.
TEST(account_location, an_empty_location_is_a_missing_one)
{
    const std::string empty_location =
        http_reply(200, {JSON, "Replay-Nonce: n2", "Location: "}, "{\"status\":\"valid\"}");
    const std::string created_empty =
        http_reply(201, {JSON, "Replay-Nonce: n2", "Location: "}, "{\"status\":\"valid\"}");
    {
        fake_acme server({absent_account(), created_empty});
        test_state t(server.url("/dir"));
        std::string err = printed(t, [](acme_state &s) { return account_new(s, true); }, false);
        EXPECT_EQ(err, line("account created but location not found"));
        EXPECT_EQ(t.state.account_url, "");
    }
    {
        fake_acme server({empty_location});
        test_state t(server.url("/dir"));
        std::string err = printed(t, [](acme_state &s) { return account_new(s, true); }, false);
        EXPECT_EQ(err, line("account exists but location not found"));
    }
    {
        fake_acme server({empty_location});
        test_state t(server.url("/dir"));
        std::string err = printed(t, [](acme_state &s) { return account_retrieve(s); }, false);
        EXPECT_EQ(err, line("account location not found"));
        EXPECT_EQ(t.state.account_url, "");
    }
}

TEST(account_deactivate, an_error_object_or_a_live_status_is_a_failure)
{
    struct reply_case {
        std::string body;
        std::string err; // "@ACCOUNT@" stands for the account URL
    };
    const std::vector<reply_case> cases = {
        {"{\"status\":\"deactivated\"}", ""},
        {"{}", ""},
        {"{\"error\":{\"type\":\"x\"}}",
         line("the server reported the following error:") + "{\n    \"type\": \"x\"\n}\n"},
        {"{\"status\":\"valid\"}", line("account at @ACCOUNT@ not deactivated (status valid)")},
    };
    for (const reply_case &c : cases) {
        fake_acme server({account_reply(200, "{\"status\":\"valid\"}"), account_reply(200, c.body)});
        test_state t(server.url("/dir"));
        ASSERT_TRUE(acme_bootstrap(t.state));
        ASSERT_TRUE(account_retrieve(t.state));
        std::string err = c.err;
        if (size_t at = err.find("@ACCOUNT@"); at != std::string::npos)
            err.replace(at, 9, server.url("/acct/1"));
        testing::internal::CaptureStderr();
        EXPECT_EQ(account_deactivate(t.state), c.err.empty()) << c.body;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), err);
        ASSERT_EQ(server.posts().size(), 2u);
        EXPECT_EQ(server.posts()[1].target, "/acct/1");
    }
}

} // namespace
