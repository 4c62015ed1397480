#include "crypto/jws.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <err.h>
#include <initializer_list>
#include <string_view>
#include <vector>

#include <gnutls/crypto.h>
#include <libtasn1.h>

#include "crypto/datum.h"
#include "crypto/key.h"
#include "crypto/key_params.h"
#include "support/codec.h"
#include "support/format.h"

namespace {

constexpr std::string_view RSA_JWK = R"({"kty":"RSA","n":"%s","e":"%s"})";
constexpr std::string_view EC_JWK = R"({"kty":"EC","crv":"%s","x":"%s","y":"%s"})";
constexpr std::string_view PROTECTED_JWK_NONCE =
    R"({"alg":"%s","nonce":"%s","url":"%s","jwk":%s})";
constexpr std::string_view PROTECTED_JWK = R"({"alg":"%s","url":"%s","jwk":%s})";
constexpr std::string_view PROTECTED_KID =
    R"({"alg":"%s","nonce":"%s","url":"%s","kid":"%s"})";
constexpr std::string_view RSA_THUMBPRINT_INPUT =
    R"({"e":"%s","kty":"RSA","n":"%s"})";
constexpr std::string_view EC_THUMBPRINT_INPUT =
    R"({"crv":"%s","kty":"EC","x":"%s","y":"%s"})";
constexpr std::string_view SIGNING_INPUT = "%s.%s";
constexpr std::string_view FLATTENED_JWS =
    R"({"protected":"%s","payload":"%s","signature":"%s"})";

// Puts each value, verbatim, where the template has the next "%s". Values
// are never read as formats, so nothing in them can change the text.
std::string fill(std::string_view pattern,
                 std::initializer_list<std::string_view> values)
{
    std::string text;
    auto value = values.begin();
    size_t start = 0;
    for (size_t at; (at = pattern.find("%s", start)) != std::string_view::npos;
         start = at + 2) {
        text.append(pattern.substr(start, at - start));
        text.append(*value++);
    }
    text.append(pattern.substr(start));
    return text;
}

// Algorithm, curve and digest of a key that a JWS can carry.
struct ec_curve {
    const char *alg;
    const char *crv;
    gnutls_digest_algorithm_t digest;
    size_t half_width;
};

constexpr ec_curve P256{"ES256", "P-256", GNUTLS_DIG_SHA256, 32};
constexpr ec_curve P384{"ES384", "P-384", GNUTLS_DIG_SHA384, 48};

const ec_curve *curve_of_size(int size)
{
    switch (size) {
    case 256:
        return &P256;
    case 384:
        return &P384;
    default:
        return nullptr;
    }
}

// Reads one DER header at pos; on success pos stands on the content and
// content_len holds its length.
bool read_header(const unsigned char *&pos, int &left, unsigned char want_class,
                 unsigned long want_tag, long &content_len)
{
    unsigned char cls;
    int header_len;
    unsigned long tag;
    int rc = asn1_get_tag_der(pos, left, &cls, &header_len, &tag);
    if (rc != ASN1_SUCCESS) {
        warnx("ec_decode: asn1_get_tag_der: %s", asn1_strerror(rc));
        return false;
    }
    if (cls != want_class || tag != want_tag) {
        warnx("ec_decode: unexpected ASN1 tag");
        return false;
    }
    pos += header_len;
    left -= header_len;
    long len = asn1_get_length_der(pos, left, &header_len);
    if (len < 0) {
        warnx("ec_decode: asn1_get_length_der: %d", static_cast<int>(len));
        return false;
    }
    pos += header_len;
    left -= header_len;
    content_len = len;
    return true;
}

// Reads an INTEGER and right-aligns its last bytes in out (width bytes);
// leading bytes beyond the width are the DER sign byte of a valid signature.
bool read_integer(const unsigned char *&pos, int &left, unsigned char *out,
                  size_t width)
{
    long len;
    if (!read_header(pos, left, ASN1_CLASS_UNIVERSAL, ASN1_TAG_INTEGER, len))
        return false;
    size_t content = static_cast<size_t>(len);
    if (content >= width)
        std::copy(pos + (content - width), pos + content, out);
    else
        std::copy(pos, pos + content, out + (width - content));
    pos += len;
    left -= static_cast<int>(len);
    return true;
}

} // namespace

std::optional<std::string> sha2_base64url(unsigned bits, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::optional<std::string> text = vformat(fmt, ap);
    va_end(ap);
    if (!text) {
        warnx("sha2_base64url: vasprintf failed");
        return std::nullopt;
    }
    gnutls_digest_algorithm_t algorithm;
    if (bits == 256) {
        algorithm = GNUTLS_DIG_SHA256;
    } else if (bits == 384) {
        algorithm = GNUTLS_DIG_SHA384;
    } else {
        warnx("sha2_base64url: invalid hash bit length");
        return std::nullopt;
    }
    std::vector<unsigned char> digest((bits + 7) / 8);
    int rc = gnutls_hash_fast(algorithm, text->data(), text->size(),
                              digest.data());
    if (rc != 0) {
        warnx("sha2_base64url: gnutls_hash_fast failed: %s",
              gnutls_strerror(rc));
        return std::nullopt;
    }
    return base64url(digest.data(), digest.size());
}

std::optional<std::string> jws_jwk(gnutls_privkey_t key, const char **crv,
                                   const char **alg)
{
    switch (privkey_type(key)) {
    case KEY_TYPE_RSA: {
        std::string n, e;
        if (!rsa_params(key, &n, &e)) {
            warnx("jws_jwk: rsa_params failed");
            return std::nullopt;
        }
        if (alg != nullptr)
            *alg = "RS256";
        return fill(RSA_JWK, {n, e});
    }
    case KEY_TYPE_EC: {
        std::string x, y;
        const ec_curve *curve = curve_of_size(ec_params(key, &x, &y));
        if (curve == nullptr) {
            warnx("jws_jwk: ec_params failed");
            return std::nullopt;
        }
        if (crv != nullptr)
            *crv = curve->crv;
        if (alg != nullptr)
            *alg = curve->alg;
        return fill(EC_JWK, {curve->crv, x, y});
    }
    default:
        warnx("jws_jwk: only RSA/EC keys are supported");
        return std::nullopt;
    }
}

std::optional<std::string> jws_protected_jwk(const char *nonce, const char *url,
                                             gnutls_privkey_t key)
{
    const char *crv = nullptr;
    const char *alg = nullptr;
    std::optional<std::string> jwk = jws_jwk(key, &crv, &alg);
    if (!jwk) {
        warnx("jws_protected_jwk: jws_jwk failed");
        return std::nullopt;
    }
    if (nonce != nullptr)
        return fill(PROTECTED_JWK_NONCE, {alg, nonce, url, *jwk});
    return fill(PROTECTED_JWK, {alg, url, *jwk});
}

std::optional<std::string> jws_protected_kid(const char *nonce, const char *url,
                                             const char *kid,
                                             gnutls_privkey_t key)
{
    const char *alg;
    switch (privkey_type(key)) {
    case KEY_TYPE_RSA:
        alg = "RS256";
        break;
    case KEY_TYPE_EC: {
        const ec_curve *curve = curve_of_size(ec_params(key, nullptr, nullptr));
        if (curve == nullptr) {
            warnx("jws_protected_kid: ec_params failed");
            return std::nullopt;
        }
        alg = curve->alg;
        break;
    }
    default:
        warnx("jws_protected_kid: only RSA/EC keys are supported");
        return std::nullopt;
    }
    return fill(PROTECTED_KID, {alg, nonce, url, kid});
}

std::optional<std::string> jws_thumbprint(gnutls_privkey_t key)
{
    std::string input;
    switch (privkey_type(key)) {
    case KEY_TYPE_RSA: {
        std::string n, e;
        if (!rsa_params(key, &n, &e)) {
            warnx("jws_thumbprint: rsa_params failed");
            return std::nullopt;
        }
        input = fill(RSA_THUMBPRINT_INPUT, {e, n});
        break;
    }
    case KEY_TYPE_EC: {
        std::string x, y;
        const ec_curve *curve = curve_of_size(ec_params(key, &x, &y));
        if (curve == nullptr) {
            warnx("jws_thumbprint: ec_params failed");
            return std::nullopt;
        }
        input = fill(EC_THUMBPRINT_INPUT, {curve->crv, x, y});
        break;
    }
    default:
        warnx("jws_thumbprint: only RSA/EC keys are supported");
        return std::nullopt;
    }
    // RFC 7638 uses SHA-256 whatever the key's own digest.
    std::optional<std::string> thumbprint =
        sha2_base64url(256, "%s", input.c_str());
    if (!thumbprint)
        warnx("jws_thumbprint: sha2_base64url failed");
    return thumbprint;
}

bool ec_decode(size_t half_width, secret_bytes &sig)
{
    if (sig.size() > INT_MAX) {
        warnx("ec_decode: signature lenght mismatch");
        return false;
    }
    const unsigned char *pos = sig.data();
    int left = static_cast<int>(sig.size());
    long sequence_len;
    if (!read_header(pos, left,
                     ASN1_CLASS_UNIVERSAL | ASN1_CLASS_STRUCTURED,
                     ASN1_TAG_SEQUENCE, sequence_len))
        return false;
    if (sequence_len != left) {
        warnx("ec_decode: signature lenght mismatch");
        return false;
    }
    secret_bytes raw(2 * half_width);
    if (!read_integer(pos, left, raw.data(), half_width) ||
        !read_integer(pos, left, raw.data() + half_width, half_width))
        return false;
    if (left != 0) {
        warnx("ec_decode: signature lenght mismatch");
        return false;
    }
    sig = std::move(raw);
    return true;
}

std::optional<std::string> jws_encode(const char *protected_header,
                                      const char *payload,
                                      gnutls_privkey_t key)
{
    std::string payload_b64 = encode_base64url(payload);
    std::string protected_b64 = encode_base64url(protected_header);
    std::string signing_input = fill(SIGNING_INPUT, {protected_b64, payload_b64});

    key_type type = privkey_type(key);
    gnutls_digest_algorithm_t digest;
    const ec_curve *curve = nullptr;
    switch (type) {
    case KEY_TYPE_RSA:
        digest = GNUTLS_DIG_SHA256;
        break;
    case KEY_TYPE_EC:
        curve = curve_of_size(ec_params(key, nullptr, nullptr));
        if (curve == nullptr) {
            warnx("jws_encode: ec_params failed");
            return std::nullopt;
        }
        digest = curve->digest;
        break;
    default:
        warnx("jws_encode: only RSA/EC keys are supported");
        return std::nullopt;
    }

    const gnutls_datum_t input{
        reinterpret_cast<unsigned char *>(signing_input.data()),
        static_cast<unsigned int>(signing_input.size())};
    library_datum signed_datum;
    int rc = gnutls_privkey_sign_data(key, digest, 0, &input,
                                      signed_datum.get());
    if (rc != 0) {
        warnx("jws_encode: gnutls_privkey_sign_data: %s", gnutls_strerror(rc));
        return std::nullopt;
    }
    std::optional<secret_bytes> signature = gnutls_datum2mem(signed_datum.get());
    if (!signature) {
        warnx("jws_encode: gnutls_datum_data failed");
        return std::nullopt;
    }
    // ECDSA comes as a DER SEQUENCE of r and s; JWS wants r||s.
    if (curve != nullptr && !ec_decode(curve->half_width, *signature)) {
        warnx("jws_encode: ec_decode failed");
        return std::nullopt;
    }
    std::string signature_b64 = base64url(signature->data(), signature->size());
    return fill(FLATTENED_JWS, {protected_b64, payload_b64, signature_b64});
}
