/*
 * Exercises the order flow against a scripted server, first by calling cert_issue in the test
 * process and later by running the velko binary. The script is a list of replies written in the
 * order the flow will ask for them, so each test reads as one conversation. Afterwards the tests
 * compare the POST targets, the text on stderr and the contents of the certificate directory. The
 * chain in a script has to be made with the key named "cert-key", because cert_issue rejects a
 * chain for another key before it writes to disk.
 */
#include "acme/order.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <algorithm>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "acme/request.h"
#include "crypto/datum.h"
#include "fixtures/certificates.h"
#include "fixtures/crypto_support.h"
#include "fixtures/acme_replies.h"
#include "fixtures/fake_acme.h"
#include "fixtures/failing_renames.h"
#include "fixtures/files.h"
#include "support/read_file.h"

namespace {

const std::string PEM_CHAIN = "Content-Type: application/pem-certificate-chain";

// A reply with a fresh nonce; its body may name the server ("@BASE@").
std::string reply(int status, const std::string &body,
                  std::vector<std::string> headers = {JSON})
{
    // The nonce follows from the status, so a 201 reply carries "n201" and a 200 reply "n200". The
    // headers are a by-value copy, so the push never reaches the caller's list.
    headers.push_back("Replay-Nonce: n" + std::to_string(status));
    return http_reply(status, headers, body);
}

std::string created(const std::string &body)
{
    // The Location header is where create_order gets the order URL, which is why the later polls
    // go to /order/1. An explicit header list replaces the default one, so JSON has to be repeated
    // here.
    return reply(201, body, {JSON, "Location: @BASE@/order/1"});
}

std::string chain_reply(const std::string &pem)
{
    // Passing the list leaves out the default JSON type; the reply has the chain's own content
    // type and the nonce.
    return reply(200, pem, {PEM_CHAIN});
}

// With this status cert_issue skips both authorize and the first wait, and takes the finalize URL
// straight from the creation reply.
const std::string READY_ORDER =
    R"({"status":"ready","finalize":"@BASE@/finalize/1","identifiers":[]})";
// The status sends cert_issue through authorize, whose first request goes to the URL in
// "authorizations", and then into the wait for "ready".
const std::string PENDING_ORDER =
    R"({"status":"pending","authorizations":["@BASE@/authz/1"],"finalize":"@BASE@/finalize/1"})";
// There is no finalize URL here: the reply that ends the second wait replaces the stored order,
// and after that download_certificate reads just "certificate".
const std::string VALID_ORDER = R"({"status":"valid","certificate":"@BASE@/cert/1"})";

std::string order_with_status(const std::string &status)
{
    // The quotes around the status belong to the neighbouring raw strings, so "valid" becomes
    // {"status":"valid","finalize":...}. The status goes in unescaped and must be plain text.
    return R"({"status":")" + status + R"(","finalize":"@BASE@/finalize/1"})";
}

std::string server_error_lines(const std::string &type)
{
    // The expected report is the error object alone, indented by four spaces. It is the same
    // whether the error was the whole body or the "error" member of an order.
    return line("the server reported the following error:") + "{\n    \"type\": \"" +
           type + "\"\n}\n";
}

// Keys made once for the whole binary and loaded afresh by each test.
const std::string &key_home()
{
    // A function-local static is built on first use, so the directory exists whichever test runs
    // first, and every later call sees the same path.
    static temp_dir home;
    return home.path();
}

privkey_ptr test_key(const char *name)
{
    // Two calls with one name give separate handles to the same key pair. A test can therefore
    // sign its chain with "cert-key" while issue_run puts its own handle to that key into the
    // state, and the two still match.
    privkey_ptr key = key_load(KEY_TYPE_EC, 256, "%s/%s.pem", key_home().c_str(), name);
    // The fatal gtest assertions need a function returning void, so a missing key ends the whole
    // binary here instead of passing a null pointer on to the tests.
    if (!key)
        abort();
    return key;
}

// A self-signed PEM certificate for key's public key, naming names and
// valid for days whole days and an hour.
std::string pem_certificate(gnutls_privkey_t key,
                            const std::vector<std::string> &names = {"example.com"},
                            long days = 90)
{
    // Starting an hour in the past tolerates small clock differences. The extra hour at the end
    // keeps the whole-day count from dropping while the test runs: 90 days gives 7776000 + 3600
    // seconds, so a minute later there are still 90 full days left.
    time_t now = time(nullptr);
    crt_ptr crt = self_signed_cert(key, names, now - 3600, now + days * 86400 + 3600);
    return export_cert(crt.get(), GNUTLS_X509_FMT_PEM);
}

// The subject alternative names of a request sent as base64url DER.
std::vector<std::string> csr_names(const std::string &csr)
{
    // The datum below points into this buffer without copying it, so the vector has to outlive the
    // import.
    std::vector<unsigned char> der = decode_base64url(csr);
    gnutls_x509_crq_t raw = nullptr;
    check_gnutls(gnutls_x509_crq_init(&raw), "crq_init");
    // Ownership passes to the smart pointer as soon as the init has succeeded, so a failure in a
    // later check cannot leak the request.
    crq_ptr crq(raw);
    gnutls_datum_t datum{der.data(), static_cast<unsigned>(der.size())};
    check_gnutls(gnutls_x509_crq_import(crq.get(), &datum, GNUTLS_X509_FMT_DER), "crq_import");
    std::vector<std::string> names;
    // The loop has no bound of its own; GnuTLS ends it by reporting that index i has no name.
    for (unsigned i = 0;; i++) {
        char name[256];
        // The size goes in as the buffer's capacity and comes back as the name's length, so it
        // must be reset for each name. Otherwise a short name would shrink the room offered to the
        // next one.
        size_t size = sizeof name;
        unsigned type = 0;
        int rc = gnutls_x509_crq_get_subject_alt_name(crq.get(), i, name, &size, &type,
                                                      nullptr);
        // This code is the normal end of the list and has to be tested before check_gnutls, which
        // would treat it as a failure.
        if (rc == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE)
            break;
        check_gnutls(rc, "get_subject_alt_name");
        names.emplace_back(name, size);
    }
    return names;
}

// Names of the certificate directory other than cert.pem.
std::vector<std::string> others_in(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        if (entry.path().filename() != "cert.pem")
            names.push_back(entry.path().filename());
    // Directory iteration has no defined order, so sorting is what makes two listings comparable
    // with ==.
    std::sort(names.begin(), names.end());
    return names;
}

// cert_issue against a scripted server, with an account already looked up
// and a certificate key of its own.
struct issue_run {
    // The server must stay declared before the state: members are built in declaration order, and
    // the constructor of t already needs the server's URL.
    fake_acme server;
    test_state t;
    std::string certdir;

    explicit issue_run(std::vector<std::string> replies,
                       std::vector<std::string> names = {"example.com"})
        : server(std::move(replies)), t(server.url("/dir"))
    {
        t.state.names = names;
        // The identity drops a leading wildcard label, so "*.example.com" becomes "example.com",
        // while the names in the state keep it. The list must hold at least one name.
        t.state.cert_ident = names[0].starts_with("*.") ? names[0].substr(2) : names[0];
        certdir = t.dir / "certs";
        EXPECT_EQ(mkdir(certdir.c_str(), 0755), 0);
        t.state.certdir = certdir;
        // This is the key the tests sign their chains with, so a chain made from
        // test_key("cert-key") passes cert_chain_for_key.
        t.state.cert_key = test_key("cert-key");
        // With the account URL already set no account request is sent, and the recorded POSTs
        // begin with /new-order.
        t.state.account_url = server.url("/acct/1");
    }

    std::string cert() const { return certdir + "/cert.pem"; }
    // This has to match the temporary name built in save_certificate, since tests plant files
    // there and look for what is left.
    std::string tmp() const { return certdir + "/cert.pem.tmp"; }

    // "@BASE@" in text becomes the server's address.
    std::string at_server(const std::string &text) const
    {
        // The address is known once the server exists, so expected texts are written with the
        // placeholder and filled in here.
        return replace_all(text, "@BASE@", server.url(""));
    }

    // Runs cert_issue at the verbosity; returns what it printed.
    std::string issue(bool expected, int level = 0, const poll_policy &policy = {})
    {
        // The bootstrap runs before the verbosity is set and the capture begins, so the returned
        // text holds just what cert_issue printed. It has to come first, because create_order
        // looks up newOrder in the directory.
        EXPECT_TRUE(acme_bootstrap(t.state));
        crypto_test::verbosity_at saved(level);
        testing::internal::CaptureStderr();
        // A non-fatal check lets the function go on to end the capture and return the text even
        // when the result is wrong.
        EXPECT_EQ(cert_issue(t.state, false, policy), expected);
        return testing::internal::GetCapturedStderr();
    }

    std::vector<std::string> targets() const
    {
        // Listing POSTs alone keeps the bootstrap's directory fetch out of the result. Polls and
        // the download do appear, since ACME reads are POSTs with an empty payload.
        std::vector<std::string> out;
        for (const http_request &r : server.posts())
            out.push_back(r.target);
        return out;
    }
};

std::vector<std::string> ready_flow(const std::string &chain)
{
    // The "processing" body answers the finalize request, not a poll. The first poll already finds
    // the order valid, so this flow never sleeps.
    return {created(READY_ORDER), reply(200, R"({"status":"processing"})"),
            reply(200, VALID_ORDER), chain_reply(chain)};
}

TEST(identifiers, lists_each_name_in_order_without_blanks)
{
    // The last case shows that a wildcard name goes into the payload unchanged and does not absorb
    // the plain name next to it.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"example.com"}, R"({"identifiers":[{"type":"dns","value":"example.com"}]})"},
        {{"example.com", "www.example.com"},
         R"({"identifiers":[{"type":"dns","value":"example.com"},)"
         R"({"type":"dns","value":"www.example.com"}]})"},
        {{"*.example.com", "example.com"},
         R"({"identifiers":[{"type":"dns","value":"*.example.com"},)"
         R"({"type":"dns","value":"example.com"}]})"},
    };
    for (const auto &[names, text] : cases)
        EXPECT_EQ(identifiers(names), text);
}

TEST(cert_issue, a_ready_order_is_finalized_at_once_with_a_request_for_the_names)
{
    privkey_ptr key = test_key("cert-key");
    std::string chain = pem_certificate(key.get(), {"example.com", "www.example.com"});
    issue_run run(ready_flow(chain), {"example.com", "www.example.com"});
    std::string err = run.issue(true, 1);

    // There is no /authz/1 and no poll before /finalize/1: the ready order went straight to
    // finalization.
    EXPECT_EQ(run.targets(), (std::vector<std::string>{"/new-order", "/finalize/1",
                                                       "/order/1", "/cert/1"}));
    std::vector<http_request> posts = run.server.posts();
    EXPECT_EQ(jws_part(posts[0].body, "payload"),
              *identifiers({"example.com", "www.example.com"}));
    std::string finalize = jws_part(posts[1].body, "payload");
    // The blank after the colon comes from the format string in finalize_order; the match is on
    // exact text.
    const std::string prefix = "{\"csr\": \"";
    // Both ends must be confirmed before the substr below, or its length could wrap around on a
    // short payload.
    ASSERT_TRUE(finalize.starts_with(prefix) && finalize.ends_with("\"}")) << finalize;
    // The prefix has 9 characters and the closing quote and brace 2, so a payload of 111
    // characters holds a request of 100.
    std::string csr = finalize.substr(prefix.size(), finalize.size() - prefix.size() - 2);
    EXPECT_EQ(csr_names(csr), (std::vector<std::string>{"example.com", "www.example.com"}));
    // Requests 2 and 3 are the poll and the download. Both are POST-as-GET, which ACME marks by an
    // empty payload.
    for (size_t i = 2; i < 4; i++)
        EXPECT_EQ(jws_part(posts[i].body, "payload"), "") << posts[i].target;

    std::string certdir = run.certdir;
    // The whole output at level 1 is compared. No "backed up" line is expected, because without an
    // earlier cert.pem the link fails with ENOENT and save_certificate carries on.
    EXPECT_EQ(err, run.at_server(lines({
                       "creating new order for example.com at @BASE@/new-order",
                       "order URL: @BASE@/order/1",
                       "generating certificate request",
                       "finalizing order at @BASE@/finalize/1",
                       "polling order status at @BASE@/order/1",
                       "retrieving certificate at @BASE@/cert/1",
                       "saving certificate to " + certdir + "/cert.pem.tmp",
                       "renaming " + certdir + "/cert.pem.tmp to " + certdir + "/cert.pem",
                   })));
    EXPECT_EQ(file_text(run.cert()), chain);
    struct stat st;
    ASSERT_EQ(stat(run.cert().c_str(), &st), 0);
    // The file is created with mode 0444 and the umask takes bits away: 022 leaves 0444, while 077
    // leaves 0400.
    EXPECT_EQ(st.st_mode & 07777, 0444 & ~crypto_test::current_umask());
    EXPECT_EQ(others_in(run.certdir), std::vector<std::string>{});
}

// Both waits, each with one poll that says to wait: 10 seconds of sleep.
TEST(cert_issue, a_pending_order_waits_for_ready_then_for_valid)
{
    privkey_ptr key = test_key("cert-key");
    std::string chain = pem_certificate(key.get());
    // The authorization is already valid, so no challenge is sent. The reply that says ready names
    // /finalize/2 instead of /finalize/1, which shows that finalization uses the polled order and
    // not the one from creation.
    issue_run run({created(PENDING_ORDER), reply(200, R"({"status":"valid"})"),
                   reply(200, R"({"status":"pending"})"),
                   reply(200, R"({"status":"ready","finalize":"@BASE@/finalize/2"})"),
                   reply(200, R"({"status":"processing"})"),
                   reply(200, R"({"status":"processing"})"), reply(200, VALID_ORDER),
                   chain_reply(chain)});
    write_file(run.cert(), "previous chain\n", 0444);
    time_t before = time(nullptr);
    std::string err = run.issue(true, 2);
    EXPECT_GE(time(nullptr) - before, 10);
    // The backup is named for the moment the issue began, not the save.
    std::vector<std::string> others = others_in(run.certdir);
    ASSERT_EQ(others.size(), 1u);
    // Five characters skip "cert-", and stoll stops at the dot, so "cert-1700000000.pem" yields
    // 1700000000.
    long long stamp = std::stoll(others[0].substr(5));
    EXPECT_GE(stamp, before);
    // One second is allowed for the clock ticking over between the test's reading and
    // cert_issue's. A name taken at the save would be at least 10 seconds later and fail here.
    EXPECT_LE(stamp, before + 1);

    EXPECT_EQ(run.targets(),
              (std::vector<std::string>{"/new-order", "/authz/1", "/order/1", "/order/1",
                                        "/finalize/2", "/order/1", "/order/1", "/cert/1"}));
    for (const char *waiting :
         {"order pending, waiting 5 seconds", "order processing, waiting 5 seconds"}) {
        // The line must be found once and not again after that position, which proves a single
        // sleep in each of the two waits.
        size_t at = err.find(line(waiting));
        EXPECT_NE(at, std::string::npos) << waiting;
        EXPECT_EQ(err.find(line(waiting), at + 1), std::string::npos) << waiting;
    }
    EXPECT_EQ(file_text(run.cert()), chain);
}

struct failure_case {
    // This also becomes the suffix of the generated test name, so it must be unique in the table
    // and made of letters, digits and underscores.
    std::string name;
    std::vector<std::string> replies;
    std::string err; // exact; "@BASE@" is the server's address
    // The number of POSTs sent, counting the one that failed. It shows that the flow stopped at
    // that point and asked for nothing more.
    size_t posts;
    // The default lets a case leave the policy out; the cases that reach a limit pass NO_WAITING
    // so that they do not sleep.
    poll_policy policy = {};
};

// Waits that give up at the first poll that says to wait.
const poll_policy NO_WAITING{1, 0};

// Without this overload gtest would print a parameter as raw bytes; it finds the function because
// it lives in the same namespace as the type.
void PrintTo(const failure_case &c, std::ostream *os) { *os << c.name; }

class failing_issue : public testing::TestWithParam<failure_case> {};

TEST_P(failing_issue, prints_why_and_writes_nothing)
{
    const failure_case &c = GetParam();
    issue_run run(c.replies);
    std::string err = run.issue(false, 0, c.policy);
    EXPECT_EQ(err, run.at_server(c.err));
    EXPECT_EQ(run.server.posts().size(), c.posts);
    // An empty listing also rules out a leftover cert.pem.tmp, so none of these failures got as
    // far as save_certificate's first write.
    EXPECT_EQ(others_in(run.certdir), std::vector<std::string>{});
    EXPECT_FALSE(exists(run.cert()));
}

// An authorization that is already valid needs no challenge, so the next request after it is the
// first poll of the order.
const std::string AUTHZ_VALID = reply(200, R"({"status":"valid"})");
const std::string FINALIZED = reply(200, R"({"status":"processing"})");

std::vector<std::string> until_first_wait(const std::string &poll_body)
{
    // The poll is the third POST, after /new-order and /authz/1, which is why cases built on this
    // expect 3 posts.
    return {created(PENDING_ORDER), AUTHZ_VALID, reply(200, poll_body)};
}

std::vector<std::string> until_second_wait(const std::string &poll_body)
{
    // Again three POSTs, here /new-order, /finalize/1 and the poll, because a ready order needs no
    // authorization.
    return {created(READY_ORDER), FINALIZED, reply(200, poll_body)};
}

// The cases follow the flow from creation to download. A status that is missing or not a string is
// reported as "unknown". Each wait accepts just its own two statuses, so even "valid" fails the
// first wait and "ready" the second. A 200 reply to finalize or to the download still fails when
// its body carries an error, and then the server's report is printed without a "failed to" line
// before it.
INSTANTIATE_TEST_SUITE_P(
    orders, failing_issue,
    testing::Values(
        failure_case{"new_order_refused",
                     {reply(400, R"({"type":"urn:ietf:params:acme:error:rejectedIdentifier"})",
                            {PROBLEM})},
                     line("failed to create new order at @BASE@/new-order") +
                         server_error_lines("urn:ietf:params:acme:error:rejectedIdentifier"),
                     1},
        failure_case{"new_order_valid",
                     {created(order_with_status("valid"))},
                     line("invalid order status (valid)"),
                     1},
        failure_case{"new_order_without_status",
                     {created(R"({"finalize":"@BASE@/finalize/1"})")},
                     line("invalid order status (unknown)"),
                     1},
        failure_case{"new_order_status_not_a_string",
                     {created(R"({"status":1})")},
                     line("invalid order status (unknown)"),
                     1},
        failure_case{"new_order_without_location",
                     {reply(201, READY_ORDER)},
                     line("order location not found"),
                     1},
        failure_case{"authorization_invalid",
                     {created(PENDING_ORDER), reply(200, R"({"status":"invalid"})")},
                     line("unexpected auth status (invalid) at @BASE@/authz/1") +
                         line("failed to authorize order at @BASE@/order/1"),
                     2},
        failure_case{"first_wait_processing",
                     until_first_wait(order_with_status("processing")),
                     line("unexpected order status (processing) at @BASE@/order/1"),
                     3},
        failure_case{"first_wait_valid",
                     until_first_wait(VALID_ORDER),
                     line("unexpected order status (valid) at @BASE@/order/1"),
                     3},
        failure_case{"first_wait_invalid_with_error",
                     until_first_wait(
                         R"({"status":"invalid","error":{"type":"urn:ietf:params:acme:error:unauthorized"}})"),
                     line("unexpected order status (invalid) at @BASE@/order/1") +
                         server_error_lines("urn:ietf:params:acme:error:unauthorized"),
                     3},
        failure_case{"first_wait_poll_refused",
                     {created(PENDING_ORDER), AUTHZ_VALID,
                      reply(404, R"({"type":"urn:ietf:params:acme:error:malformed"})", {PROBLEM})},
                     line("failed to poll order status at @BASE@/order/1") +
                         server_error_lines("urn:ietf:params:acme:error:malformed"),
                     3},
        failure_case{"first_wait_at_its_limit",
                     until_first_wait(order_with_status("pending")),
                     line("@BASE@/order/1 still pending after 0 seconds, giving up"),
                     3,
                     NO_WAITING},
        failure_case{"ready_order_without_finalize",
                     {created(R"({"status":"ready"})")},
                     line("failed to find finalize URL"),
                     1},
        failure_case{"finalize_refused",
                     {created(READY_ORDER),
                      reply(403, R"({"type":"urn:ietf:params:acme:error:badCSR"})", {PROBLEM})},
                     line("failed to finalize order at @BASE@/finalize/1") +
                         server_error_lines("urn:ietf:params:acme:error:badCSR"),
                     2},
        failure_case{"finalize_200_with_error",
                     {created(READY_ORDER),
                      reply(200, R"({"status":"invalid","error":{"type":"urn:ietf:params:acme:error:badCSR"}})")},
                     server_error_lines("urn:ietf:params:acme:error:badCSR"),
                     2},
        failure_case{"second_wait_ready",
                     until_second_wait(READY_ORDER),
                     line("unexpected order status (ready) at @BASE@/order/1"),
                     3},
        failure_case{"second_wait_pending",
                     until_second_wait(order_with_status("pending")),
                     line("unexpected order status (pending) at @BASE@/order/1"),
                     3},
        failure_case{"second_wait_without_status",
                     until_second_wait("{}"),
                     line("unexpected order status (unknown) at @BASE@/order/1"),
                     3},
        failure_case{"second_wait_at_its_limit",
                     until_second_wait(order_with_status("processing")),
                     line("@BASE@/order/1 still processing after 0 seconds, giving up"),
                     3,
                     NO_WAITING},
        failure_case{"second_wait_at_its_limit_with_error",
                     until_second_wait(
                         R"({"status":"processing","error":{"type":"urn:ietf:params:acme:error:serverInternal"}})"),
                     line("@BASE@/order/1 still processing after 0 seconds, giving up") +
                         server_error_lines("urn:ietf:params:acme:error:serverInternal"),
                     3,
                     NO_WAITING},
        failure_case{"valid_order_without_certificate",
                     until_second_wait(R"({"status":"valid"})"),
                     line("failed to parse certificate url"),
                     3},
        failure_case{"certificate_refused",
                     {created(READY_ORDER), FINALIZED, reply(200, VALID_ORDER),
                      reply(404, R"({"type":"urn:ietf:params:acme:error:malformed"})", {PROBLEM})},
                     line("failed to retrieve certificate at @BASE@/cert/1") +
                         server_error_lines("urn:ietf:params:acme:error:malformed"),
                     4},
        failure_case{"certificate_200_with_error",
                     {created(READY_ORDER), FINALIZED, reply(200, VALID_ORDER),
                      reply(200, R"({"error":{"type":"urn:ietf:params:acme:error:serverInternal"}})")},
                     server_error_lines("urn:ietf:params:acme:error:serverInternal"),
                     4}),
    [](const testing::TestParamInfo<failure_case> &info) { return info.param.name; });

// The policy reaches the challenge's wait as well: the challenge is given
// up, the hook told "failed", and the order with it.
TEST(cert_issue, a_challenge_that_stays_pending_fails_the_order_at_the_limit)
{
    // Four replies for four POSTs: the new order, its authorization with one pending challenge,
    // the answer to that challenge, and the poll that finds it still pending. With a limit of zero
    // seconds that first poll is also the last.
    issue_run run({created(PENDING_ORDER),
                   reply(200, R"({"status":"pending","identifier":{"type":"dns","value":)"
                              R"("example.com"},"challenges":[{"type":"http-01","url":)"
                              R"("@BASE@/chall/1","token":"tok","status":"pending"}]})"),
                   reply(200, "{}"), reply(200, R"({"status":"pending"})")});
    std::string hook = run.t.dir / "hook";
    std::string log = run.t.dir / "hook.log";
    // The hook appends its first argument to the log, one line per call, so the log records which
    // steps it was told about and in what order.
    write_file(hook, "#!/bin/sh\necho \"$1\" >> '" + log + "'\n", 0755);
    run.t.state.hook = hook;
    EXPECT_EQ(run.issue(false, 0, NO_WAITING),
              run.at_server(lines({"@BASE@/chall/1 still pending after 0 seconds, giving up",
                                   "failed to authorize order at @BASE@/order/1"})));
    EXPECT_EQ(file_text(log), "begin\nfailed\n");
    // The challenge URL appears twice, once to start the validation and once to poll it. The order
    // itself is never polled, because authorize failed first.
    EXPECT_EQ(run.targets(),
              (std::vector<std::string>{"/new-order", "/authz/1", "/chall/1", "/chall/1"}));
}

// A poll every second for at most two seconds: three polls, each wait
// timed from its own start, and a status reached at the last one goes on.
TEST(cert_issue, the_order_waits_poll_until_their_limit)
{
    // An interval of 1 and a limit of 2 put the polls at about 0, 1 and 2 seconds.
    const poll_policy two_seconds{1, 2};
    const std::string pending = reply(200, R"({"status":"pending"})");
    const std::string processing = reply(200, R"({"status":"processing"})");
    std::string chain = pem_certificate(test_key("cert-key").get());
    // Each wait uses up its two seconds and succeeds on its third poll. If both shared one limit,
    // the second wait would give up at its first "processing".
    issue_run in_time({created(PENDING_ORDER), AUTHZ_VALID, pending, pending,
                       reply(200, READY_ORDER), FINALIZED, processing, processing,
                       reply(200, VALID_ORDER), chain_reply(chain)});
    // At level 0 a successful issue prints nothing, even after several polls.
    EXPECT_EQ(in_time.issue(true, 0, two_seconds), "");
    EXPECT_EQ(file_text(in_time.cert()), chain);
    EXPECT_EQ(in_time.targets(),
              (std::vector<std::string>{"/new-order", "/authz/1", "/order/1", "/order/1",
                                        "/order/1", "/finalize/1", "/order/1", "/order/1",
                                        "/order/1", "/cert/1"}));

    issue_run too_late({created(PENDING_ORDER), AUTHZ_VALID, pending, pending, pending});
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(too_late.issue(false, 0, two_seconds),
              too_late.at_server(line("@BASE@/order/1 still pending after 2 seconds, giving up")));
    // Just a lower bound is checked, since a loaded machine may take longer; the steady clock is
    // not moved by changes to the system time.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_EQ(too_late.targets(), (std::vector<std::string>{"/new-order", "/authz/1", "/order/1",
                                                            "/order/1", "/order/1"}));
    EXPECT_FALSE(exists(too_late.cert()));
}

// Bodies that must never replace a working cert.pem.
TEST(cert_issue, a_reply_without_a_certificate_for_the_key_changes_nothing_on_disk)
{
    privkey_ptr key = test_key("cert-key");
    privkey_ptr other = test_key("other-key");
    std::string ours = pem_certificate(key.get());
    std::string theirs = pem_certificate(other.get());
    // In another_key_first our certificate is present but second, and it is refused because the
    // first one must belong to the key. The NUL case needs the explicit length 2 to keep the zero
    // byte in the string; then "x" is the whole text that gets judged, and the good certificate
    // behind it does not count.
    const std::vector<std::pair<std::string, std::string>> bodies = {
        {"empty", ""},
        {"garbage", "this is not a certificate\n"},
        {"broken_pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"},
        {"another_key", theirs},
        {"another_key_first", theirs + ours},
        {"ours_after_a_nul", std::string("x\0", 2) + ours},
    };
    for (const auto &[name, body] : bodies) {
        SCOPED_TRACE(name);
        issue_run run(ready_flow(body));
        std::string old_chain = pem_certificate(key.get());
        // The old file is a real certificate for the same key, so a mistaken replacement would
        // show up as changed text.
        write_file(run.cert(), old_chain, 0444);
        std::string err = run.issue(false);
        EXPECT_EQ(err, run.at_server(line(
                           "no certificate for the certificate key in the reply from "
                           "@BASE@/cert/1")));
        EXPECT_EQ(file_text(run.cert()), old_chain);
        // Neither a temporary file nor a backup may exist, since the check in download_certificate
        // comes before save_certificate is called.
        EXPECT_EQ(others_in(run.certdir), std::vector<std::string>{});
    }
}

TEST(cert_issue, the_saved_file_is_the_body_up_to_its_first_nul)
{
    privkey_ptr key = test_key("cert-key");
    // Two certificates form the chain and the one for example.com comes first. The second merely
    // has to be carried along.
    std::string chain = pem_certificate(key.get()) + pem_certificate(key.get(), {"ca.example"});
    std::string with_trailer = chain + "trailing text kept as sent\n";
    // The first body has no NUL and is saved whole, trailer included. The second adds a zero byte
    // and four letters, hence the length 5, and is cut back to the chain.
    for (const auto &[body, saved] : std::vector<std::pair<std::string, std::string>>{
             {with_trailer, with_trailer}, {chain + std::string("\0junk", 5), chain}}) {
        issue_run run(ready_flow(body));
        run.issue(true);
        EXPECT_EQ(file_text(run.cert()), saved);
    }
}

TEST(cert_issue, the_previous_certificate_keeps_a_second_name)
{
    privkey_ptr key = test_key("cert-key");
    std::string chain = pem_certificate(key.get());
    issue_run run(ready_flow(chain));
    write_file(run.cert(), "previous chain\n", 0444);
    // The inode identifies the old file itself, so the test can tell a second name for it from a
    // copy with equal text.
    ino_t old_inode = inode(run.cert());

    time_t before = time(nullptr);
    std::string err = run.issue(true, 1);
    time_t after = time(nullptr);

    std::vector<std::string> others = others_in(run.certdir);
    ASSERT_EQ(others.size(), 1u);
    const std::string &backup = others[0];
    ASSERT_TRUE(backup.starts_with("cert-") && backup.ends_with(".pem")) << backup;
    // Nine is the length of "cert-" plus ".pem": a name of 19 characters leaves the 10 digits of
    // the time.
    long long stamp = std::stoll(backup.substr(5, backup.size() - 9));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    // The backup is a hard link made before the rename. The rename then gives the name cert.pem to
    // the new file, and the old inode lives on under the backup name.
    EXPECT_EQ(inode(run.certdir + "/" + backup), old_inode);
    EXPECT_EQ(file_text(run.certdir + "/" + backup), "previous chain\n");
    EXPECT_EQ(file_text(run.cert()), chain);
    EXPECT_NE(err.find(line("backed up " + run.cert() + " as " + run.certdir + "/" + backup)),
              std::string::npos)
        << err;
}

TEST(cert_issue, backup_names_taken_for_every_attempt_stop_the_install)
{
    privkey_ptr key = test_key("cert-key");
    std::string chain = pem_certificate(key.get());
    issue_run run(ready_flow(chain));
    write_file(run.cert(), "previous chain\n", 0444);
    // A taken backup name gives way to the names of the next few seconds:
    // occupy more of them than the install tries.
    std::vector<std::string> taken = plant_time_names(run.certdir + "/cert-", 10, "older\n");

    std::string err = run.issue(false);
    // The second in which the issue starts is not known beforehand, so the message may name
    // whichever planted file was tried last; one match is enough.
    bool matched = false;
    for (const std::string &backup : taken) {
        matched |= err == line("failed to link " + backup + " to " + run.cert() + ": " +
                               strerror(EEXIST));
        // The planted files keep their text: a taken name makes the link fail with EEXIST and is
        // not overwritten.
        EXPECT_EQ(file_text(backup), "older\n");
    }
    EXPECT_TRUE(matched) << err;
    EXPECT_EQ(file_text(run.cert()), "previous chain\n");
    // The temporary file is written before the backup is claimed, so it is complete and stays
    // behind. The next run's write_temporary removes it.
    EXPECT_EQ(file_text(run.tmp()), chain);
}

// A failed rename takes back the backup the run made, and only that one: a
// backup of the same name from an earlier run is not the run's to remove.
TEST(cert_issue, a_failed_install_removes_only_the_backup_it_made)
{
    privkey_ptr key = test_key("cert-key");
    std::string chain = pem_certificate(key.get());
    // With a cert.pem the run makes its own backup and must remove it when the rename fails.
    // Without one there is nothing to link, so no name is claimed and the planted names must
    // survive.
    for (bool with_cert : {true, false}) {
        SCOPED_TRACE(with_cert ? "cert.pem in place" : "no cert.pem");
        issue_run run(ready_flow(chain));
        if (with_cert)
            write_file(run.cert(), "previous chain\n", 0444);
        // Backups an earlier run left under the names this run starts with.
        std::vector<std::string> earlier;
        if (!with_cert)
            earlier = plant_time_names(run.certdir + "/cert-", 10, "earlier\n");
        std::vector<std::string> names_before = others_in(run.certdir);

        EXPECT_TRUE(acme_bootstrap(run.t.state));
        testing::internal::CaptureStderr();
        // Only the rename is made to fail, with EACCES, so the temporary file and the backup step
        // before it run as usual.
        bool installed = in_child_whose_renames_fail(
            EACCES, [&run] { return cert_issue(run.t.state, false); });
        std::string err = testing::internal::GetCapturedStderr();

        EXPECT_FALSE(installed);
        EXPECT_EQ(err, line("failed to rename " + run.tmp() + " to " + run.cert() + ": " +
                            strerror(EACCES)));
        std::vector<std::string> names_after = others_in(run.certdir);
        // The temporary file is an expected leftover of a failed rename. Once it is taken out, the
        // listing must equal the earlier one, with no backup added and none missing.
        names_after.erase(std::remove(names_after.begin(), names_after.end(), "cert.pem.tmp"),
                          names_after.end());
        EXPECT_EQ(names_after, names_before);
        // Equal names would not reveal a file that was removed and made again, so the contents are
        // compared too.
        for (const std::string &name : earlier)
            EXPECT_EQ(file_text(name), "earlier\n") << name;
        EXPECT_EQ(exists(run.cert()), with_cert);
        if (with_cert) {
            EXPECT_EQ(file_text(run.cert()), "previous chain\n");
        }
        EXPECT_EQ(file_text(run.tmp()), chain);
    }
}

// The first write stops at the limit; the next one, which resumes it, is
// the one that fails, so the line carries the system's reason.
TEST(cert_issue, a_write_that_cannot_complete_is_a_failure_with_its_reason)
{
    privkey_ptr key = test_key("cert-key");
    // The 4000 newlines push the body past the 2048-byte limit whatever the size of the
    // certificate. They follow the PEM text, so the chain still passes the key check.
    std::string chain = pem_certificate(key.get()) + std::string(4000, '\n');
    issue_run run(ready_flow(chain));
    write_file(run.cert(), "previous chain\n", 0444);
    std::string err;
    {
        EXPECT_TRUE(acme_bootstrap(run.t.state));
        // The limit is set after the bootstrap, and the inner block confines it to the call under
        // test.
        file_size_limit limit(2048);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(cert_issue(run.t.state, false));
        err = testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(err, line("failed to write to " + run.tmp() + ": " + strerror(EFBIG)));
    EXPECT_EQ(file_text(run.cert()), "previous chain\n");
    // The first write filled the file up to the limit. write_temporary closes the file after a
    // failure but does not remove it, so the 2048 bytes remain.
    EXPECT_EQ(file_text(run.tmp()).size(), 2048u);
}

// What an earlier failure or someone else left at cert.pem.tmp is replaced,
// never written through.
TEST(cert_issue, a_leftover_temporary_file_or_link_is_replaced)
{
    privkey_ptr key = test_key("cert-key");
    std::string chain = pem_certificate(key.get());
    for (bool as_link : {false, true}) {
        SCOPED_TRACE(as_link ? "symlink" : "read-only file");
        issue_run run(ready_flow(chain));
        // This is the target of the planted link. Its text would change if the chain were written
        // through the link instead of to a new file.
        std::string victim = run.t.dir / "victim";
        write_file(victim, "not to be touched\n", 0644);
        if (as_link)
            ASSERT_EQ(symlink(victim.c_str(), run.tmp().c_str()), 0);
        else
            write_file(run.tmp(), std::string(10000, 'x'), 0444);

        run.issue(true);
        struct stat st;
        // lstat looks at cert.pem itself; stat would follow a link and report a regular file even
        // if the link had been renamed into place.
        ASSERT_EQ(lstat(run.cert().c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(file_text(run.cert()), chain);
        EXPECT_EQ(file_text(victim), "not to be touched\n");
        EXPECT_FALSE(exists(run.tmp()));
    }
}

// The issue command of the velko binary: a configuration directory with an
// account key, a certificate key and, when asked, a current certificate.
struct issue_command {
    fake_acme server;
    temp_dir dir;
    std::string confdir;
    std::string certdir;
    privkey_ptr cert_key;

    explicit issue_command(std::vector<std::string> replies)
        : server(std::move(replies))
    {
        confdir = dir / "conf";
        certdir = confdir + "/example.com";
        // The order matters, as mkdir creates one level at a time and private lies inside the
        // configuration directory.
        for (const std::string &sub : {confdir, confdir + "/private"})
            EXPECT_EQ(mkdir(sub.c_str(), 0700), 0);
        EXPECT_EQ(mkdir((confdir + "/private/example.com").c_str(), 0700), 0);
        EXPECT_EQ(mkdir(certdir.c_str(), 0755), 0);
        // The account key does not exist yet, so this call makes it. The returned handle is
        // dropped because the binary loads the key from the file.
        EXPECT_TRUE(key_load(KEY_TYPE_EC, 256, "%s/private/key.pem", confdir.c_str()));
        // This must come before the read below: the first call for this name is what puts
        // cert-key.pem into key_home.
        cert_key = test_key("cert-key");
        std::optional<std::string> key_text = read_file(
            (key_home() + "/cert-key.pem").c_str());
        EXPECT_TRUE(key_text);
        // The binary gets a copy of the shared key file, so chains that tests make with "cert-key"
        // fit the key it will load.
        write_file(confdir + "/private/example.com/key.pem", key_text.value_or(""), 0400);
    }

    std::string cert() const { return certdir + "/cert.pem"; }

    std::vector<std::string> args(const std::vector<std::string> &options) const
    {
        // The options come before the word "issue", and the names after it. The first name,
        // example.com, is also the name of the certificate directory.
        std::vector<std::string> all = {"-a", server.url("/dir"), "-c", confdir};
        all.insert(all.end(), options.begin(), options.end());
        for (const char *word : {"issue", "example.com", "www.example.com"})
            all.emplace_back(word);
        return all;
    }

    process_result velko(const std::vector<std::string> &options) const
    {
        return run_process(velko_binary(), args(options));
    }
};

std::vector<std::string> account_then_ready_flow(const std::string &chain)
{
    // The binary has to look up its account first, a step issue_run avoids by setting the URL
    // itself, so one more reply goes in front: a valid account with its Location.
    std::vector<std::string> replies = ready_flow(chain);
    replies.insert(replies.begin(),
                   reply(200, R"({"status":"valid"})", {JSON, "Location: @BASE@/acct/1"}));
    return replies;
}

// A line as the velko binary prints it.
std::string velko_line(const std::string &text)
{
    return "velko: " + text + "\n";
}

bool has_line_before(const std::string &err, const std::string &first,
                     const std::string &second)
{
    size_t a = err.find(velko_line(first));
    size_t b = err.find(velko_line(second));
    // Both searches need their own npos check. npos is the largest size_t, so a missing second
    // line would otherwise count as coming later.
    return a != std::string::npos && b != std::string::npos && a < b;
}

TEST(issue_command, a_certificate_still_in_use_ends_with_status_1_and_sends_nothing)
{
    // The script is empty because the command is expected to stop before it contacts the server.
    issue_command cmd({});
    std::string current =
        pem_certificate(cmd.cert_key.get(), {"example.com", "www.example.com"});
    write_file(cmd.cert(), current, 0444);
    process_result r = cmd.velko({"-v"});
    EXPECT_EQ(r.status, 1) << r.err;
    // All requests are counted here, not just POSTs, so even fetching the directory would fail the
    // test.
    EXPECT_EQ(cmd.server.requests().size(), 0u);
    EXPECT_TRUE(has_line_before(r.err,
                                "checking existence and expiration of " + cmd.certdir +
                                    "/cert.pem",
                                "skipping " + cmd.certdir + "/cert.pem"))
        << r.err;
    EXPECT_EQ(file_text(cmd.cert()), current);
}

TEST(issue_command, force_or_a_higher_day_count_renews)
{
    // The current certificate has 90 days left and would be skipped by default, as the previous
    // test shows. -f overrides that, and -d 100 makes it due because 90 is less than 100.
    for (const std::vector<std::string> &options :
         {std::vector<std::string>{"-v", "-f"}, std::vector<std::string>{"-v", "-d", "100"}}) {
        SCOPED_TRACE(options[1]);
        std::string chain = pem_certificate(test_key("cert-key").get());
        issue_command renew(account_then_ready_flow(chain));
        std::string current =
            pem_certificate(renew.cert_key.get(), {"example.com", "www.example.com"});
        write_file(renew.cert(), current, 0444);
        ino_t old_inode = inode(renew.cert());

        process_result r = renew.velko(options);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(file_text(renew.cert()), chain);
        std::vector<std::string> others = others_in(renew.certdir);
        ASSERT_EQ(others.size(), 1u);
        // The one other file must be the old certificate itself, which also shows that renewal
        // through the binary makes the backup by linking.
        EXPECT_EQ(inode(renew.certdir + "/" + others[0]), old_inode);
        std::string checking =
            "checking existence and expiration of " + renew.certdir + "/cert.pem";
        if (options[1] == "-f")
            EXPECT_TRUE(has_line_before(r.err, checking,
                                        "forcing reissue of " + renew.certdir + "/cert.pem"))
                << r.err;
        else
            EXPECT_NE(r.err.find(velko_line(renew.certdir + "/cert.pem is due for renewal")),
                      std::string::npos)
                << r.err;
        EXPECT_EQ(r.err.find("skipping"), std::string::npos) << r.err;
    }
}

// As a user other than root a read-only leftover could not be opened for
// writing; it must not stop the issue.
TEST(issue_command, a_read_only_leftover_does_not_stop_another_user)
{
    // Changing file owners and switching to another user both need root, so the test is skipped
    // elsewhere instead of failing.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run velko as another user";
    if (access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "setpriv is missing";
    privkey_ptr key = test_key("cert-key");
    std::string chain = pem_certificate(key.get());
    issue_command cmd(account_then_ready_flow(chain));
    write_file(cmd.certdir + "/cert.pem.tmp", "left by an earlier run\n", 0444);
    // The whole tree goes to the other user so that velko can read its keys and write to the
    // directory; lchown changes a link itself and not its target.
    for (const auto &entry : std::filesystem::recursive_directory_iterator(cmd.dir.path()))
        ASSERT_EQ(lchown(entry.path().c_str(), 65534, 65534), 0);
    // The iterator lists what is inside the directory but not the directory itself, so the top one
    // is changed separately.
    ASSERT_EQ(chown(cmd.dir.path().c_str(), 65534, 65534), 0);
    // This must follow the loop, which had just given the file away. Owned by root with mode 0444,
    // it cannot be opened for writing by the other user, who can still unlink it as owner of the
    // directory.
    ASSERT_EQ(chown((cmd.certdir + "/cert.pem.tmp").c_str(), 0, 0), 0);

    // setpriv takes its own options first and then the program to run; velko's arguments are
    // appended after it. Clearing the groups keeps root's supplementary groups from granting
    // access.
    std::vector<std::string> args = {"--reuid=65534", "--regid=65534", "--clear-groups",
                                     velko_binary()};
    std::vector<std::string> velko_args = cmd.args({});
    args.insert(args.end(), velko_args.begin(), velko_args.end());
    process_result r = run_process("/usr/bin/setpriv", args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(file_text(cmd.cert()), chain);
    struct stat st;
    ASSERT_EQ(stat(cmd.cert().c_str(), &st), 0);
    // The owner proves that cert.pem is a newly created file; the leftover belonged to root.
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_FALSE(exists(cmd.certdir + "/cert.pem.tmp"));
}

} // namespace
