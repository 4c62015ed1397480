/*
 * Runs authorize against a scripted server and a shell script as hook, then compares what it
 * printed, what it posted and what the hook was given. A scenario takes the replies in the order
 * in which authorize's requests will use them; its own bootstrap needs none of them. Tests prepare
 * the hook or standard input first, call run() for the messages, and after that read hook_runs()
 * and posts(), which report what the run left behind. The last test calls key_authorization
 * directly.
 */
#include "acme/authorize.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <gnutls/crypto.h>
#include <sstream>
#include <sys/stat.h>

#include "acme/request.h"
#include "crypto/jws.h"
#include "fixtures/acme_replies.h"
#include "fixtures/fake_acme.h"
#include "fixtures/files.h"
#include "support/codec.h"
#include "support/msg.h"

namespace {

std::string ok(const std::string &body)
{
    return json_reply(200, body, "n");
}

// The arguments are pasted in without escaping, so they must already be valid inside JSON. Several
// challenges are passed as one text joined by commas, and an empty text gives an empty array.
std::string authz(const std::string &status, const std::string &ident,
                  const std::string &challenges)
{
    return "{\"status\":\"" + status + "\",\"identifier\":{\"type\":\"dns\",\"value\":\"" +
           ident + "\"},\"challenges\":[" + challenges + "]}";
}

// A challenge at @BASE@/chall/<n>.
std::string chall(const std::string &type, int n, const std::string &token,
                  const std::string &status = "pending")
{
    // The scripted server's address takes the place of @BASE@, so a challenge with n = 1 is later
    // requested at s.url("/chall/1").
    return "{\"type\":\"" + type + "\",\"url\":\"@BASE@/chall/" + std::to_string(n) +
           "\",\"token\":\"" + token + "\",\"status\":\"" + status + "\"}";
}

std::string status_reply(const std::string &status)
{
    return ok("{\"status\":\"" + status + "\"}");
}

// Standard input read from a file for the terminal dialogue.
class stdin_from {
public:
    stdin_from(const temp_dir &dir, const std::string &text)
    {
        std::string path = dir / "stdin";
        // The temporary stream closes at the end of this statement, so the text is in the file
        // before standard input is opened on it.
        std::ofstream(path) << text;
        EXPECT_NE(freopen(path.c_str(), "r", stdin), nullptr);
    }
    // Leaves standard input at end of file, so a later test cannot read what remained of this
    // one's answers.
    ~stdin_from() { EXPECT_NE(freopen("/dev/null", "r", stdin), nullptr); }
};

// A final newline adds no empty element: "a\nb\n" gives two lines and an empty text gives none,
// which is how an unused hook log reads.
std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// True when every wanted line appears in text, in this order.
bool has_lines_in_order(const std::string &text, const std::vector<std::string> &wanted)
{
    size_t at = 0;
    for (const std::string &w : wanted) {
        at = text.find(line(w), at);
        if (at == std::string::npos)
            return false;
        // Moves past the start of the match, so a line that is wanted twice has to occur twice.
        at += w.size();
    }
    return true;
}

// An order of n authorizations at @BASE@/authz/1..n on a scripted server,
// with a bootstrapped state, and a hook that logs every run.
struct scenario {
    // The order of these members matters: t is built from the server's URL, and the two paths
    // below from t's directory.
    fake_acme server;
    test_state t;
    std::string log = t.dir / "hook.log";
    std::string hook_path = t.dir / "hook";

    scenario(std::vector<std::string> replies, int authorizations)
        : server(std::move(replies)), t(server.url("/dir"))
    {
        EXPECT_TRUE(acme_bootstrap(t.state));
        // Set by hand, so the tests need no registration request and the posts begin with the
        // first authorization.
        t.state.account_url = server.url("/acct/1");
        std::string urls;
        // URLs are numbered from 1, with a comma before each but the first. With 0 authorizations
        // the list stays empty.
        for (int i = 1; i <= authorizations; i++)
            urls += (i > 1 ? ",\"" : "\"") + server.url("/authz/" + std::to_string(i)) + "\"";
        set_order("{\"status\":\"pending\",\"authorizations\":[" + urls + "]}");
    }

    // Takes raw text, so a test can also install an order whose list is missing or of the wrong
    // type.
    void set_order(const std::string &text)
    {
        t.state.order = json_parse(text.data(), text.size());
    }

    // "begin" exits 0 for the challenge types of the case pattern, 1 for
    // the others; "done" and "failed" exit 7, which must not matter.
    void use_hook(const std::string &accepted = "dns-01", const std::string &extra = "")
    {
        // The script logs its arguments before anything else, so even a run that the extra
        // commands cut short leaves a line. $1 is the method and $2 the challenge type; the
        // pattern "*" accepts any type.
        std::ofstream(hook_path) << "#!/bin/sh\necho \"$*\" >> '" << log << "'\n"
                                 << extra << "\n[ \"$1\" = begin ] || exit 7\ncase \"$2\" in "
                                 << accepted << ") exit 0;; esac\nexit 1\n";
        chmod(hook_path.c_str(), 0755);
        t.state.hook = hook_path;
    }

    // Checks the result of authorize and returns what it wrote to standard error, progress
    // messages and warnings alike, so tests can compare the whole output.
    std::string run(bool expected, const poll_policy &policy = {})
    {
        testing::internal::CaptureStderr();
        EXPECT_EQ(authorize(t.state, policy), expected);
        return testing::internal::GetCapturedStderr();
    }

    std::vector<std::string> hook_runs() const
    {
        return split_lines(file_text(log));
    }

    // "target payload" of every signed request after the bootstrap.
    std::vector<std::string> posts() const
    {
        // A fetch has an empty payload and therefore ends in a space: "/chall/1 " is a poll, while
        // "/chall/1 {}" starts the challenge.
        std::vector<std::string> out;
        for (const http_request &r : server.posts())
            out.push_back(r.target + " " + jws_part(r.body, "payload"));
        return out;
    }

    std::string url(const std::string &path) const { return server.url(path); }

    std::string thumbprint() const
    {
        return jws_thumbprint(t.state.account_key.get()).value_or("");
    }

    // The key authorization of a dns-01 challenge, computed here directly.
    std::string dns_key_auth(const std::string &token) const
    {
        // Hashes with GnuTLS directly, so the expected value does not come from the function under
        // test.
        std::string text = token + "." + thumbprint();
        unsigned char digest[32];
        EXPECT_EQ(gnutls_hash_fast(GNUTLS_DIG_SHA256, text.data(), text.size(), digest), 0);
        return base64url(digest, sizeof digest);
    }
};

// The first reply still offers a pending challenge, and the second has an "ip" identifier that
// would be refused if the authorization were pending. With status "valid" neither is looked at.
TEST(authorize, valid_authorizations_need_no_challenge_and_no_hook)
{
    scenario s({ok(authz("valid", "example.com", chall("dns-01", 1, "t1"))),
                ok("{\"status\":\"valid\",\"identifier\":{\"type\":\"ip\",\"value\":\"::1\"}}")},
               2);
    s.use_hook();
    EXPECT_EQ(s.run(true), "");
    EXPECT_EQ(s.posts(), (std::vector<std::string>{"/authz/1 ", "/authz/2 "}));
    EXPECT_TRUE(s.hook_runs().empty());
}

// No replies are scripted, because success here must come without a request.
TEST(authorize, an_empty_list_of_authorizations_sends_nothing)
{
    scenario s({}, 0);
    s.use_hook();
    EXPECT_EQ(s.run(true), "");
    EXPECT_TRUE(s.posts().empty());
}

// The first two orders fail before the loop over the URLs and the third inside it, at the number
// 5. The message is the same for the three.
TEST(authorize, the_authorizations_list_must_be_an_array_of_strings)
{
    for (const char *order :
         {"{\"status\":\"pending\"}", "{\"authorizations\":\"x\"}", "{\"authorizations\":[5]}"}) {
        scenario s({}, 0);
        s.set_order(order);
        EXPECT_EQ(s.run(false), line("failed to parse authorizations URL")) << order;
        EXPECT_TRUE(s.posts().empty());
    }
}

// Each authorization uses three replies: its fetch, the start of its challenge and one poll. The
// second is not fetched until the hook has heard "done" for the first.
TEST(authorize, a_hook_sets_up_each_authorization_in_turn)
{
    scenario s({ok(authz("pending", "example.com", chall("dns-01", 1, "tok-1_A"))),
                ok("{}"), status_reply("valid"),
                ok(authz("pending", "www.example.com", chall("dns-01", 2, "tok2"))),
                ok("{}"), status_reply("valid")},
               2);
    s.use_hook();
    verbosity_at v(1);
    std::string err = s.run(true);

    std::string ka1 = s.dns_key_auth("tok-1_A");
    std::string ka2 = s.dns_key_auth("tok2");
    // A SHA-256 digest has 32 bytes, which unpadded base64url writes as 43 characters.
    EXPECT_EQ(ka1.size(), 43u);
    std::string args1 = "dns-01 example.com tok-1_A " + ka1;
    std::string args2 = "dns-01 www.example.com tok2 " + ka2;
    EXPECT_EQ(s.hook_runs(), (std::vector<std::string>{"begin " + args1, "done " + args1,
                                                       "begin " + args2, "done " + args2}));
    EXPECT_EQ(s.posts(), (std::vector<std::string>{"/authz/1 ", "/chall/1 {}", "/chall/1 ",
                                                   "/authz/2 ", "/chall/2 {}", "/chall/2 "}));
    std::string hook = s.hook_path;
    // "begin" has to finish before the start request, since the server may look for the
    // challenge's answer as soon as it is told to start.
    EXPECT_EQ(err, lines({"retrieving authorization at " + s.url("/authz/1"),
                          "running " + hook + " begin " + args1,
                          "starting challenge at " + s.url("/chall/1"),
                          "polling challenge status at " + s.url("/chall/1"),
                          "running " + hook + " done " + args1,
                          "retrieving authorization at " + s.url("/authz/2"),
                          "running " + hook + " begin " + args2,
                          "starting challenge at " + s.url("/chall/2"),
                          "polling challenge status at " + s.url("/chall/2"),
                          "running " + hook + " done " + args2}));
}

TEST(authorize, a_declined_challenge_type_passes_the_offer_to_the_next)
{
    // The first challenge is not pending and lacks a token: passed over.
    scenario s({ok(authz("pending", "example.com",
                         "{\"type\":\"tls-alpn-01\",\"status\":\"invalid\"}," +
                             chall("http-01", 1, "tokA") + "," + chall("dns-01", 2, "tokB"))),
                ok("{}"), status_reply("valid")},
               1);
    s.use_hook("dns-01");
    verbosity_at v(2);
    std::string err = s.run(true);

    // The same account key gives two forms: http-01 hands the hook the readable text, dns-01 its
    // digest.
    std::string plain = "tokA." + s.thumbprint();
    std::string hashed = s.dns_key_auth("tokB");
    EXPECT_EQ(s.hook_runs(), (std::vector<std::string>{"begin http-01 example.com tokA " + plain,
                                                       "begin dns-01 example.com tokB " + hashed,
                                                       "done dns-01 example.com tokB " + hashed}));
    // Nothing is posted to /chall/1: a declined challenge is not started, and the hook gets no
    // "failed" run for it either.
    EXPECT_EQ(s.posts(), (std::vector<std::string>{"/authz/1 ", "/chall/2 {}", "/chall/2 "}));
    EXPECT_TRUE(has_lines_in_order(
        err, {"type=http-01", "ident=example.com", "token=tokA", "key_auth=" + plain,
              "hook returned 1", "challenge http-01 declined", "type=dns-01",
              "ident=example.com", "token=tokB", "key_auth=" + hashed, "hook returned 0"}))
        << err;
}

// The pattern "none" matches neither type, so both offers exit 1. The one post is the fetch of the
// authorization.
TEST(authorize, a_hook_that_declines_everything_completes_nothing)
{
    scenario s({ok(authz("pending", "example.com",
                         chall("http-01", 1, "a") + "," + chall("dns-01", 2, "b")))},
               1);
    s.use_hook("none");
    EXPECT_EQ(s.run(false), line("no challenge completed"));
    ASSERT_EQ(s.hook_runs().size(), 2u);
    // "begin http-01 " has 14 characters and "begin dns-01 " has 13; comparing just these leaves
    // the key authorization out.
    EXPECT_EQ(s.hook_runs()[0].substr(0, 14), "begin http-01 ");
    EXPECT_EQ(s.hook_runs()[1].substr(0, 13), "begin dns-01 ");
    EXPECT_EQ(s.posts().size(), 1u);
}

// In the script $$ is its own process id, so it kills itself after logging "begin" and before it
// can choose an exit code. The result -1 is a failure and not a refusal, so no further challenge
// would be offered.
TEST(authorize, a_hook_killed_while_offered_fails_without_a_failed_run)
{
    scenario s({ok(authz("pending", "example.com", chall("dns-01", 1, "a")))}, 1);
    s.use_hook("dns-01", "kill -KILL $$");
    verbosity_at v(2);
    std::string err = s.run(false);
    EXPECT_TRUE(has_lines_in_order(
        err, {"hook_run: " + s.hook_path + " terminated abnormally", "hook returned -1"}))
        << err;
    EXPECT_EQ(s.hook_runs().size(), 1u);
    EXPECT_EQ(s.posts().size(), 1u);
}

// Runs with the default policy and really sleeps for the five seconds that the message announces.
TEST(authorize, a_challenge_still_processing_is_polled_again_after_a_wait)
{
    // An "error" that is not an object does not end the wait.
    scenario s({ok(authz("pending", "example.com", chall("dns-01", 1, "a"))), ok("{}"),
                ok("{\"status\":\"processing\",\"error\":\"retrying\"}"), status_reply("valid")},
               1);
    s.use_hook();
    verbosity_at v(2);
    std::string err = s.run(true);
    EXPECT_EQ(s.posts(),
              (std::vector<std::string>{"/authz/1 ", "/chall/1 {}", "/chall/1 ", "/chall/1 "}));
    EXPECT_TRUE(has_lines_in_order(err, {"polling challenge status at " + s.url("/chall/1"),
                                         "challenge processing, waiting 5 seconds",
                                         "polling challenge status at " + s.url("/chall/1")}))
        << err;
    // A second waiting message would mean that "valid" did not end the polling at once.
    size_t first = err.find("waiting 5 seconds");
    EXPECT_EQ(err.find("waiting 5 seconds", first + 1), std::string::npos);
    ASSERT_EQ(s.hook_runs().size(), 2u);
    EXPECT_EQ(s.hook_runs()[1].substr(0, 5), "done ");
}

struct challenge_failure {
    std::vector<std::string> replies; // to the start and the polls
    std::string err;                  // "@C@" stands for the challenge URL
    // Includes the fetch of the authorization: 2 when the start request fails, 3 when the first
    // poll settles it.
    size_t posts;
};

// Covers a refused start, a refused poll, an error object beside a waiting status, an invalid
// challenge and a reply that is not JSON. In each case the hook must see "begin" and then "failed"
// with the same arguments.
TEST(authorize, a_failed_challenge_reports_and_runs_the_hook_with_failed)
{
    const std::string dump =
        "{\n    \"type\": \"urn:ietf:params:acme:error:incorrectResponse\"\n}\n";
    const std::string error = "\"error\":{\"type\":\"urn:ietf:params:acme:error:incorrectResponse\"}";
    // The same dump is expected whether the error is the whole reply, as with a refused request,
    // or the "error" member of a challenge. The reply that is not JSON has no error to show, so
    // its case leaves this out.
    const std::string reported = line("the server reported the following error:") + dump;
    const std::vector<challenge_failure> cases = {
        {{problem_reply(400, "incorrectResponse", "n")},
         line("failed to start challenge at @C@") + reported, 2},
        {{ok("{}"), ok("{\"status\":\"pending\"," + error + "}")},
         line("challenge @C@ failed with status pending") + reported, 3},
        {{ok("{}"), ok("{\"status\":\"processing\"," + error + "}")},
         line("challenge @C@ failed with status processing") + reported, 3},
        {{ok("{}"), ok("{\"status\":\"invalid\"," + error + "}")},
         line("challenge @C@ failed with status invalid") + reported, 3},
        {{ok("{}"), http_reply(200, {"Replay-Nonce: n"}, "not json")},
         line("challenge @C@ failed with status unknown"), 3},
        {{ok("{}"), problem_reply(404, "incorrectResponse", "n")},
         line("failed to poll challenge status at @C@") + reported, 3},
    };
    for (const challenge_failure &c : cases) {
        std::vector<std::string> replies = {
            ok(authz("pending", "example.com", chall("dns-01", 1, "a")))};
        // The case's replies follow the authorization, whose single challenge is the same in each
        // case.
        replies.insert(replies.end(), c.replies.begin(), c.replies.end());
        scenario s(replies, 1);
        s.use_hook();
        EXPECT_EQ(s.run(false), replace_all(c.err, "@C@", s.url("/chall/1")));
        std::string args = "dns-01 example.com a " + s.dns_key_auth("a");
        EXPECT_EQ(s.hook_runs(), (std::vector<std::string>{"begin " + args, "failed " + args}))
            << c.err;
        EXPECT_EQ(s.posts().size(), c.posts) << c.err;
    }
}

struct bounded_wait_case {
    std::string name;
    // First the pause between polls, then the limit, in seconds: {1, 2} polls at about 0, 1 and 2
    // seconds, and {1, 0} gives up after the first poll.
    poll_policy policy;
    std::vector<std::string> polled; // the statuses the polls show
    std::string err;                 // "@C@" stands for the challenge URL
};

// A challenge that stays pending or processing is given up once the limit
// has passed since its first poll, and the hook is told "failed".
TEST(authorize, a_challenge_wait_gives_up_at_its_limit)
{
    // The status named in the message is that of the last poll: "pending", "processing", "pending"
    // ends with "still pending".
    const std::vector<bounded_wait_case> cases = {
        {"pending at once", {1, 0}, {"pending"}, "@C@ still pending after 0 seconds, giving up"},
        {"processing at once", {1, 0}, {"processing"},
         "@C@ still processing after 0 seconds, giving up"},
        {"polled until the limit", {1, 2}, {"pending", "processing", "pending"},
         "@C@ still pending after 2 seconds, giving up"},
        {"valid before the limit", {1, 2}, {"processing", "valid"}, ""},
    };
    for (const bounded_wait_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> replies = {
            ok(authz("pending", "example.com", chall("dns-01", 1, "a"))), ok("{}")};
        for (const std::string &status : c.polled)
            replies.push_back(status_reply(status));
        scenario s(replies, 1);
        s.use_hook();
        auto started = std::chrono::steady_clock::now();
        // An empty expected message marks a case that succeeds; it also decides between "done" and
        // "failed" in the hook's log below.
        std::string err = s.run(c.err.empty(), c.policy);
        auto waited = std::chrono::steady_clock::now() - started;

        EXPECT_EQ(err, c.err.empty() ? "" : line(replace_all(c.err, "@C@", s.url("/chall/1"))));
        // The two other posts are the fetch of the authorization and the start of the challenge.
        EXPECT_EQ(s.posts().size(), 2 + c.polled.size());
        // Polls have one pause fewer than their number, so three polls take at least 2 seconds.
        // There is no upper bound, because a busy machine may take longer.
        EXPECT_GE(waited, std::chrono::seconds(c.polled.size() - 1));
        std::string args = "dns-01 example.com a " + s.dns_key_auth("a");
        EXPECT_EQ(s.hook_runs(), (std::vector<std::string>{
                                     "begin " + args, (c.err.empty() ? "done " : "failed ") + args}));
    }
}

struct authorization_fault {
    std::string reply; // to the authorization fetch
    std::string err;   // "@A@" stands for the authorization URL
};

// The faults follow the order of the checks in part: first the fetch and the status, then the
// challenge list, then unreadable challenges and refused identifiers. Passed-over challenges end
// with "no challenge completed", unreadable ones with the parse message.
TEST(authorize, faulty_authorizations_stop_before_any_hook_run)
{
    const std::string parse = line("failed to parse challenge");
    const std::string ident = line("no valid identifier in auth @A@");
    // This helper and with_type vary one member and keep the rest usable, so a refusal can be
    // traced to that member.
    auto with_token = [](const std::string &token) {
        return ok(authz("pending", "example.com", chall("http-01", 1, token)));
    };
    auto with_type = [](const std::string &type) {
        return ok(authz("pending", "example.com", chall(type, 1, "tok")));
    };
    // Takes the identifier as raw JSON, so a case can leave out its value or replace the object by
    // a plain string.
    auto with_ident = [](const std::string &identifier) {
        return ok("{\"status\":\"pending\",\"identifier\":" + identifier +
                  ",\"challenges\":[" + chall("dns-01", 1, "tok") + "]}");
    };
    const std::vector<authorization_fault> cases = {
        {http_reply(404, {PROBLEM, "Replay-Nonce: n"}, "{\"type\":\"x\"}"),
         line("failed to retrieve auth @A@") + line("the server reported the following error:") +
             "{\n    \"type\": \"x\"\n}\n"},
        {ok("{\"status\":\"invalid\",\"error\":{\"type\":\"y\"}}"),
         line("unexpected auth status (invalid) at @A@") +
             line("the server reported the following error:") + "{\n    \"type\": \"y\"\n}\n"},
        {ok("{\"identifier\":{\"type\":\"dns\",\"value\":\"example.com\"}}"),
         line("unexpected auth status (unknown) at @A@")},
        {ok("{\"status\":\"pending\",\"identifier\":{\"type\":\"dns\",\"value\":\"example.com\"}}"),
         line("no challenges in auth @A@")},
        {ok(authz("pending", "example.com", "")), line("no challenge completed")},
        {ok(authz("pending", "example.com", chall("dns-01", 1, "a", "processing"))),
         line("no challenge completed")},
        // A pending challenge it cannot read ends the walk, even before a
        // usable one.
        {ok(authz("pending", "example.com",
                  "{\"type\":\"http-01\",\"url\":\"@BASE@/chall/1\",\"status\":\"pending\"}," +
                      chall("dns-01", 2, "tok"))),
         parse},
        {with_token("../../x"), parse},
        {with_token(""), parse},
        {with_token("a/b"), parse},
        {with_token("a.b"), parse},
        {with_type("DNS-01"), parse},
        {with_type("dns/01"), parse},
        {with_type(""), parse},
        {with_ident("{\"type\":\"dns\",\"value\":\"*.example.com\"}"), ident},
        {with_ident("{\"type\":\"dns\",\"value\":\"../example.com\"}"), ident},
        {with_ident("{\"type\":\"dns\",\"value\":\"a/b.example.com\"}"), ident},
        {with_ident("{\"type\":\"dns\",\"value\":\" \"}"), ident},
        {with_ident("{\"type\":\"dns\",\"value\":\"\"}"), ident},
        {with_ident("{\"type\":\"dns\",\"value\":\"example.com.\"}"), ident},
        {with_ident("{\"type\":\"dns\",\"value\":\"-rf\\u0020x\"}"), ident},
        {with_ident("{\"type\":\"ip\",\"value\":\"192.0.2.1\"}"), ident},
        {with_ident("{\"type\":\"DNS\",\"value\":\"example.com\"}"), ident},
        {with_ident("{\"type\":\"dns\"}"), ident},
        {with_ident("\"example.com\""), ident},
    };
    for (const authorization_fault &c : cases) {
        scenario s({c.reply}, 1);
        // This hook accepts any type, so an empty log shows that the fault was found before an
        // offer and not that the hook declined.
        s.use_hook("*");
        EXPECT_EQ(s.run(false), replace_all(c.err, "@A@", s.url("/authz/1"))) << c.reply;
        EXPECT_TRUE(s.hook_runs().empty()) << c.reply;
        EXPECT_EQ(s.posts().size(), 1u) << c.reply;
    }
}

struct terminal_case {
    std::string input;
    std::optional<std::string> hook; // absent or empty: the terminal asks
    bool accepted;
};

// Blank lines before the answer are skipped, and "Y" counts without a newline. Empty input
// declines, and so does "x y", where x is the answer read.
TEST(authorize, without_a_hook_the_operator_answers_at_the_terminal)
{
    const std::vector<terminal_case> cases = {
        {"y\n", std::nullopt, true},  {"Y", std::string(), true},
        {"\n\n  y\n", std::nullopt, true}, {"n\n", std::nullopt, false},
        {"", std::nullopt, false},    {"x y\n", std::nullopt, false},
    };
    for (const terminal_case &c : cases) {
        scenario s({ok(authz("pending", "example.com", chall("dns-01", 1, "tok"))), ok("{}"),
                    status_reply("valid")},
                   1);
        s.t.state.hook = c.hook;
        // Declared after the scenario and so destroyed before it, while the directory with its
        // file still exists.
        stdin_from input(s.t.dir, c.input);
        std::string prompt =
            lines({"challenge=dns-01 ident=example.com token=tok key_auth=" + s.dns_key_auth("tok"),
                   "type 'y' to accept challenge, anything else to skip"});
        EXPECT_EQ(s.run(c.accepted), c.accepted ? prompt : prompt + line("no challenge completed"))
            << c.input;
        // An accepted challenge adds the start and one poll to the fetch. When it is declined, the
        // last two scripted replies stay unused.
        EXPECT_EQ(s.posts().size(), c.accepted ? 3u : 1u) << c.input;
        // EXPECT_EQ lets the test go on after a mismatch, so the index is guarded here.
        if (c.accepted && s.posts().size() > 1) {
            EXPECT_EQ(s.posts()[1], "/chall/1 {}");
        }
    }
}

// "yes" answers three prompts: y accepts t1, then e declines t2 and s declines t3. The second
// authorization is left without a completed challenge, and the call fails although the first one
// became valid.
TEST(authorize, the_rest_of_an_answer_line_answers_the_next_prompts)
{
    scenario s({ok(authz("pending", "example.com", chall("http-01", 1, "t1"))), ok("{}"),
                status_reply("valid"),
                ok(authz("pending", "www.example.com",
                         chall("http-01", 2, "t2") + "," + chall("dns-01", 3, "t3")))},
               2);
    stdin_from input(s.t.dir, "yes\n");
    std::string ask = line("type 'y' to accept challenge, anything else to skip");
    std::string tp = s.thumbprint();
    EXPECT_EQ(s.run(false),
              line("challenge=http-01 ident=example.com token=t1 key_auth=t1." + tp) + ask +
                  line("challenge=http-01 ident=www.example.com token=t2 key_auth=t2." + tp) +
                  ask +
                  line("challenge=dns-01 ident=www.example.com token=t3 key_auth=" +
                       s.dns_key_auth("t3")) +
                  ask + line("no challenge completed"));
    // The last post is the fetch of the second authorization; neither of its challenges was
    // started.
    EXPECT_EQ(s.posts(), (std::vector<std::string>{"/authz/1 ", "/chall/1 {}", "/chall/1 ",
                                                   "/authz/2 "}));
}

// Another case or an extra character is enough to get the plain text, so "DNS-01" and "dns-01x"
// are not hashed.
TEST(key_authorization, is_hashed_only_for_the_two_types_that_carry_a_digest)
{
    const std::string thumb = "thumb";
    EXPECT_EQ(key_authorization("http-01", "tok", thumb), "tok.thumb");
    EXPECT_EQ(key_authorization("DNS-01", "tok", thumb), "tok.thumb");
    EXPECT_EQ(key_authorization("dns-01x", "tok", thumb), "tok.thumb");
    std::string text = "tok.thumb";
    unsigned char digest[32];
    // An assertion that stops the test, because the comparisons below would otherwise read an
    // unset digest.
    ASSERT_EQ(gnutls_hash_fast(GNUTLS_DIG_SHA256, text.data(), text.size(), digest), 0);
    for (const char *type : {"dns-01", "tls-alpn-01"})
        EXPECT_EQ(key_authorization(type, "tok", thumb), base64url(digest, sizeof digest))
            << type;
}

} // namespace
