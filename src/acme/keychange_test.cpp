/*
 * Drives account_keychange against a local fake ACME server and checks three things: the requests
 * sent, the files left in the key directory and the text on standard error. A shared fixture
 * prepares the keys and a bootstrapped state, then a test runs the change and inspects the
 * recorded posts. The failure tests follow the order of the operation: before the request nothing
 * may be sent, after a refusal the backup must be gone, and after an accepted request the rename
 * itself may still fail.
 */
#include "acme/keychange.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include <gnutls/crypto.h>

#include "acme/request.h"
#include "crypto/jws.h"
#include "fixtures/acme_replies.h"
#include "fixtures/fake_acme.h"
#include "fixtures/files.h"
#include "fixtures/messages.h"
#include "support/msg.h"

namespace {

// The variable exists only to make this call run during static initialization, before the tests
// start. GoogleTest owns the environment and deletes it.
testing::Environment *const libraries =
    testing::AddGlobalTestEnvironment(new acme_libraries);

std::string accepted()
{
    return json_reply(200, "{\"status\":\"valid\"}");
}

std::string refused()
{
    return problem_reply(409, "conflict");
}

// The key-TIME.pem names in keydir.
std::vector<std::string> backups(const std::string &keydir)
{
    // The dash in the prefix keeps key.pem out of the list, and newkey.pem does not start with it
    // either.
    return names_starting_with(keydir, "key-");
}

// True when the ES256 signature of the flattened JWS verifies with key.
bool signed_by(const std::string &jws, gnutls_privkey_t key)
{
    // A JWS signature covers the two base64url texts as sent, joined by a dot, not their decoded
    // contents.
    std::string input = jws_member(jws, "protected") + "." + jws_member(jws, "payload");
    std::vector<unsigned char> rs = decode_base64url(jws_member(jws, "signature"));
    // An ES256 signature is r and s of 32 bytes each, without any framing. Another length, such as
    // the 96 bytes of ES384, is turned away before the fixed offsets below are used.
    if (rs.size() != 64)
        return false;
    gnutls_datum_t r{rs.data(), 32};
    gnutls_datum_t s{rs.data() + 32, 32};
    gnutls_datum_t der{};
    // GnuTLS verifies ECDSA signatures in DER form, so the raw pair is repacked first. The call
    // allocates der.data, which is released after the check.
    if (gnutls_encode_rs_value(&der, &r, &s) < 0)
        return false;
    gnutls_pubkey_t raw = nullptr;
    gnutls_pubkey_init(&raw);
    pubkey_ptr pub(raw);
    bool ok = gnutls_pubkey_import_privkey(pub.get(), key, 0, 0) == 0;
    gnutls_datum_t data{reinterpret_cast<unsigned char *>(input.data()),
                        static_cast<unsigned>(input.size())};
    // Verification runs only if the import worked. Failure is a negative code, so zero and above
    // count as verified.
    ok = ok && gnutls_pubkey_verify_data2(pub.get(), GNUTLS_SIGN_ECDSA_SHA256, 0, &data,
                                          &der) >= 0;
    gnutls_free(der.data);
    return ok;
}

// A bootstrapped state whose account is known at /acct/1 and whose keydir
// holds key.pem and, unless told otherwise, a P-256 newkey.pem.
struct keychange_run {
    // Must stay declared before t: members are initialized in declaration order, and t is built
    // from the server's URL.
    fake_acme server;
    test_state t;
    std::string key;
    std::string newkey;
    std::string old_pem;
    std::string new_pem;

    explicit keychange_run(std::vector<std::string> replies, bool with_newkey = true,
                           std::vector<std::string> omitted = {},
                           const std::string &keydir = "")
        : server(std::move(replies), "", std::move(omitted)), t(server.url("/dir"))
    {
        if (!keydir.empty()) {
            t.state.keydir = keydir;
            std::filesystem::create_directory(keydir);
            // The directory is new, so this creates key.pem in it. The state's key has to be
            // replaced together with keydir, or the account would sign with a key that is not the
            // one in the file.
            t.state.account_key = key_load(KEY_TYPE_EC, 256, "%s/key.pem", keydir.c_str());
        }
        key = t.state.keydir + "/key.pem";
        newkey = t.state.keydir + "/newkey.pem";
        old_pem = file_text(key);
        if (with_newkey) {
            // The loaded key is dropped at once; only the file matters, because account_keychange
            // loads it itself.
            EXPECT_TRUE(key_load(KEY_TYPE_EC, 256, "%s", newkey.c_str()));
            new_pem = file_text(newkey);
        }
        t.state.account_url = server.url("/acct/1");
        // account_keychange looks up its URL in the state's directory, so the state has to be
        // bootstrapped before any change runs.
        EXPECT_TRUE(acme_bootstrap(t.state));
    }

    // Runs the key change and returns what it printed.
    std::string change(bool expected, bool never_create = false,
                       key_type type = KEY_TYPE_EC, int bits = 256)
    {
        testing::internal::CaptureStderr();
        // EXPECT rather than ASSERT: the function returns a value, and the capture has to be ended
        // even when the result is wrong.
        EXPECT_EQ(account_keychange(t.state, never_create, type, bits), expected);
        return testing::internal::GetCapturedStderr();
    }

    std::string url(const std::string &path) const { return server.url(path); }
};

TEST(account_keychange, success_swaps_the_files_and_keeps_the_old_key_as_a_link)
{
    keychange_run run({accepted()});
    // Noted before the change, because afterwards key.pem is a different file and only the backup
    // still leads to this inode.
    ino_t old_inode = inode(run.key);
    time_t before = time(nullptr);
    std::string err;
    {
        verbosity_at v(1);
        err = run.change(true);
    }
    time_t after = time(nullptr);

    std::vector<std::string> names = backups(run.t.state.keydir);
    ASSERT_EQ(names.size(), 1u);
    std::string backup = run.t.state.keydir + "/" + names[0];
    // Skips "key-", and stoull stops at the dot: "key-1700000000.pem" gives 1700000000. Building
    // the name again from the number below shows that it holds nothing else.
    unsigned long long stamp = std::stoull(names[0].substr(4));
    EXPECT_GE(stamp, static_cast<unsigned long long>(before));
    EXPECT_LE(stamp, static_cast<unsigned long long>(after));
    EXPECT_EQ(names[0], "key-" + std::to_string(stamp) + ".pem");

    // The same inode proves a hard link; a copy would have the same text but another inode.
    EXPECT_EQ(inode(backup), old_inode);
    EXPECT_EQ(file_text(backup), run.old_pem);
    EXPECT_EQ(file_text(run.key), run.new_pem);
    EXPECT_FALSE(exists(run.newkey));
    // The order matters as much as the text: the backup comes before the request, and the rename
    // only after the server has accepted.
    EXPECT_EQ(err, lines({"loading key from " + run.newkey,
                          "backing up " + run.key + " as " + backup,
                          "changing account key at " + run.url("/key-change"),
                          "renaming " + run.newkey + " to " + run.key,
                          "account key changed"}));
}

TEST(account_keychange, the_request_nests_a_jws_of_the_new_key)
{
    keychange_run run({accepted()});
    // Loaded before the change, since the rename takes newkey.pem away. KEY_TYPE_NONE loads an
    // existing file and creates none.
    privkey_ptr new_key = key_load(KEY_TYPE_NONE, 0, "%s", run.newkey.c_str());
    ASSERT_TRUE(new_key);
    std::string new_jwk = *jws_jwk(new_key.get(), nullptr, nullptr);
    std::string old_jwk = *jws_jwk(run.t.state.account_key.get(), nullptr, nullptr);
    // With equal keys, the checks below could not tell a mix-up of old and new.
    ASSERT_NE(new_jwk, old_jwk);
    run.change(true);

    std::vector<http_request> posts = run.server.posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].target, "/key-change");
    // Outer: the old key, by the account URL, with a nonce.
    EXPECT_EQ(jws_part(posts[0].body, "protected"),
              "{\"alg\":\"ES256\",\"nonce\":\"first-nonce\",\"url\":\"" +
                  run.url("/key-change") + "\",\"kid\":\"" + run.url("/acct/1") + "\"}");
    // Inner: the new key embedded, no nonce; the payload names the old key.
    std::string inner = jws_part(posts[0].body, "payload");
    EXPECT_EQ(jws_part(inner, "protected"),
              "{\"alg\":\"ES256\",\"url\":\"" + run.url("/key-change") +
                  "\",\"jwk\":" + new_jwk + "}");
    EXPECT_EQ(jws_part(inner, "payload"),
              "{\"account\":\"" + run.url("/acct/1") + "\",\"oldKey\":" + old_jwk + "}");
    EXPECT_TRUE(signed_by(inner, new_key.get()));
}

TEST(account_keychange, an_existing_newkey_is_used_whatever_the_type_asks)
{
    keychange_run run({accepted()}, false);
    // The file holds a P-384 key while the call below asks for RSA, so ES384 in the inner header
    // shows that the file decided.
    ASSERT_TRUE(key_load(KEY_TYPE_EC, 384, "%s", run.newkey.c_str()));
    run.change(true, false, KEY_TYPE_RSA, 2048);
    std::string inner = jws_part(run.server.posts().at(0).body, "payload");
    EXPECT_TRUE(jws_part(inner, "protected").starts_with("{\"alg\":\"ES384\""))
        << jws_part(inner, "protected");
}

TEST(account_keychange, a_missing_newkey_is_created_as_asked_unless_never_create)
{
    keychange_run created({accepted()}, false);
    created.change(true, false, KEY_TYPE_EC, 384);
    std::string inner = jws_part(created.server.posts().at(0).body, "payload");
    EXPECT_TRUE(jws_part(inner, "protected").starts_with("{\"alg\":\"ES384\""));
    struct stat st;
    ASSERT_EQ(stat(created.key.c_str(), &st), 0);
    // The mode was given to newkey.pem when it was created and survives the rename, so it can be
    // read from key.pem. The mask drops the file type bits.
    EXPECT_EQ(st.st_mode & 07777, 0400u);

    // With never_create, key_load is passed KEY_TYPE_NONE and fails on the missing file, before a
    // backup or a request is made.
    keychange_run never({accepted()}, false);
    std::string err = never.change(false, true);
    EXPECT_EQ(err, line("key_load: " + never.newkey + " does not exist"));
    EXPECT_TRUE(never.server.posts().empty());
    EXPECT_FALSE(exists(never.newkey));
    EXPECT_EQ(file_text(never.key), never.old_pem);
}

TEST(account_keychange, without_keychange_in_the_directory_nothing_is_created_or_sent)
{
    keychange_run run({accepted()}, false, {"keyChange"});
    std::string err = run.change(false);
    EXPECT_EQ(err, line("account_keychange: failed to find keyChange URL in directory"));
    EXPECT_TRUE(run.server.posts().empty());
    // The URL is looked up before key_load could create a key, so the early return leaves no
    // newkey.pem behind.
    EXPECT_FALSE(exists(run.newkey));
}

TEST(account_keychange, a_refusal_leaves_both_key_files_as_they_were)
{
    struct refusal_case {
        std::string reply;
        std::string err; // "@URL@" stands for the keyChange URL
    };
    // The second case answers 200 but has an "error" member in its body, which still counts as a
    // refusal. The third has no problem document, so only the failure line is printed.
    const std::vector<refusal_case> cases = {
        {refused(), line("failed to change account key at @URL@") +
                        line("the server reported the following error:") +
                        "{\n    \"type\": \"urn:ietf:params:acme:error:conflict\"\n}\n"},
        {json_reply(200, "{\"error\":{\"type\":\"x\"}}"),
         line("the server reported the following error:") + "{\n    \"type\": \"x\"\n}\n"},
        {http_reply(500, {}, "down"), line("failed to change account key at @URL@")},
    };
    for (const refusal_case &c : cases) {
        keychange_run run({c.reply});
        // The URL is known only once this run's server exists, so the placeholder is filled in
        // here.
        std::string expected = replace_all(c.err, "@URL@", run.url("/key-change"));
        EXPECT_EQ(run.change(false), expected) << c.reply;
        EXPECT_EQ(file_text(run.key), run.old_pem);
        EXPECT_EQ(file_text(run.newkey), run.new_pem);
        // The backup was linked before the request, so an empty list shows that it was removed
        // again after the refusal.
        EXPECT_TRUE(backups(run.t.state.keydir).empty());
        EXPECT_EQ(run.server.posts().size(), 1u);
    }
}

// The backup link is made before the request: when it cannot be made, the
// account stays with key.pem and nothing is sent.
TEST(account_keychange, a_backup_that_cannot_be_made_stops_before_the_request)
{
    struct link_case {
        const char *name;
        std::function<void(keychange_run &)> prepare;
        std::string reason;
        const char *planted; // what a taken name holds, or none
    };
    const std::vector<link_case> cases = {
        {"every name it tries is taken",
         [](keychange_run &run) {
             // A taken name makes the backup move on to a later second, so a whole run of names
             // has to be occupied, not just the current one.
             plant_time_names(run.t.state.keydir + "/key-", 30, "someone else's\n");
         },
         strerror(EEXIST), "someone else's\n"},
        // The key is loaded, but its file is gone, so no second name can be made.
        {"key.pem is gone",
         [](keychange_run &run) { ASSERT_EQ(unlink(run.key.c_str()), 0); },
         strerror(ENOENT), nullptr},
    };
    for (const link_case &c : cases) {
        SCOPED_TRACE(c.name);
        keychange_run run({accepted()});
        c.prepare(run);
        // Read after prepare, so planted names belong to the baseline; the comparison below then
        // catches both an added and a removed name.
        std::vector<std::string> before = backups(run.t.state.keydir);
        std::string err = run.change(false);
        const std::string marker = "failed to link ";
        ASSERT_NE(err.find(marker), std::string::npos) << err;
        // Which name was tried last depends on the clock, so it is cut out of the message, between
        // "failed to link " and " to ".
        std::string backup = err.substr(err.find(marker) + marker.size());
        backup = backup.substr(0, backup.find(" to "));
        EXPECT_EQ(err, line("failed to link " + backup + " to " + run.key + ": " + c.reason));
        EXPECT_TRUE(run.server.posts().empty());
        EXPECT_EQ(backups(run.t.state.keydir), before);
        // In the other case key.pem itself was deleted, so there is neither a planted file nor a
        // key file to read.
        if (c.planted) {
            EXPECT_EQ(file_text(backup), c.planted);
            EXPECT_EQ(file_text(run.key), run.old_pem);
        }
        EXPECT_EQ(file_text(run.newkey), run.new_pem);
    }
}

TEST(account_keychange, a_failed_rename_removes_the_backup_again)
{
    // The new key file disappears while the request is under way.
    temp_dir dir;
    std::string keydir = dir.path();
    std::string newkey = keydir + "/newkey.pem";
    // The replies need the server's own address, which does not exist yet when the handler is
    // written. The pointer is set right after construction, before the first request.
    loopback_server *self = nullptr;
    loopback_server server([&](const http_request &req) {
        if (req.target == "/dir")
            return http_reply(200, {JSON},
                              "{\"newNonce\":\"" + self->url("/nonce") +
                                  "\",\"keyChange\":\"" + self->url("/key-change") + "\"}");
        if (req.target == "/nonce")
            return fake_acme::nonce_reply();
        // Reached by the key change request. By now account_keychange has loaded the new key and
        // signed with it, so the server accepts, and only the later rename misses the file.
        unlink(newkey.c_str());
        return accepted();
    });
    self = &server;
    acme_state state;
    state.directory_url = server.url("/dir");
    state.keydir = keydir;
    state.account_key = key_load(KEY_TYPE_EC, 256, "%s/key.pem", keydir.c_str());
    ASSERT_TRUE(key_load(KEY_TYPE_EC, 256, "%s", newkey.c_str()));
    state.account_url = server.url("/acct/1");
    ASSERT_TRUE(acme_bootstrap(state));
    std::string old_pem = file_text(keydir + "/key.pem");

    testing::internal::CaptureStderr();
    EXPECT_FALSE(account_keychange(state, false, KEY_TYPE_EC, 256));
    std::string err = testing::internal::GetCapturedStderr();
    std::string key = keydir + "/key.pem";
    EXPECT_EQ(err, line("failed to rename " + newkey + " to " + key +
                        ": No such file or directory") +
                       line("WARNING: account key changed but " + key +
                            " NOT replaced by " + newkey));
    // The backup was a second name for the file that key.pem still names, so removing it loses no
    // key.
    EXPECT_TRUE(backups(keydir).empty());
    EXPECT_EQ(file_text(key), old_pem);
}

TEST(account_keychange, traces_at_two_and_three)
{
    for (int level : {2, 3}) {
        keychange_run run({accepted()});
        std::string err;
        {
            verbosity_at v(level);
            err = run.change(true);
        }
        std::string inner = jws_part(run.server.posts().at(0).body, "payload");
        std::string url = run.url("/key-change");
        std::string payload = jws_part(inner, "payload");
        // The levels do not add up to two lines: at 3 a single longer line replaces the one
        // printed at 2.
        std::string trace = level == 2
                                ? line("account_keychange: url=" + url + " payload=" + payload)
                                : line("account_keychange: url=" + url + " payload=" + payload +
                                       " protected=" + jws_part(inner, "protected") +
                                       " jws=" + inner);
        // Searched for rather than compared whole, because other functions trace into the same
        // output at these levels.
        EXPECT_NE(err.find(trace), std::string::npos) << level << "\n" << err;
        // The outer request follows the trace.
        EXPECT_LT(err.find(trace), err.find(line("changing account key at " + url)));
        EXPECT_NE(err.find(message_prefix() + "acme_post: url=" + url + " payload=" + inner),
                  std::string::npos);
    }
}

// The account URL came from a Location header, which may hold C1 controls;
// the traces show it escaped, as they show every text of a server.
TEST(account_keychange, traces_show_the_account_url_escaped)
{
    for (int level : {2, 3}) {
        keychange_run run({accepted()});
        // The literal is split because a \x escape takes every hex digit that follows: "\x9b2J"
        // would read 9b2 as one value. The bytes c2 9b are U+009B in UTF-8, a C1 control that
        // starts a terminal sequence.
        run.t.state.account_url += "\xc2\x9b" "2J";
        std::string err;
        {
            verbosity_at v(level);
            err = run.change(true);
        }
        EXPECT_EQ(control_bytes(err), "") << level << "\n" << err;
        EXPECT_NE(err.find("/acct/1\\xc2\\x9b2J"), std::string::npos) << level << "\n" << err;
    }
}

TEST(account_keychange, a_keydir_with_percent_signs_is_taken_literally)
{
    temp_dir dir;
    // Used as a format string, this directory name would have its conversions expanded, with no
    // arguments behind them. Finding the files under the literal name shows that it is passed only
    // as a "%s" argument.
    keychange_run run({accepted()}, true, {}, dir.path() + "/%s%d%n%%");
    EXPECT_EQ(run.change(true), "");
    EXPECT_EQ(file_text(run.key), run.new_pem);
    std::vector<std::string> names = backups(run.t.state.keydir);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(file_text(run.t.state.keydir + "/" + names[0]), run.old_pem);
    EXPECT_FALSE(exists(run.newkey));
}

} // namespace
