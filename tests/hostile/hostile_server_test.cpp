// The velko binary against servers that misbehave on purpose: a server that
// goes silent, sends too much, or answers in ways that look like success but
// are not. Every run must end, in bounded memory, with its lines and exit
// status.
#include <gtest/gtest.h>

#include <chrono>
#include <curl/curl.h>
#include <sys/stat.h>

#include "fixtures/acme_replies.h"
#include "fixtures/fake_acme.h"
#include "fixtures/files.h"
#include "http/curl.h"

namespace {

testing::Environment *const libraries =
    testing::AddGlobalTestEnvironment(new acme_libraries);

// The lines compared are those of the velko binary.
class velko_line_prefix : public testing::Environment {
public:
    void SetUp() override { program_invocation_short_name = const_cast<char *>("velko"); }
};
testing::Environment *const prefix =
    testing::AddGlobalTestEnvironment(new velko_line_prefix);

// A configuration directory for one run of velko.
struct velko_run {
    temp_dir dir;
    std::string conf = dir / "conf";

    // Gives the run an account key, for the commands that need one.
    void with_account_key()
    {
        ASSERT_EQ(mkdir(conf.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((conf + "/private").c_str(), 0700), 0);
        ASSERT_TRUE(key_load(KEY_TYPE_EC, 256, "%s/private/key.pem", conf.c_str()));
    }

    process_result operator()(const std::string &directory_url,
                              const std::vector<std::string> &command) const
    {
        std::vector<std::string> args = {"-t", "EC", "-c", conf, "-a", directory_url};
        args.insert(args.end(), command.begin(), command.end());
        return run_process(velko_binary(), args);
    }
};

std::string timeout_text()
{
    return curl_easy_strerror(CURLE_OPERATION_TIMEDOUT);
}

// The lines of a request whose three attempts all failed.
std::string three_failures(const std::string &caller, const std::string &failed)
{
    std::string waiting = line(caller + ": waiting 5 seconds before retrying");
    std::string failure = line(caller + ": " + failed);
    return failure + waiting + failure + waiting + failure;
}

// Where the server stops talking: nothing after the request, part of the
// header section, or the header section and part of the body.
struct silence_case {
    const char *name;
    bool post; // the account lookup falls silent, not the directory
    std::string sent;
};

void PrintTo(const silence_case &c, std::ostream *os)
{
    *os << c.name;
}

class silent_server : public testing::TestWithParam<silence_case> {};

// Each attempt ends after the transfer time-out and is tried again, so a dead
// server ends the run in about 100 seconds with three failure lines.
TEST_P(silent_server, ends_the_run_after_three_timed_out_attempts)
{
    const silence_case &c = GetParam();
    velko_run velko;
    std::string directory_url;
    std::string expected;
    std::optional<fake_acme> acme;
    std::optional<loopback_server> silent;
    if (c.post) {
        acme.emplace(std::vector<std::string>(3, silent_after(c.sent)));
        directory_url = acme->url("/dir");
        std::string url = acme->url("/new-acct");
        expected = three_failures("curl_post", "POST " + url + " failed: " + timeout_text()) +
                   line("acme_post: curl_post failed") +
                   line("failed to create account at " + url);
    } else {
        silent.emplace([&c](const http_request &) { return silent_after(c.sent); });
        directory_url = silent->url("/dir");
        expected = three_failures("curl_get", "GET " + directory_url + " failed: " +
                                                  timeout_text()) +
                   line("acme_get: curl_get failed") +
                   line("failed to fetch directory at " + directory_url);
    }

    auto start = std::chrono::steady_clock::now();
    process_result r = velko(directory_url, {"-y", "new"});
    auto elapsed = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(r.err, expected);
    EXPECT_EQ(r.status, 2);
    const auto least = std::chrono::seconds(HTTP_ATTEMPTS * HTTP_TRANSFER_TIMEOUT +
                                            (HTTP_ATTEMPTS - 1) * HTTP_RETRY_DELAY);
    EXPECT_GE(elapsed, least - std::chrono::seconds(1));
    EXPECT_LT(elapsed, least + std::chrono::seconds(30));
    if (acme)
        EXPECT_EQ(acme->posts().size(), 3u);
    else
        EXPECT_EQ(silent->requests().size(), 3u);
}

const std::string PARTIAL_HEAD = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nReplay-";
const std::string PARTIAL_BODY =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"new";

INSTANTIATE_TEST_SUITE_P(
    silence, silent_server,
    testing::Values(silence_case{"get_before_the_status_line", false, ""},
                    silence_case{"get_in_the_headers", false, PARTIAL_HEAD},
                    silence_case{"get_in_the_body", false, PARTIAL_BODY},
                    silence_case{"post_before_the_status_line", true, ""},
                    silence_case{"post_in_the_headers", true, PARTIAL_HEAD},
                    silence_case{"post_in_the_body", true, PARTIAL_BODY}),
    [](const testing::TestParamInfo<silence_case> &info) { return info.param.name; });

TEST(oversized_reply, is_refused_after_one_attempt)
{
    const std::string huge(2 * 1024 * 1024, ' ');
    {
        loopback_server server({http_reply(200, {JSON}, "{}" + huge)});
        velko_run velko;
        std::string url = server.url("/dir");
        process_result r = velko(url, {"-y", "new"});
        EXPECT_EQ(r.err, line("curl_get: reply from " + url + " larger than 1048576 bytes") +
                             line("acme_get: curl_get failed") +
                             line("failed to fetch directory at " + url));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(server.requests().size(), 1u);
    }
    {
        fake_acme server({absent_account(), account_reply(201, "{\"status\":\"valid\"}" + huge)});
        velko_run velko;
        std::string url = server.url("/new-acct");
        process_result r = velko(server.url("/dir"), {"-y", "new"});
        EXPECT_EQ(r.err, line("curl_post: reply from " + url + " larger than 1048576 bytes") +
                             line("acme_post: curl_post failed") +
                             line("failed to create account at " + url));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(server.posts().size(), 2u);
    }
}

// A directory of exactly size bytes: newNonce and newAccount on base, then
// items from item(0), item(1), ... inside open and close, then blanks.
std::string sized_directory(const std::string &base, size_t size,
                            std::string (*item)(size_t), const std::string &open,
                            const std::string &close)
{
    std::string text = "{\"newNonce\":\"" + base + "/nonce\",\"newAccount\":\"" + base +
                       "/new-acct\"" + open;
    const size_t room = size - close.size() - 1;
    bool first = open.empty() || open.back() != '[';
    for (size_t i = 0;; i++) {
        std::string next = (first ? "," : "") + item(i);
        if (text.size() + next.size() > room)
            break;
        text += next;
        first = true;
    }
    text.append(room - text.size(), ' ');
    return text + close + "}";
}

// The largest directory that is accepted, in the shapes that cost the most
// per byte once parsed: many flat members, and one long array of the
// shortest values. The run goes on to create the account, so the whole
// directory was parsed.
TEST(largest_reply, is_parsed_within_the_memory_bound)
{
    const size_t largest = HTTP_BODY_MAX - 1;
    struct shape {
        const char *name;
        std::string (*item)(size_t);
        std::string open, close;
    };
    const std::vector<shape> shapes = {
        {"flat members", [](size_t i) { return "\"k" + std::to_string(i) + "\":0"; }, "", ""},
        {"array of digits", [](size_t) { return std::string("0"); }, ",\"x\":[", "]"},
    };
    for (const shape &s : shapes) {
        SCOPED_TRACE(s.name);
        size_t directory_size = 0;
        size_t posts = 0;
        loopback_server *self = nullptr;
        loopback_server server([&](const http_request &req) {
            std::string base = self->url("");
            if (req.target == "/dir") {
                std::string body = sized_directory(base, largest, s.item, s.open, s.close);
                directory_size = body.size();
                return http_reply(200, {JSON}, body);
            }
            if (req.target == "/nonce")
                return fake_acme::nonce_reply();
            if (posts++ == 0)
                return absent_account();
            return account_reply(201, "{\"status\":\"valid\"}", base + "/acct/1");
        });
        self = &server;
        velko_run velko;
        process_result r = velko(server.url("/dir"), {"-y", "new"});
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(directory_size, largest);
        EXPECT_EQ(posts, 2u);
        std::cout << s.name << ": peak RSS " << r.max_rss_kb / 1024 << " MiB\n";
#ifndef VELKO_SANITIZE
        // Under the sanitizers, shadow memory and the quarantine of freed
        // blocks say nothing about the program's own needs.
        EXPECT_LT(r.max_rss_kb, 100L * 1000 * 1000 / 1024);
#endif
    }
}

// Replies that look like success but are not: each ends the run with its
// line and status 2.
TEST(misleading_reply, empty_location_is_no_account_url)
{
    fake_acme server({absent_account(), account_reply(201, "{\"status\":\"valid\"}", "")});
    velko_run velko;
    process_result r = velko(server.url("/dir"), {"-v", "-y", "new"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(line("account created but location not found")), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("account created at"), std::string::npos) << r.err;
}

TEST(misleading_reply, nonce_that_is_not_base64url_is_named)
{
    // The lookup's reply, which stays the last one, is shown after the
    // failed creation.
    for (const char *nonce : {"a\"b", "abc=", "a b", ""}) {
        SCOPED_TRACE(nonce);
        fake_acme server({absent_account(nonce)});
        velko_run velko;
        process_result r = velko(server.url("/dir"), {"-y", "new"});
        EXPECT_EQ(r.err, line("ignoring a Replay-Nonce that is not base64url") +
                             line("acme_post: need a nonce first") +
                             line("failed to create account at " + server.url("/new-acct")) +
                             line("the server reported the following error:") +
                             "{\n    \"type\": "
                             "\"urn:ietf:params:acme:error:accountDoesNotExist\"\n}\n");
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(server.posts().size(), 1u);
    }
}

TEST(misleading_reply, update_the_server_ignored_fails)
{
    struct update_case {
        std::vector<std::string> command;
        std::string reply; // the account the server returns for the update
        std::string err;   // "@ACCOUNT@" stands for the account URL
    };
    const std::string old_contact = "{\"status\":\"valid\",\"contact\":[\"mailto:old@example.com\"]}";
    const std::vector<update_case> cases = {
        {{"update", "new@example.com"}, old_contact,
         "account at @ACCOUNT@ not updated: the server still lists [\"mailto:old@example.com\"]"},
        {{"update"}, old_contact,
         "account at @ACCOUNT@ not updated: the server still lists [\"mailto:old@example.com\"]"},
        {{"update", "new@example.com"}, "{\"status\":\"valid\"}",
         "account at @ACCOUNT@ not updated: the server still lists no contact"},
    };
    for (const update_case &c : cases) {
        SCOPED_TRACE(c.command.size());
        SCOPED_TRACE(c.reply);
        fake_acme server({account_reply(200, old_contact), account_reply(200, c.reply)});
        velko_run velko;
        velko.with_account_key();
        process_result r = velko(server.url("/dir"), c.command);
        std::string err = c.err;
        err.replace(err.find("@ACCOUNT@"), 9, server.url("/acct/1"));
        EXPECT_EQ(r.err, line(err));
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(server.posts().size(), 2u);
    }
}


// Texts of replies reach the messages: URLs, statuses, the server's error
// documents and, at -vvv, the raw headers and bodies. None of their control
// bytes may reach the terminal raw, where they could retitle or clear it,
// colour what follows or start lines that look like velko's own: neither
// those below 0x20, nor CSI as a C1 control in UTF-8 or as a lone byte, nor
// bytes that are not well-formed UTF-8, which a terminal may take as part
// of a control. Well-formed text, such as a euro sign, stays as it is.
// HIGH_CONTROLS holds no byte below 0x20 nor DEL, so a URL made with it
// alone is not refused and reaches the transport and its messages.
const std::string HIGH_CONTROLS = "\xc2\x9b" "31m\x9b" "2J\xe2\x82" "a\xc0\xaf\xed\xa0\x80\xf5";
const std::string HIGH_CONTROLS_SHOWN = "\\xc2\\x9b31m\\x9b2J\\xe2\\x82a\\xc0\\xaf\\xed\\xa0\\x80\\xf5";
const std::string CONTROLS = "\x1b]0;TITLE\x07\x1b[2J" + HIGH_CONTROLS;
const std::string CONTROLS_SHOWN = "\\x1b]0;TITLE\\x07\\x1b[2J" + HIGH_CONTROLS_SHOWN;
const std::string EURO = "\xe2\x82\xac";
const std::string DETAIL = "bad" + CONTROLS + " 5 " + EURO + "\r\nvelko: forged";
const std::string DETAIL_SHOWN = "bad" + CONTROLS_SHOWN + " 5 " + EURO + "\\x0d\\x0avelko: forged";

std::string problem_document()
{
    return "{\"type\":\"urn:ietf:params:acme:error:malformed\",\"detail\":\"" + DETAIL +
           "\"}";
}

std::string error_member()
{
    return "\"error\":" + problem_document();
}

struct terminal_case {
    const char *name;
    std::vector<std::string> command;
    std::string directory_extra;
    std::vector<std::string> omitted; // directory members left out
    std::vector<std::string> replies;
    std::vector<std::string> lines; // shown at each verbosity run; "@BASE@": the server
    bool dumps_detail;              // the server's error is shown with DETAIL
    std::vector<int> verbosities = {0, 3}; // the number of -v for each run
    int status = 2;
};

TEST(server_text, reaches_the_terminal_with_its_control_bytes_escaped)
{
    const std::string valid_account = account_reply(200, "{\"status\":\"valid\"}");
    const std::string order_location = "Location: @BASE@/order/1";
    const std::string high_account = "@BASE@/acct/" + HIGH_CONTROLS;
    const std::string high_account_shown = "@BASE@/acct/" + HIGH_CONTROLS_SHOWN;
    const std::string old_contact =
        "{\"status\":\"valid\",\"contact\":[\"mailto:old@example.com\"]}";
    const std::string new_contact =
        "{\"status\":\"valid\",\"contact\":[\"mailto:new@example.com\"]}";
    const refusing_port closed;
    const std::string closed_url = "http://127.0.0.1:" + std::to_string(closed.port());
    auto order = [&](const std::string &body) {
        return http_reply(201, {JSON, "Replay-Nonce: n3", order_location}, body);
    };
    auto pending_order = [](const std::string &authorization) {
        return "{\"status\":\"pending\",\"authorizations\":[\"" + authorization + "\"]}";
    };
    // An order whose one authorization URL reaches the transport.
    const std::string high_authz_order = order(pending_order("@BASE@/authz/" + HIGH_CONTROLS));
    const std::vector<terminal_case> cases = {
        {"a nonce URL", {"-y", "new"}, ",\"newNonce\":\"http://127.0.0.1:9/nonce" + CONTROLS + "\"",
         {"newNonce"}, {},
         {"acme_get: refusing a URL that holds a control character",
          "failed to fetch new nonce at http://127.0.0.1:9/nonce" + CONTROLS_SHOWN},
         false},
        {"a nonce URL the transport is given",
         {"-y", "new"},
         ",\"newNonce\":\"@BASE@/nonce" + HIGH_CONTROLS + "\"",
         {"newNonce"},
         {},
         {"failed to fetch new nonce at @BASE@/nonce" + HIGH_CONTROLS_SHOWN},
         false},
        {"the terms and a problem document",
         {"-y", "new"},
         ",\"meta\":{\"termsOfService\":\"https://tos.example/" + CONTROLS + "\"}",
         {},
         {absent_account(),
          http_reply(400, {PROBLEM, "Replay-Nonce: n3"}, problem_document())},
         {"terms at https://tos.example/" + CONTROLS_SHOWN + " autoaccepted (-y)",
          "failed to create account at @BASE@/new-acct",
          "the server reported the following error:"},
         true},
        {"an order status",
         {"issue", "example.com"},
         "",
         {},
         {valid_account, order("{\"status\":\"pending" + CONTROLS + "\"," + error_member() + "}")},
         {"invalid order status (pending" + CONTROLS_SHOWN + ")",
          "the server reported the following error:"},
         true},
        {"an authorization URL",
         {"issue", "example.com"},
         "",
         {},
         {valid_account,
          order(pending_order("@BASE@/authz/" + CONTROLS))},
         {"acme_post: refusing a URL that holds '\"', '\\' or a control character",
          "failed to retrieve auth @BASE@/authz/" + CONTROLS_SHOWN,
          "failed to authorize order at @BASE@/order/1"},
         false},
        {"an authorization URL the transport is given",
         {"issue", "example.com"},
         "",
         {},
         {valid_account,
          high_authz_order},
         {"failed to retrieve auth @BASE@/authz/" + HIGH_CONTROLS_SHOWN,
          "failed to authorize order at @BASE@/order/1"},
         false},
        {"an account URL",
         {"deactivate"},
         "",
         {},
         {account_reply(200, "{\"status\":\"valid\"}", "@BASE@/acct/" + HIGH_CONTROLS),
          json_reply(200, "{\"status\":\"valid\"}")},
         {"account at @BASE@/acct/" + HIGH_CONTROLS_SHOWN + " not deactivated (status valid)"},
         false},
        {"an order URL",
         {"issue", "example.com"},
         "",
         {},
         {valid_account,
          http_reply(201, {JSON, "Replay-Nonce: n3", "Location: @BASE@/order/" + HIGH_CONTROLS},
                     pending_order("@BASE@/authz/1"))},
         {"failed to authorize order at @BASE@/order/" + HIGH_CONTROLS_SHOWN},
         false},
        {"an authorization URL in the transport's own line",
         {"issue", "example.com"},
         "",
         {},
         {valid_account,
          high_authz_order,
          http_reply(200, {JSON}, "{}" + std::string(HTTP_BODY_MAX, ' '))},
         {"curl_post: reply from @BASE@/authz/" + HIGH_CONTROLS_SHOWN + " larger than " +
              std::to_string(HTTP_BODY_MAX) + " bytes",
          "failed to retrieve auth @BASE@/authz/" + HIGH_CONTROLS_SHOWN},
         false},
        {"a challenge status",
         {"issue", "example.com"},
         "",
         {},
         {valid_account,
          order(pending_order("@BASE@/authz/1")),
          json_reply(200, "{\"status\":\"pending\",\"identifier\":{\"type\":\"dns\",\"value\":"
                          "\"example.com\"},\"challenges\":[{\"type\":\"dns-01\",\"url\":"
                          "\"@BASE@/chall/1\",\"token\":\"tok\",\"status\":\"pending\"}]}"),
          json_reply(200, "{}"),
          json_reply(200, "{\"status\":\"invalid" + CONTROLS + "\"," + error_member() + "}")},
         {"challenge @BASE@/chall/1 failed with status invalid" + CONTROLS_SHOWN,
          "the server reported the following error:",
          "failed to authorize order at @BASE@/order/1"},
         true},
        {"an authorization URL in the transport's header line",
         {"issue", "example.com"},
         "",
         {},
         {valid_account,
          high_authz_order,
          http_reply(200, {JSON, "X-Padding: " + std::string(HTTP_HEADERS_MAX, 'a')}, "{}")},
         {"curl_post: header block from @BASE@/authz/" + HIGH_CONTROLS_SHOWN + " larger than " +
              std::to_string(HTTP_HEADERS_MAX) + " bytes",
          "failed to retrieve auth @BASE@/authz/" + HIGH_CONTROLS_SHOWN},
         false},
        // Each failed attempt is followed by a wait, so this row runs once.
        {"a nonce URL in the transport's failure line",
         {"-y", "new"},
         ",\"newNonce\":\"" + closed_url + "/nonce" + HIGH_CONTROLS + "\"",
         {"newNonce"},
         {},
         {"curl_get: GET " + closed_url + "/nonce" + HIGH_CONTROLS_SHOWN +
              " failed: " + curl_easy_strerror(CURLE_COULDNT_CONNECT),
          "failed to fetch new nonce at " + closed_url + "/nonce" + HIGH_CONTROLS_SHOWN},
         false,
         {0}},
        {"the URL of an existing account",
         {"-y", "new"},
         "",
         {},
         {account_reply(200, "{\"status\":\"valid\"}", high_account)},
         {"Account already exists at " + high_account_shown},
         false},
        {"the URL of a new account",
         {"-y", "new"},
         "",
         {},
         {absent_account(), account_reply(201, "{\"status\":\"valid\"}", high_account)},
         {"account created at " + high_account_shown},
         false,
         {1, 3},
         0},
        {"the account URL of an update",
         {"update", "new@example.com"},
         "",
         {},
         {account_reply(200, old_contact, high_account), json_reply(200, new_contact)},
         {"account location: " + high_account_shown,
          "updating account email to new@example.com at " + high_account_shown,
          "account at " + high_account_shown + " updated"},
         false,
         {1, 3},
         0},
        {"the account URL of an update not needed",
         {"update", "old@example.com"},
         "",
         {},
         {account_reply(200, old_contact, high_account)},
         {"email is already up to date for account at " + high_account_shown},
         false,
         {1, 3},
         0},
        {"the account URL of a removal refused",
         {"update"},
         "",
         {},
         {account_reply(200, old_contact, high_account),
          http_reply(400, {PROBLEM, "Replay-Nonce: n3"}, problem_document())},
         {"removing account email at " + high_account_shown,
          "failed to update account email at " + high_account_shown,
          "the server reported the following error:"},
         true,
         {1, 3}},
        {"the account URL of an update the server ignored",
         {"update", "new@example.com"},
         "",
         {},
         {account_reply(200, old_contact, high_account), json_reply(200, old_contact)},
         {"account at " + high_account_shown +
          " not updated: the server still lists [\"mailto:old@example.com\"]"},
         false},
        {"an order URL while the order is polled",
         {"issue", "example.com"},
         "",
         {},
         {valid_account,
          http_reply(201, {JSON, "Replay-Nonce: n3", "Location: @BASE@/order/" + HIGH_CONTROLS},
                     "{\"status\":\"ready\",\"finalize\":\"@BASE@/finalize\"}"),
          json_reply(200, "{\"status\":\"processing\"}"),
          http_reply(500, {PROBLEM, "Replay-Nonce: n4"}, problem_document())},
         {"polling order status at @BASE@/order/" + HIGH_CONTROLS_SHOWN,
          "failed to poll order status at @BASE@/order/" + HIGH_CONTROLS_SHOWN,
          "the server reported the following error:"},
         true,
         {1, 3}},
        // -vv alone traces a POST without its protected header.
        {"an authorization URL in the trace of a POST",
         {"issue", "example.com"},
         "",
         {},
         {valid_account,
          high_authz_order},
         {"acme_post: url=@BASE@/authz/" + HIGH_CONTROLS_SHOWN + " payload=",
          "failed to retrieve auth @BASE@/authz/" + HIGH_CONTROLS_SHOWN},
         false,
         {2}},
    };
    for (const terminal_case &c : cases) {
        for (int level : c.verbosities) {
            SCOPED_TRACE(std::string(c.name) + " at verbosity " + std::to_string(level));
            fake_acme server(c.replies, c.directory_extra, c.omitted);
            velko_run velko;
            velko.with_account_key();
            std::string hook = velko.dir / "hook";
            write_file(hook, "#!/bin/sh\nexit 0\n", 0755);
            std::vector<std::string> command = {"-h", hook};
            if (level > 0)
                command.push_back("-" + std::string(level, 'v'));
            command.insert(command.end(), c.command.begin(), c.command.end());
            process_result r = velko(server.url("/dir"), command);

            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(control_bytes(r.err), "") << r.err;
            for (const std::string &marked : c.lines) {
                std::string expected = replace_all(marked, "@BASE@", server.url(""));
                EXPECT_NE(r.err.find(line(expected)), std::string::npos) << expected << "\n"
                                                                         << r.err;
            }
            if (c.dumps_detail) {
                EXPECT_NE(r.err.find("    \"detail\": \"" + DETAIL_SHOWN + "\"\n"),
                          std::string::npos)
                    << r.err;
            }
            // The raw body shown at -vvv keeps its own line ends.
            if (level < 3) {
                EXPECT_EQ(r.err.find("\nvelko: forged"), std::string::npos) << r.err;
            }
        }
    }
}

} // namespace
