/*
 * Checks the JWK, protected header, thumbprint and signing functions against exact texts, exact
 * stderr messages and an outside verifier. The header and JWK tests compare whole strings for
 * RSA-2048, P-256 and P-384 keys, while the refusal tests feed in an Ed25519 and a P-521 key. A
 * small DER writer serves both the hand-made signatures given to ec_decode and the public keys
 * handed to openssl. In the signature test a JWS is split back into its parts, its key is rebuilt
 * from the JWK text, and files plus a job line are queued. openssl runs once at the end, so
 * queuing has to be finished before the rejected ids are asked for.
 */
#include "crypto/jws.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <libtasn1.h>
#include <set>

#include "crypto/key_params.h"
#include "fixtures/crypto_support.h"

using namespace crypto_test;

namespace {

using bytes = std::vector<unsigned char>;

// The left operand is taken by value and extended, so chains such as a + b + c build up one buffer
// and leave the named constants untouched.
bytes operator+(bytes a, const bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Neighbouring bytes differ, so a shifted, swapped or truncated half shows up in a comparison.
// counting(31, 0x02) gives 02, 03 and so on up to 20.
bytes counting(size_t count, unsigned char first)
{
    bytes out(count);
    for (size_t i = 0; i < count; ++i)
        out[i] = static_cast<unsigned char>(first + i);
    return out;
}

// ---- DER, enough to build public keys and ECDSA signatures ----

bytes der(unsigned char tag, const bytes &content)
{
    bytes out = {tag};
    size_t len = content.size();
    // Lengths under 128 take one byte. Longer ones take a count byte with the top bit set, then
    // the length in big-endian order: 257 bytes of content gives 82 01 01.
    if (len < 0x80) {
        out.push_back(static_cast<unsigned char>(len));
    } else {
        bytes digits;
        // The lowest byte comes off first, so inserting at the front leaves the digits in
        // big-endian order with no leading zero.
        for (; len > 0; len >>= 8)
            digits.insert(digits.begin(), static_cast<unsigned char>(len));
        out.push_back(static_cast<unsigned char>(0x80 | digits.size()));
        out = out + digits;
    }
    return out + content;
}

bytes integer(const bytes &content) { return der(0x02, content); }
bytes sequence(const bytes &content) { return der(0x30, content); }

// DER INTEGER of an unsigned big-endian number: minimal, sign byte if needed.
bytes unsigned_integer(const unsigned char *data, size_t len)
{
    // Fixed-width input may start with padding, which DER forbids in an INTEGER. The bytes 00 00
    // 7f become 02 01 7f.
    while (len > 0 && *data == 0) {
        ++data;
        --len;
    }
    bytes content(data, data + len);
    // A set top bit would make the number negative, so 80 is written as 02 02 00 80. Zero has lost
    // all its bytes by now and gets one back, as an INTEGER needs at least one content byte.
    if (content.empty() || content[0] & 0x80)
        content.insert(content.begin(), 0);
    return integer(content);
}

// The leading zero byte is the count of unused bits that a BIT STRING starts with. The braces make
// it a one-element vector, not an empty one.
bytes bit_string(const bytes &content) { return der(0x03, bytes{0} + content); }

const bytes RSA_ENCRYPTION = {0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7,
                              0x0d, 0x01, 0x01, 0x01, 0x05, 0x00};
const bytes EC_PUBLIC_KEY = {0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01};
const bytes PRIME256V1 = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
const bytes SECP384R1 = {0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x22};

// ---- reading our own texts back ----

// The string value of a member; the texts come from fixed templates, so a
// plain search is exact.
std::string member(const std::string &json, const std::string &name)
{
    // Including the quotes and the colon keeps "n" from matching inside "nonce", and the final
    // quote restricts the search to string values. An object such as the value of "jwk" is not
    // found.
    std::string key = "\"" + name + "\":\"";
    size_t at = json.find(key);
    // ADD_FAILURE marks the test as failed but does not stop it, so callers go on with an empty
    // string.
    if (at == std::string::npos) {
        ADD_FAILURE() << "no member " << name << " in " << json;
        return "";
    }
    at += key.size();
    return json.substr(at, json.find('"', at) - at);
}

// SubjectPublicKeyInfo rebuilt from nothing but the JWK text.
bytes spki_from_jwk(const std::string &jwk)
{
    // The kty member alone selects the layout. Nothing is taken from the gnutls key, so a wrong
    // value in the JWK ends up in the rebuilt key and makes openssl reject its signatures.
    std::string kty = member(jwk, "kty");
    if (kty == "RSA") {
        // n and e are plain unsigned numbers in the JWK. A 2048-bit modulus has its top bit set,
        // so unsigned_integer puts a sign byte in front and the INTEGER holds 257 bytes.
        bytes n = decode_base64url(member(jwk, "n"));
        bytes e = decode_base64url(member(jwk, "e"));
        return sequence(
            sequence(RSA_ENCRYPTION) +
            bit_string(sequence(unsigned_integer(n.data(), n.size()) +
                                unsigned_integer(e.data(), e.size()))));
    }
    std::string crv = member(jwk, "crv");
    // The byte 04 marks an uncompressed point, whose coordinates must both have full width: 1 + 32
    // + 32 = 65 bytes for P-256 and 97 for P-384. A JWK that dropped a leading zero of x or y
    // would give a point of the wrong length.
    bytes point = bytes{0x04} + decode_base64url(member(jwk, "x")) +
                  decode_base64url(member(jwk, "y"));
    return sequence(sequence(EC_PUBLIC_KEY +
                             (crv == "P-256" ? PRIME256V1 : SECP384R1)) +
                    bit_string(point));
}

struct flattened_jws {
    std::string signing_input;
    bytes signature;
};

flattened_jws parse_jws(const std::string &jws)
{
    // The signature covers the two encoded texts joined by a dot, so they are used as they stand
    // and not decoded and encoded again. An empty payload still leaves the dot: header "{}" gives
    // "e30.".
    return {member(jws, "protected") + "." + member(jws, "payload"),
            decode_base64url(member(jws, "signature"))};
}

// r||s back to the DER Ecdsa-Sig-Value that openssl expects.
bytes ecdsa_der(const bytes &raw)
{
    // Both halves have the same width, so 64 bytes split at 32 and 96 at 48. unsigned_integer then
    // removes the padding zeros, which reverses what ec_decode does.
    size_t half = raw.size() / 2;
    return sequence(unsigned_integer(raw.data(), half) +
                    unsigned_integer(raw.data() + half, half));
}

// ASSERT_TRUE needs a void function and leaves only this one. After a failed write the caller
// carries on, with the test already marked as failed.
void write_bytes(const std::string &path, const void *data, size_t size)
{
    std::ofstream out(path, std::ios::binary);
    out.write(static_cast<const char *>(data), static_cast<std::streamsize>(size));
    ASSERT_TRUE(out.good()) << path;
}

// Collects signatures and has openssl verify each one on its own, several
// processes at a time, in a single shell run.
class openssl_verifier {
public:
    // Returns the name to refer to the public key by.
    std::string add_key(const std::string &jwk)
    {
        // The bare file name is returned, not a path, because the openssl processes are started
        // from inside the directory.
        std::string name = "key" + std::to_string(keys_++) + ".der";
        bytes spki = spki_from_jwk(jwk);
        write_bytes(dir_.file(name), spki.data(), spki.size());
        return name;
    }

    // digest is "sha256" or "sha384"; signature in the form openssl reads.
    int add(const std::string &digest, const std::string &key,
            const std::string &signed_text, const bytes &signature)
    {
        // Ids start at 0 and run on across all keys of one verifier, so they serve as file names
        // and also as the text that the shell prints for a rejected signature.
        int id = count_++;
        std::string stem = std::to_string(id);
        write_bytes(dir_.file(stem + ".in"), signed_text.data(),
                    signed_text.size());
        write_bytes(dir_.file(stem + ".sig"), signature.data(),
                    signature.size());
        // A job is five words on one line, for example "sha256 key0.der 0.sig 0.in 0". xargs
        // splits on blanks, so no field may contain a space or a quote.
        jobs_ += digest + " " + key + " " + stem + ".sig " + stem + ".in " +
                 stem + "\n";
        return id;
    }

    // The ids of the signatures that openssl did not accept.
    std::set<int> rejected()
    {
        std::string jobs_file = dir_.file("jobs");
        write_bytes(jobs_file, jobs_.data(), jobs_.size());
        // sh -c puts the first of the five words in $0, hence the digest there and the id in $4.
        // The inner single quotes keep the outer shell from expanding these names. A failing
        // openssl, for whatever reason, prints its id.
        std::string command =
            "cd '" + dir_.path() +
            "' && xargs -P 8 -n 5 sh -c 'openssl dgst -\"$0\" -keyform DER "
            "-verify \"$1\" -signature \"$2\" \"$3\" >/dev/null 2>&1 || "
            "echo \"$4\"' < jobs";
        // Up to eight processes print at once and finish in no fixed order, so the ids are
        // gathered in a set.
        std::set<int> ids;
        FILE *out = popen(command.c_str(), "r");
        if (out == nullptr) {
            ADD_FAILURE() << "cannot run openssl";
            return ids;
        }
        int id;
        while (fscanf(out, "%d", &id) == 1)
            ids.insert(id);
        // The echo after a rejection succeeds, so rejected signatures leave the exit status at 0.
        // Another status means that the shell, cd or xargs itself failed and the list of ids can't
        // be relied on.
        EXPECT_EQ(pclose(out), 0);
        return ids;
    }

private:
    temp_dir dir_;
    int keys_ = 0;
    int count_ = 0;
    std::string jobs_;
};

struct key_case {
    const char *name;
    sample kind;
    const char *alg;
    const char *crv; // null for RSA
    const char *digest;
    size_t signature_len; // bytes
    // Length of the signature in unpadded base64url, four characters for three bytes. 256 bytes
    // are 85 groups and one byte over, 340 + 2 = 342; 64 bytes give 84 + 2 = 86; 96 bytes divide
    // evenly into 128.
    size_t signature_chars;
};

const key_case KEY_CASES[] = {
    {"RSA-2048", sample::rsa2048, "RS256", nullptr, "sha256", 256, 342},
    {"P-256", sample::p256, "ES256", "P-256", "sha256", 64, 86},
    {"P-384", sample::p384, "ES384", "P-384", "sha384", 96, 128},
};

// Takes the numbers from rsa_params or ec_params, so a comparison with it tests the template, the
// member order and the curve name, not how the numbers were encoded. Call it only with RSA, P-256
// or P-384 keys, since any size other than 256 is labelled P-384.
std::string expected_jwk(gnutls_privkey_t key)
{
    std::string a, b;
    if (rsa_params(key, &a, &b))
        return R"({"kty":"RSA","n":")" + a + R"(","e":")" + b + R"("})";
    int size = ec_params(key, &a, &b);
    return std::string(R"({"kty":"EC","crv":")") +
           (size == 256 ? "P-256" : "P-384") + R"(","x":")" + a +
           R"(","y":")" + b + R"("})";
}

} // namespace

TEST(Sha2Base64url, DigestsOfFormattedText)
{
    struct row {
        unsigned bits;
        std::optional<std::string> digest;
        std::string err;
    };
    const std::vector<row> rows = {
        {256, "ungWv48Bz-pBQUDeXa4iI7ADYaOWF3qctBD_YfIAFa0", ""},
        {384, "ywB1P0WjXou1oD1pmsZQBycsMqsO3tFjGotgWkP_W-2AhgcroefMI1i67KE0yCWn",
         ""},
        {512, std::nullopt, line("sha2_base64url: invalid hash bit length")},
        {224, std::nullopt, line("sha2_base64url: invalid hash bit length")},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.bits);
        // GoogleTest allows one stderr capture at a time, so it is started just before the call
        // and collected before anything else is captured.
        testing::internal::CaptureStderr();
        std::optional<std::string> digest = sha2_base64url(r.bits, "%s", "abc");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.err);
        EXPECT_EQ(digest, r.digest);
    }
    EXPECT_EQ(sha2_base64url(256, "%s.%s", "a", "bc"),
              "foOlgZ6cF3I1-Vsmm4OGkGStsr4j_dvpGN69gmMTcbQ");
    // Both calls hash the text %d%s, once passed as an argument and once written with escaped
    // percent signs. They differ if an argument is ever read as a format.
    EXPECT_EQ(sha2_base64url(256, "%s", "%d%s"), sha2_base64url(256, "%%d%%s"));
}

TEST(JwsJwk, TemplatesAndNamesForEachKey)
{
    for (const key_case &k : KEY_CASES) {
        SCOPED_TRACE(k.name);
        gnutls_privkey_t key = shared_key(k.kind);
        // The marker text shows that jws_jwk leaves crv alone for RSA, where there is no curve to
        // report.
        const char *crv = "untouched";
        const char *alg = nullptr;
        std::optional<std::string> jwk = jws_jwk(key, &crv, &alg);
        ASSERT_TRUE(jwk);
        EXPECT_EQ(*jwk, expected_jwk(key));
        EXPECT_STREQ(alg, k.alg);
        EXPECT_STREQ(crv, k.crv ? k.crv : "untouched");
        EXPECT_EQ(jws_jwk(key, nullptr, nullptr), jwk);
    }
    std::optional<std::string> rsa = jws_jwk(shared_key(sample::rsa2048), nullptr, nullptr);
    ASSERT_TRUE(rsa);
    EXPECT_TRUE(rsa->ends_with(R"(","e":"AQAB"})"));
    // These sizes prove full width: 342 characters hold 256 bytes, 43 hold 32 and 64 hold 48. A
    // coordinate stripped of a leading zero would come out shorter.
    EXPECT_EQ(member(*rsa, "n").size(), 342u);
    EXPECT_EQ(member(*jws_jwk(shared_key(sample::p256), nullptr, nullptr), "x").size(), 43u);
    EXPECT_EQ(member(*jws_jwk(shared_key(sample::p384), nullptr, nullptr), "y").size(), 64u);
}

TEST(JwsProtected, HeaderTemplatesByteForByte)
{
    const std::string url = "https://ca.example/acme/new-order";
    const std::string kid = "https://ca.example/acme/acct/17";
    for (const key_case &k : KEY_CASES) {
        SCOPED_TRACE(k.name);
        gnutls_privkey_t key = shared_key(k.kind);
        std::string jwk = expected_jwk(key);
        std::string alg = k.alg;
        EXPECT_EQ(jws_protected_jwk("n0nce", url.c_str(), key),
                  R"({"alg":")" + alg + R"(","nonce":"n0nce","url":")" + url +
                      R"(","jwk":)" + jwk + "}");
        // A null nonce drops the whole member, while the empty string further down keeps it as
        // "nonce":"". The two must not be treated alike.
        EXPECT_EQ(jws_protected_jwk(nullptr, url.c_str(), key),
                  R"({"alg":")" + alg + R"(","url":")" + url + R"(","jwk":)" +
                      jwk + "}");
        EXPECT_EQ(jws_protected_kid("n0nce", url.c_str(), kid.c_str(), key),
                  R"({"alg":")" + alg + R"(","nonce":"n0nce","url":")" + url +
                      R"(","kid":")" + kid + R"("})");
        EXPECT_EQ(jws_protected_kid("", url.c_str(), kid.c_str(), key),
                  R"({"alg":")" + alg + R"(","nonce":"","url":")" + url +
                      R"(","kid":")" + kid + R"("})");
    }
    // Values are inserted verbatim, never read as formats.
    EXPECT_EQ(jws_protected_kid("%s%n", "%d", "%%", shared_key(sample::p256)),
              R"({"alg":"ES256","nonce":"%s%n","url":"%d","kid":"%%"})");
}

// The example key of RFC 7638 section 3.1 and its published thumbprint. Only
// the public half matters here: the private parts are borrowed from a
// generated key so that the library holds the RFC's modulus.
TEST(JwsThumbprint, Rfc7638Example)
{
    const std::string n =
        "0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7"
        "aPFFxuhDR1L6tSoc_BJECPebWKRXjBZCiFV4n3oknjhMstn64tZ_2W-5JsGY4Hc5n9yBXA"
        "rwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_FDW2QvzqY368QQMicAtaSqzs8KJZgnYb9c7"
        "d0zgdAZHzu6qMQvRL5hajrn1n91CbOpbISD08qNLyrdkt-bFTWhAI4vMQFh6WeZu0fM4lF"
        "d2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur-kEgU8awapJzKnqDKgw";
    library_datum m, e, d, p, q, u, e1, e2;
    ASSERT_EQ(gnutls_privkey_export_rsa_raw(shared_key(sample::rsa2048), m.get(),
                                            e.get(), d.get(), p.get(), q.get(),
                                            u.get(), e1.get(), e2.get()),
              0);
    bytes modulus = decode_base64url(n);
    bytes exponent = decode_base64url("AQAB");
    // The datums only point into the two vectors, which therefore have to stay alive and unchanged
    // through the import.
    gnutls_datum_t rfc_m{modulus.data(), static_cast<unsigned>(modulus.size())};
    gnutls_datum_t rfc_e{exponent.data(), static_cast<unsigned>(exponent.size())};
    gnutls_privkey_t raw = nullptr;
    ASSERT_EQ(gnutls_privkey_init(&raw), 0);
    privkey_ptr key(raw);
    // The borrowed private parts don't belong to this modulus, so the key serves for reading
    // public parameters only and must not be used to sign.
    ASSERT_EQ(gnutls_privkey_import_rsa_raw(key.get(), &rfc_m, &rfc_e, d.get(),
                                            p.get(), q.get(), u.get(), e1.get(),
                                            e2.get()),
              0);

    // Comparing the JWK first shows that the modulus went through the import intact, so a wrong
    // thumbprint afterwards points at the thumbprint code.
    EXPECT_EQ(jws_jwk(key.get(), nullptr, nullptr),
              R"({"kty":"RSA","n":")" + n + R"(","e":"AQAB"})");
    EXPECT_EQ(jws_thumbprint(key.get()),
              "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs");
}

TEST(JwsThumbprint, EcInputIsOrderedAndAlwaysSha256)
{
    for (sample kind : {sample::p256, sample::p384}) {
        gnutls_privkey_t key = shared_key(kind);
        std::string x, y;
        int size = ec_params(key, &x, &y);
        // The hashed text has its members in alphabetical order, crv before kty, whereas the JWK
        // itself starts with kty. Hashing the output of jws_jwk would give another digest.
        std::string input = std::string(R"({"crv":")") +
                            (size == 256 ? "P-256" : "P-384") +
                            R"(","kty":"EC","x":")" + x + R"(","y":")" + y +
                            R"("})";
        std::optional<std::string> thumbprint = jws_thumbprint(key);
        ASSERT_TRUE(thumbprint);
        // 43 characters are 32 bytes, so P-384 gets SHA-256 as well; a SHA-384 digest would take
        // 64.
        EXPECT_EQ(thumbprint->size(), 43u);
        EXPECT_EQ(thumbprint, sha2_base64url(256, "%s", input.c_str()));
        EXPECT_EQ(jws_thumbprint(key), thumbprint);
    }
}

TEST(Jws, KeysOfOtherKindsOrCurvesAreRefused)
{
    using op = std::function<std::optional<std::string>(gnutls_privkey_t)>;
    const std::string curves =
        "ec_params: only \"prime256v1\" and \"secp384r1\" Elliptic Curves "
        "supported";
    struct row {
        const char *name;
        op call;
        std::string ed25519;
        std::string p521;
    };
    // Ed25519 is refused by its key type, but P-521 passes as an EC key and fails only in
    // ec_params, which prints the curve message first. jws_protected_jwk gets its key data through
    // jws_jwk, so its own line follows the ones printed there.
    const std::vector<row> rows = {
        {"jws_jwk", [](gnutls_privkey_t k) { return jws_jwk(k, nullptr, nullptr); },
         line("jws_jwk: only RSA/EC keys are supported"),
         lines({curves, "jws_jwk: ec_params failed"})},
        {"jws_protected_jwk",
         [](gnutls_privkey_t k) { return jws_protected_jwk("n", "u", k); },
         lines({"jws_jwk: only RSA/EC keys are supported",
                "jws_protected_jwk: jws_jwk failed"}),
         lines({curves, "jws_jwk: ec_params failed",
                "jws_protected_jwk: jws_jwk failed"})},
        {"jws_protected_kid",
         [](gnutls_privkey_t k) { return jws_protected_kid("n", "u", "k", k); },
         line("jws_protected_kid: only RSA/EC keys are supported"),
         lines({curves, "jws_protected_kid: ec_params failed"})},
        {"jws_thumbprint", [](gnutls_privkey_t k) { return jws_thumbprint(k); },
         line("jws_thumbprint: only RSA/EC keys are supported"),
         lines({curves, "jws_thumbprint: ec_params failed"})},
        {"jws_encode", [](gnutls_privkey_t k) { return jws_encode("{}", "", k); },
         line("jws_encode: only RSA/EC keys are supported"),
         lines({curves, "jws_encode: ec_params failed"})},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(r.call(shared_key(sample::ed25519)));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.ed25519);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(r.call(shared_key(sample::p521)));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), r.p521);
    }
}

TEST(EcDecode, DerSignaturesToFixedWidthHalves)
{
    const bytes r32 = counting(32, 0x01);
    const bytes s32 = counting(32, 0x41);
    // Starts at 0x90, with the top bit set, so as a positive INTEGER it needs a sign byte. r32 and
    // s32 start below 0x80 and need none.
    const bytes high32 = counting(32, 0x90);
    const bytes zeros32(32, 0);
    struct row {
        const char *name;
        size_t half_width;
        bytes der;
        bytes expected;
    };
    // Halves are aligned on the right. A 31-byte r gets one zero in front, an empty one becomes 32
    // zeros, and of the 35 bytes de ad be 01 02 and so on the first three are dropped.
    const std::vector<row> rows = {
        {"32-byte r and s", 32, sequence(integer(r32) + integer(s32)), r32 + s32},
        {"33-byte r with its sign byte", 32,
         sequence(integer(bytes{0} + high32) + integer(s32)), high32 + s32},
        {"31-byte r", 32,
         sequence(integer(counting(31, 0x02)) + integer(s32)),
         bytes{0} + counting(31, 0x02) + s32},
        {"31-byte s", 32,
         sequence(integer(r32) + integer(counting(31, 0x02))),
         r32 + bytes{0} + counting(31, 0x02)},
        {"zero-length r", 32, sequence(integer({}) + integer(s32)),
         zeros32 + s32},
        {"longer INTEGER keeps its last bytes", 32,
         sequence(integer(bytes{0xde, 0xad, 0xbe} + r32) + integer(s32)),
         r32 + s32},
        {"P-384 halves, long-form SEQUENCE length", 48,
         sequence(integer(bytes{0} + counting(48, 0x80)) +
                  integer(bytes{0} + counting(48, 0xa0))),
         counting(48, 0x80) + counting(48, 0xa0)},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        secret_bytes sig(r.der.data(), r.der.size());
        testing::internal::CaptureStderr();
        ASSERT_TRUE(ec_decode(r.half_width, sig));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(bytes(sig.data(), sig.data() + sig.size()), r.expected);
    }
}

TEST(EcDecode, MalformedSignaturesLeaveTheBufferAlone)
{
    const bytes r32 = counting(32, 0x01);
    const bytes s32 = counting(32, 0x41);
    // Left without the outer SEQUENCE so that rows can wrap it in their own way: with another tag,
    // an extra element or another length form.
    const bytes good = integer(r32) + integer(s32);
    // The wording comes from libtasn1 at run time, so the test doesn't depend on how the library
    // phrases the error.
    const std::string tag_error =
        std::string("ec_decode: asn1_get_tag_der: ") + asn1_strerror(ASN1_DER_ERROR);
    struct row {
        const char *name;
        bytes der;
        std::string message;
    };
    // The rows break one thing at a time. Tag 22 is INTEGER with the constructed bit set. 30 10
    // announces 16 bytes where three follow, and 02 05 announces five where one follows. With s
    // missing, the tag read finds no bytes left, just as with an empty buffer.
    const std::vector<row> rows = {
        {"byte after the SEQUENCE", sequence(good) + bytes{0},
         "ec_decode: signature lenght mismatch"},
        {"third element", sequence(good + integer({1})),
         "ec_decode: signature lenght mismatch"},
        {"SET instead of SEQUENCE", der(0x31, good), "ec_decode: unexpected ASN1 tag"},
        {"r not an INTEGER", sequence(der(0x04, r32) + integer(s32)),
         "ec_decode: unexpected ASN1 tag"},
        {"s not an INTEGER", sequence(integer(r32) + der(0x05, {})),
         "ec_decode: unexpected ASN1 tag"},
        {"constructed INTEGER", sequence(der(0x22, r32) + integer(s32)),
         "ec_decode: unexpected ASN1 tag"},
        {"indefinite length", bytes{0x30, 0x80} + good + bytes{0, 0},
         "ec_decode: asn1_get_length_der: -1"},
        {"length too large", bytes{0x30, 0x85, 0xff, 0xff, 0xff, 0xff, 0xff},
         "ec_decode: asn1_get_length_der: -2"},
        {"SEQUENCE longer than the buffer", bytes{0x30, 0x10, 0x02, 0x01, 0x01},
         "ec_decode: asn1_get_length_der: -4"},
        {"r longer than the SEQUENCE", bytes{0x30, 0x03, 0x02, 0x05, 0x01},
         "ec_decode: asn1_get_length_der: -4"},
        {"s missing", sequence(integer(r32)), tag_error},
        {"empty buffer", {}, tag_error},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        secret_bytes sig(r.der.data(), r.der.size());
        // Keeping the address as well as the contents shows that a failed call neither replaces
        // the buffer nor writes a partial result into it.
        const unsigned char *before = sig.data();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(ec_decode(32, sig));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), line(r.message));
        EXPECT_EQ(sig.data(), before);
        EXPECT_EQ(bytes(sig.data(), sig.data() + sig.size()), r.der);
    }
}

TEST(JwsEncode, FlattenedLayoutByteForByte)
{
    for (const key_case &k : KEY_CASES) {
        SCOPED_TRACE(k.name);
        gnutls_privkey_t key = shared_key(k.kind);
        for (const char *payload : {"", R"({"termsOfServiceAgreed":true})"}) {
            std::optional<std::string> header =
                jws_protected_jwk(nullptr, "https://ca.example/new-acct", key);
            ASSERT_TRUE(header);
            std::optional<std::string> jws = jws_encode(header->c_str(), payload, key);
            ASSERT_TRUE(jws);
            // Only the length of the signature is known beforehand, so its text is cut from the
            // output and put back into the expected string. Whether it verifies is left to the
            // openssl test.
            std::string signature = member(*jws, "signature");
            EXPECT_EQ(signature.size(), k.signature_chars);
            EXPECT_EQ(*jws, R"({"protected":")" + encode_base64url(*header) +
                                R"(","payload":")" + encode_base64url(payload) +
                                R"(","signature":")" + signature + R"("})");
        }
    }
    std::optional<std::string> empty = jws_encode("{}", "", shared_key(sample::p256));
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->starts_with(R"({"protected":"e30","payload":"","signature":")"));
}

// Every signature is checked by openssl against a public key rebuilt from
// the JWK alone. The EC sweep goes on until r and s have each come out short
// at least once (a leading zero byte in the fixed-width half), which about
// one signature in 128 gives.
TEST(JwsEncode, SignaturesVerifyWithOpenssl)
{
    openssl_verifier verifier;
    std::set<int> corrupted;
    for (const key_case &k : KEY_CASES) {
        SCOPED_TRACE(k.name);
        gnutls_privkey_t key = shared_key(k.kind);
        std::optional<std::string> jwk = jws_jwk(key, nullptr, nullptr);
        ASSERT_TRUE(jwk);
        std::string key_file = verifier.add_key(*jwk);
        bool ec = k.crv != nullptr;
        int minimum = ec ? 1000 : 20;
        // RSA has no r and s, so its flags start out true and the loop ends after the minimum of
        // 20 rounds.
        bool short_r = !ec, short_s = !ec;
        int i = 0;
        for (; i < minimum || !short_r || !short_s; ++i) {
            // Bounds the sweep. If ec_decode lost the padding zeros, or the halves were read at
            // the wrong place, the wait for a short half could otherwise go on forever.
            ASSERT_LT(i, 20000) << "no short r or s came out";
            // A new nonce makes the header, and so the signed text, different in each round even
            // when the payload is empty.
            std::string nonce = "nonce-" + std::to_string(i);
            std::optional<std::string> header =
                jws_protected_jwk(nonce.c_str(), "https://ca.example/x", key);
            ASSERT_TRUE(header);
            std::string payload =
                i % 10 == 0 ? "" : R"({"n":)" + std::to_string(i) + "}";
            std::optional<std::string> jws =
                jws_encode(header->c_str(), payload.c_str(), key);
            ASSERT_TRUE(jws);
            flattened_jws parsed = parse_jws(*jws);
            // Has to come before the bytes are indexed below. It also catches a short half that
            // was not padded, as the total would be under 64 or 96.
            ASSERT_EQ(parsed.signature.size(), k.signature_len);
            if (ec) {
                short_r |= parsed.signature[0] == 0;
                short_s |= parsed.signature[k.signature_len / 2] == 0;
            }
            // openssl reads an RSA signature as it stands but expects ECDSA in DER, so only the EC
            // ones are converted back.
            bytes sig = ec ? ecdsa_der(parsed.signature) : parsed.signature;
            verifier.add(k.digest, key_file, parsed.signing_input, sig);
            if (i == 0) {
                // A signature over other text must be caught, or the
                // verifier proves nothing.
                corrupted.insert(verifier.add(k.digest, key_file,
                                              parsed.signing_input + "x", sig));
            }
        }
    }
    // Equal sets prove both directions: no genuine signature was rejected, and the altered text
    // was caught for all three keys.
    EXPECT_EQ(verifier.rejected(), corrupted);
}
