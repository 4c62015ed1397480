#include "crypto/key_params.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "fixtures/crypto_support.h"

using namespace crypto_test;

namespace {

std::vector<unsigned char> bytes_of(std::initializer_list<int> values)
{
    std::vector<unsigned char> bytes;
    for (int value : values)
        bytes.push_back(static_cast<unsigned char>(value));
    return bytes;
}

std::vector<unsigned char> repeated(size_t count, unsigned char value)
{
    return std::vector<unsigned char>(count, value);
}

std::vector<unsigned char> concat(const std::vector<unsigned char> &a,
                                  const std::vector<unsigned char> &b)
{
    std::vector<unsigned char> joined(a.size() + b.size());
    std::copy(a.begin(), a.end(), joined.begin());
    std::copy(b.begin(), b.end(), joined.begin() + static_cast<std::ptrdiff_t>(a.size()));
    return joined;
}

std::vector<unsigned char> counting(size_t count)
{
    std::vector<unsigned char> bytes(count);
    for (size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<unsigned char>(i + 1);
    return bytes;
}

// The public coordinates as the library exports them without a leading zero.
void raw_coordinates(gnutls_privkey_t key, library_datum &x, library_datum &y)
{
    ASSERT_EQ(gnutls_privkey_export_ecc_raw2(key, nullptr, x.get(), y.get(),
                                             nullptr, GNUTLS_EXPORT_FLAG_NO_LZ),
              0);
}

std::vector<unsigned char> left_padded(const library_datum &datum, size_t width)
{
    std::vector<unsigned char> bytes(width - datum.size(), 0);
    bytes.insert(bytes.end(), datum.data(), datum.data() + datum.size());
    return bytes;
}

} // namespace

TEST(Bn2str, MinimalAndFixedWidthForms)
{
    struct row {
        const char *name;
        std::vector<unsigned char> input;
        size_t pad_len;
        std::optional<std::string> expected;
    };
    const std::vector<row> rows = {
        {"exponent 65537", bytes_of({1, 0, 1}), 0, "AQAB"},
        {"leading zero dropped", bytes_of({0, 0, 1, 0, 1}), 0, "AQAB"},
        {"no bytes, minimal", {}, 0, ""},
        {"only zero bytes, minimal", repeated(3, 0), 0, ""},
        {"no bytes, 32 wide", {}, 32, std::string(43, 'A')},
        {"only zero bytes, 32 wide", repeated(40, 0), 32, std::string(43, 'A')},
        {"31 bytes right-aligned in 32", repeated(31, 0xff), 32,
         "AP________________________________________8"},
        {"33 bytes with a zero in front fit 32", concat({0}, counting(32)), 32,
         "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA"},
        {"exact width", counting(32), 32,
         "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA"},
        {"33 significant bytes do not fit 32", counting(33), 32, std::nullopt},
        {"48 wide", repeated(1, 7), 48, std::string(63, 'A') + "H"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        testing::internal::CaptureStderr();
        std::optional<std::string> text =
            bn2str(r.input.data(), r.input.size(), r.pad_len);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(text, r.expected);
        EXPECT_EQ(err, r.expected ? "" : line("bn2str: insufficient pad_len"));
    }
}

TEST(RsaParams, ModulusWithoutLeadingZeroAndExponentAqab)
{
    gnutls_privkey_t key = shared_key(sample::rsa2048);
    std::string n, e;
    ASSERT_TRUE(rsa_params(key, &n, &e));
    EXPECT_EQ(e, "AQAB");
    EXPECT_EQ(n.size(), 342u);

    library_datum modulus;
    ASSERT_EQ(gnutls_privkey_export_rsa_raw2(key, modulus.get(), nullptr,
                                             nullptr, nullptr, nullptr, nullptr,
                                             nullptr, nullptr,
                                             GNUTLS_EXPORT_FLAG_NO_LZ),
              0);
    std::vector<unsigned char> decoded = decode_base64url(n);
    ASSERT_EQ(decoded.size(), 256u);
    EXPECT_NE(decoded[0], 0);
    EXPECT_TRUE(std::equal(decoded.begin(), decoded.end(), modulus.data()));

    EXPECT_TRUE(rsa_params(key, nullptr, nullptr));
}

TEST(EcParams, FixedWidthCoordinatesForBothCurves)
{
    struct row {
        sample kind;
        int size;
        size_t width;
    };
    for (const row &r : {row{sample::p256, 256, 32}, row{sample::p384, 384, 48}}) {
        SCOPED_TRACE(r.size);
        gnutls_privkey_t key = shared_key(r.kind);
        std::string x, y;
        ASSERT_EQ(ec_params(key, &x, &y), r.size);
        library_datum raw_x, raw_y;
        raw_coordinates(key, raw_x, raw_y);
        EXPECT_EQ(decode_base64url(x), left_padded(raw_x, r.width));
        EXPECT_EQ(decode_base64url(y), left_padded(raw_y, r.width));
        EXPECT_EQ(ec_params(key, nullptr, nullptr), r.size);
    }
}

// About one P-256 key in 128 has a coordinate below 2^248; such a coordinate
// must still come out 32 bytes wide, with zero bytes in front.
TEST(EcParams, ShortCoordinateIsPaddedToFullWidth)
{
    bool found = false;
    for (int attempt = 0; attempt < 20000 && !found; ++attempt) {
        gnutls_privkey_t raw = nullptr;
        ASSERT_EQ(gnutls_privkey_init(&raw), 0);
        privkey_ptr key(raw);
        ASSERT_EQ(gnutls_privkey_generate(
                      key.get(), GNUTLS_PK_EC,
                      GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
                  0);
        library_datum raw_x, raw_y;
        raw_coordinates(key.get(), raw_x, raw_y);
        if (raw_x.size() == 32 && raw_y.size() == 32)
            continue;
        found = true;
        std::string x, y;
        ASSERT_EQ(ec_params(key.get(), &x, &y), 256);
        EXPECT_EQ(x.size(), 43u);
        EXPECT_EQ(y.size(), 43u);
        EXPECT_EQ(decode_base64url(x), left_padded(raw_x, 32));
        EXPECT_EQ(decode_base64url(y), left_padded(raw_y, 32));
    }
    EXPECT_TRUE(found) << "no key with a short coordinate was generated";
}

TEST(PrivkeyType, KindOfEachKey)
{
    EXPECT_EQ(privkey_type(shared_key(sample::rsa2048)), KEY_TYPE_RSA);
    EXPECT_EQ(privkey_type(shared_key(sample::p256)), KEY_TYPE_EC);
    EXPECT_EQ(privkey_type(shared_key(sample::p384)), KEY_TYPE_EC);
    EXPECT_EQ(privkey_type(shared_key(sample::p521)), KEY_TYPE_EC);
    EXPECT_EQ(privkey_type(shared_key(sample::ed25519)), KEY_TYPE_NONE);
}

TEST(KeyParams, WrongKindsAreRefusedAndOutputsUntouched)
{
    const std::string curves =
        "ec_params: only \"prime256v1\" and \"secp384r1\" Elliptic Curves "
        "supported";
    struct row {
        const char *name;
        std::function<bool(std::string *, std::string *)> call;
        std::string message;
    };
    const std::vector<row> rows = {
        {"rsa_params of P-256",
         [](std::string *a, std::string *b) {
             return rsa_params(shared_key(sample::p256), a, b);
         },
         "rsa_params: not a RSA key"},
        {"rsa_params of Ed25519",
         [](std::string *a, std::string *b) {
             return rsa_params(shared_key(sample::ed25519), a, b);
         },
         "rsa_params: not a RSA key"},
        {"ec_params of RSA",
         [](std::string *a, std::string *b) {
             return ec_params(shared_key(sample::rsa2048), a, b) != 0;
         },
         "ec_params: not a EC key"},
        {"ec_params of Ed25519",
         [](std::string *a, std::string *b) {
             return ec_params(shared_key(sample::ed25519), a, b) != 0;
         },
         "ec_params: not a EC key"},
        {"ec_params of P-521",
         [](std::string *a, std::string *b) {
             return ec_params(shared_key(sample::p521), a, b) != 0;
         },
         curves},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::string a = "untouched", b = "untouched";
        testing::internal::CaptureStderr();
        bool ok = r.call(&a, &b);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(ok);
        EXPECT_EQ(err, line(r.message));
        EXPECT_EQ(a, "untouched");
        EXPECT_EQ(b, "untouched");
    }
}

TEST(KeyKindOf, RowOfEachSupportedKey)
{
    struct row {
        sample key;
        key_type type;
        const char *kty;
        const char *alg;
        const char *crv;
        gnutls_digest_algorithm_t digest;
        size_t half_width;
        unsigned key_usage;
    };
    const std::vector<row> rows = {
        {sample::rsa2048, KEY_TYPE_RSA, "RSA", "RS256", nullptr,
         GNUTLS_DIG_SHA256, 0, 160},
        {sample::p256, KEY_TYPE_EC, "EC", "ES256", "P-256", GNUTLS_DIG_SHA256,
         32, 128},
        {sample::p384, KEY_TYPE_EC, "EC", "ES384", "P-384", GNUTLS_DIG_SHA384,
         48, 128},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.alg);
        gnutls_privkey_t key = shared_key(r.key);
        testing::internal::CaptureStderr();
        const key_kind *kind = key_kind_of(key, "caller");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        ASSERT_NE(kind, nullptr);
        EXPECT_EQ(kind->type, r.type);
        EXPECT_STREQ(kind->kty, r.kty);
        EXPECT_STREQ(kind->alg, r.alg);
        EXPECT_STREQ(kind->crv, r.crv);
        EXPECT_EQ(kind->digest, r.digest);
        EXPECT_EQ(kind->half_width, r.half_width);
        EXPECT_EQ(kind->key_usage, r.key_usage);

        // Asking for the parameters gives the same row and exactly the texts
        // of the key's own kind.
        public_params params;
        EXPECT_EQ(key_kind_of(key, "caller", &params), kind);
        public_params expected;
        if (r.type == KEY_TYPE_RSA)
            ASSERT_TRUE(rsa_params(key, &expected.n, &expected.e));
        else
            ASSERT_NE(ec_params(key, &expected.x, &expected.y), 0);
        EXPECT_EQ(params.n, expected.n);
        EXPECT_EQ(params.e, expected.e);
        EXPECT_EQ(params.x, expected.x);
        EXPECT_EQ(params.y, expected.y);
    }
}

TEST(KeyKindOf, RefusedKeysAreReportedUnderTheCallersName)
{
    const std::string curves =
        "ec_params: only \"prime256v1\" and \"secp384r1\" Elliptic Curves "
        "supported";
    struct row {
        const char *name;
        sample key;
        std::string message;
    };
    const std::vector<row> rows = {
        {"Ed25519", sample::ed25519,
         line("csr_gen: only RSA/EC keys are supported")},
        {"P-521", sample::p521, lines({curves, "csr_gen: ec_params failed"})},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        for (bool with_params : {false, true}) {
            public_params params;
            testing::internal::CaptureStderr();
            const key_kind *kind = key_kind_of(shared_key(r.key), "csr_gen",
                                               with_params ? &params : nullptr);
            EXPECT_EQ(testing::internal::GetCapturedStderr(), r.message);
            EXPECT_EQ(kind, nullptr);
            EXPECT_EQ(params.x, "");
            EXPECT_EQ(params.y, "");
        }
    }
}

TEST(KeyKindFor, RowToGenerate)
{
    struct row {
        key_type type;
        int bits;
        const char *alg; // null: nothing to generate
    };
    const std::vector<row> rows = {
        {KEY_TYPE_RSA, 2048, "RS256"}, {KEY_TYPE_RSA, 1024, "RS256"},
        {KEY_TYPE_EC, 256, "ES256"},   {KEY_TYPE_EC, 384, "ES384"},
        {KEY_TYPE_EC, 521, nullptr},   {KEY_TYPE_EC, 0, nullptr},
        {KEY_TYPE_NONE, 256, nullptr}, {KEY_TYPE_NONE, 0, nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << r.type << " " << r.bits);
        const key_kind *kind = key_kind_for(r.type, r.bits);
        if (r.alg == nullptr) {
            EXPECT_EQ(kind, nullptr);
        } else {
            ASSERT_NE(kind, nullptr);
            EXPECT_EQ(kind->type, r.type);
            EXPECT_STREQ(kind->alg, r.alg);
        }
    }
}
