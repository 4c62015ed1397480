/*
 * Tests revocation from the certificate file to the renamed result, against a scripted ACME
 * server. A revoke_run bundles the server with a bootstrapped state; a test writes a certificate
 * file into the state's temporary directory, calls revoke, and compares the captured stderr, the
 * recorded posts and the files left behind. Successful runs must leave the same bytes under a
 * revoked-TIME.pem name, and failed ones must leave the original file alone.
 */
#include "acme/revoke.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <unistd.h>

#include "acme/request.h"
#include "crypto/datum.h"
#include "fixtures/acme_replies.h"
#include "fixtures/certificates.h"
#include "fixtures/crypto_support.h"
#include "fixtures/fake_acme.h"
#include "fixtures/files.h"
#include "support/codec.h"
#include "support/msg.h"

namespace {

testing::Environment *const libraries =
    testing::AddGlobalTestEnvironment(new acme_libraries);

std::string confirmed()
{
    return http_reply(200, {"Replay-Nonce: n2"});
}

// A self-signed certificate: its PEM text and its DER form in base64url.
struct test_cert {
    std::string pem;
    std::string der_base64url;
};

// The validity runs from a minute ago to a day ahead, so the certificate is already valid when the
// test uses it.
test_cert make_cert(const std::string &common_name)
{
    time_t now = time(nullptr);
    crt_ptr crt = self_signed_cert(crypto_test::shared_key(crypto_test::sample::p256),
                                   {common_name}, now - 60, now + 86400);
    std::string der = export_cert(crt.get(), GNUTLS_X509_FMT_DER);
    // DER is binary and may contain zero bytes, so its length is passed along instead of relying
    // on a terminator.
    return {export_cert(crt.get(), GNUTLS_X509_FMT_PEM),
            base64url(reinterpret_cast<const unsigned char *>(der.data()), der.size())};
}

// A bootstrapped state with its account at /acct/1.
struct revoke_run {
    // Must be declared before t: members are initialized in declaration order, and t is built from
    // the server's URL. It also outlives t on destruction.
    fake_acme server;
    test_state t;

    // The names in omitted are left out of the directory the server hands out, which lets a test
    // bootstrap without a revokeCert URL.
    explicit revoke_run(std::vector<std::string> replies,
                        std::vector<std::string> omitted = {})
        : server(std::move(replies), "", std::move(omitted)), t(server.url("/dir"))
    {
        // With an account URL set, requests identify the account by its key id, which the first
        // test looks for in the protected header.
        t.state.account_url = server.url("/acct/1");
        EXPECT_TRUE(acme_bootstrap(t.state));
    }

    // Revokes and returns what was printed.
    std::string revoke(const std::string &certfile, bool expected)
    {
        testing::internal::CaptureStderr();
        EXPECT_EQ(cert_revoke(t.state, certfile, 0), expected) << certfile;
        return testing::internal::GetCapturedStderr();
    }

    // Has to match the revokeCert entry of the fake directory, as expected messages are built from
    // it.
    std::string url() const { return server.url("/revoke"); }
};

// The names in dir that start with "revoked-".
std::vector<std::string> revoked_files(const std::string &dir)
{
    return names_starting_with(dir, "revoked-");
}

TEST(cert_revoke, sends_the_first_certificate_then_renames_the_file)
{
    test_cert first = make_cert("first.example");
    test_cert second = make_cert("second.example");
    revoke_run run({confirmed()});
    std::string certfile = run.t.dir / "cert.pem";
    // Two certificates in one file, to show that the first is the one sent while the rename keeps
    // the whole file.
    write_file(certfile, first.pem + second.pem);
    // Times taken before and after the call bracket the stamp, so the check holds even if the
    // clock moves on to another second.
    time_t before = time(nullptr);
    std::string err;
    {
        verbosity_at v(1);
        err = run.revoke(certfile, true);
    }
    time_t after = time(nullptr);

    std::vector<http_request> posts = run.server.posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].target, "/revoke");
    EXPECT_EQ(jws_part(posts[0].body, "payload"),
              "{\"certificate\":\"" + first.der_base64url + "\",\"reason\":0}");
    EXPECT_NE(jws_part(posts[0].body, "protected").find("\"kid\":\"" + run.server.url("/acct/1")),
              std::string::npos);

    std::vector<std::string> names = revoked_files(run.t.dir.path());
    ASSERT_EQ(names.size(), 1u);
    // Skips the 8 characters of "revoked-"; stoull then stops at the dot, so
    // "revoked-1700000000.pem" gives 1700000000. Rebuilding the name from that number shows that
    // it holds nothing else.
    unsigned long long stamp = std::stoull(names[0].substr(8));
    EXPECT_EQ(names[0], "revoked-" + std::to_string(stamp) + ".pem");
    EXPECT_GE(stamp, static_cast<unsigned long long>(before));
    EXPECT_LE(stamp, static_cast<unsigned long long>(after));
    std::string target = run.t.dir / names[0];
    EXPECT_EQ(file_text(target), first.pem + second.pem);
    EXPECT_FALSE(exists(certfile));
    EXPECT_EQ(err, lines({"revoking " + certfile + " at " + run.url(), "revoked " + certfile,
                          "renaming " + certfile + " to " + target}));
}

TEST(cert_revoke, a_refusal_or_a_missing_url_keeps_the_file)
{
    // One way to fail: the scripted reply, the directory entries to leave out, the expected output
    // and the number of posts that should reach the server.
    struct refusal_case {
        std::string reply;
        std::vector<std::string> omitted;
        std::string err; // "@FILE@" and "@URL@" stand for the file and the URL
        size_t posts;
    };
    const std::string already =
        "{\n    \"type\": \"urn:ietf:params:acme:error:alreadyRevoked\"\n}\n";
    // The first reply has an unexpected status, so the "failed to revoke" line comes before the
    // server's error. The second has status 200 with an error object, so just the error is
    // printed, but the revocation still fails. In the third the URL is missing and nothing is
    // posted.
    const std::vector<refusal_case> cases = {
        {problem_reply(400, "alreadyRevoked"),
         {},
         line("failed to revoke @FILE@ at @URL@") +
             line("the server reported the following error:") + already,
         1},
        {json_reply(200, "{\"error\":{\"type\":\"urn:ietf:params:acme:error:alreadyRevoked\"}}"),
         {},
         line("the server reported the following error:") + already,
         1},
        {confirmed(), {"revokeCert"}, line("failed to find revokeCert URL in directory"), 0},
    };
    test_cert cert = make_cert("kept.example");
    for (const refusal_case &c : cases) {
        // A fresh run for each case brings its own server and directory, so neither files nor
        // replies carry over.
        revoke_run run({c.reply}, c.omitted);
        std::string certfile = run.t.dir / "cert.pem";
        write_file(certfile, cert.pem);
        // The placeholders are filled in here because the path and the URL are not known until the
        // run exists.
        std::string expected =
            replace_all(replace_all(c.err, "@FILE@", certfile), "@URL@", run.url());
        EXPECT_EQ(run.revoke(certfile, false), expected) << c.reply;
        EXPECT_EQ(run.server.posts().size(), c.posts);
        EXPECT_EQ(file_text(certfile), cert.pem);
        EXPECT_TRUE(revoked_files(run.t.dir.path()).empty());
    }
}

TEST(cert_revoke, a_file_without_a_certificate_sends_nothing)
{
    // An empty file, plain text, and a proper PEM frame around bytes that are no certificate. All
    // of them can be read, so the failure comes from the import and not from opening the file.
    for (const std::string &text : {std::string(""), std::string("not a certificate\n"),
                                    std::string("-----BEGIN CERTIFICATE-----\nAAAA\n"
                                                "-----END CERTIFICATE-----\n")}) {
        revoke_run run({confirmed()});
        std::string certfile = run.t.dir / "cert.pem";
        write_file(certfile, text);
        std::string err = run.revoke(certfile, false);
        // Only the beginning and the end are compared, which leaves the wording of GnuTLS's own
        // error open.
        EXPECT_TRUE(err.starts_with(message_prefix() + "cert_load: gnutls_x509_crt_import: "))
            << err;
        EXPECT_TRUE(err.ends_with(line("cert_der_base64url: cert_load failed") +
                                  line("failed to load " + certfile)))
            << err;
        EXPECT_TRUE(run.server.posts().empty());
        EXPECT_TRUE(exists(certfile));
    }
}

// A name taken by a file revoked earlier gives way to one of a later second;
// the file it names stays as it was.
TEST(cert_revoke, a_taken_name_gives_way_to_a_later_second)
{
    test_cert cert = make_cert("b.example");
    revoke_run run({confirmed()});
    std::string certfile = run.t.dir / "b.pem";
    write_file(certfile, cert.pem);
    // Read before the names are planted, so it can serve as a lower bound for their times.
    time_t now = time(nullptr);
    std::vector<std::string> earlier = plant_time_names(run.t.dir / "revoked-", 2,
                                                        "revoked earlier\n");
    std::string err;
    {
        verbosity_at v(1);
        err = run.revoke(certfile, true);
    }
    std::vector<std::string> names = revoked_files(run.t.dir.path());
    ASSERT_EQ(names.size(), 3u);
    std::string target;
    // The new file is the one name that was not planted.
    for (const std::string &name : names)
        if (std::find(earlier.begin(), earlier.end(), run.t.dir / name) == earlier.end())
            target = run.t.dir / name;
    // The last dash is used because the directory path may contain dashes too. With two seconds
    // already taken, the first free one is now + 2 or later.
    EXPECT_GE(std::stoll(target.substr(target.rfind('-') + 1)), now + 2) << target;
    EXPECT_EQ(file_text(target), cert.pem);
    EXPECT_FALSE(exists(certfile));
    for (const std::string &name : earlier)
        EXPECT_EQ(file_text(name), "revoked earlier\n") << name;
    EXPECT_EQ(err, lines({"revoking " + certfile + " at " + run.url(), "revoked " + certfile,
                          "renaming " + certfile + " to " + target}));
}

TEST(cert_revoke, paths_are_taken_literally)
{
    test_cert cert = make_cert("literal.example");
    revoke_run run({confirmed()});
    // Were a path ever used as a format string, these sequences would be taken for conversions and
    // change the name or the output.
    std::string dir = run.t.dir / "%s%n%d%%";
    std::filesystem::create_directory(dir);
    std::string certfile = dir + "/cert%s.pem";
    write_file(certfile, cert.pem);
    // At the default verbosity a successful revocation prints nothing.
    EXPECT_EQ(run.revoke(certfile, true), "");
    std::vector<std::string> names = revoked_files(dir);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(file_text(dir + "/" + names[0]), cert.pem);
    EXPECT_FALSE(exists(certfile));
}

// Runs the test body in dir and goes back afterwards.
class working_directory {
public:
    explicit working_directory(const std::string &dir)
        : saved_(std::filesystem::current_path())
    {
        // Runs after saved_ is initialized, so the old directory is known before the change.
        std::filesystem::current_path(dir);
    }
    // Not copyable, since a copy would switch the directory back a second time, at a moment of its
    // own.
    working_directory(const working_directory &) = delete;
    working_directory &operator=(const working_directory &) = delete;
    // Restores the directory however the scope is left, including an early return from a failed
    // ASSERT.
    ~working_directory() { std::filesystem::current_path(saved_); }

private:
    std::filesystem::path saved_;
};

TEST(cert_revoke, a_bare_file_name_stays_in_the_current_directory)
{
    test_cert cert = make_cert("bare.example");
    revoke_run run({confirmed()});
    write_file(run.t.dir / "cert.pem", cert.pem);
    std::string err;
    {
        // The inner scope ends before the files are checked, so those checks run from the original
        // directory with full paths.
        working_directory here(run.t.dir.path());
        verbosity_at v(1);
        err = run.revoke("cert.pem", true);
    }
    std::vector<std::string> names = revoked_files(run.t.dir.path());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(file_text(run.t.dir / names[0]), cert.pem);
    EXPECT_FALSE(exists(run.t.dir / "cert.pem"));
    // The directory part of a bare name is ".", so the target is shown with "./" in front.
    EXPECT_EQ(err, lines({"revoking cert.pem at " + run.url(), "revoked cert.pem",
                          "renaming cert.pem to ./" + names[0]}));
}

} // namespace
