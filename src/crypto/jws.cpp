/*
 * Builds the JSON texts of JSON Web Signatures: public keys, protected headers, thumbprints and
 * the signed message itself. key_kind_of supplies the algorithm, digest and curve for a key, and
 * fill puts the values into the fixed templates. jws_encode signs the encoded header and payload,
 * and for EC keys passes the signature through ec_decode to get the fixed-width form. Functions
 * that return an optional give none on failure, and ec_decode gives false.
 */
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
// The jwk value is a JSON object from jws_jwk, so its place has no quotes. The other values stand
// inside quotes and must already be fit for a JSON string, since fill escapes nothing.
constexpr std::string_view PROTECTED_JWK_NONCE =
    R"({"alg":"%s","nonce":"%s","url":"%s","jwk":%s})";
constexpr std::string_view PROTECTED_JWK = R"({"alg":"%s","url":"%s","jwk":%s})";
constexpr std::string_view PROTECTED_KID =
    R"({"alg":"%s","nonce":"%s","url":"%s","kid":"%s"})";
// RFC 7638 hashes exactly this text, with the members in alphabetical order and no spaces.
// Reordering or reformatting it would change every thumbprint.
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
    // Not checked against the end, so a call must give at least as many values as the template has
    // places. With "%s.%s" and the values ab and cd, the loop appends ab, then "." and cd, giving
    // "ab.cd".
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
    // pos and left always move together, so left remains the number of bytes from pos to the end
    // of the input.
    pos += header_len;
    left -= header_len;
    long len = asn1_get_length_der(pos, left, &header_len);
    // A negative result covers the indefinite form and a length that reaches past the remaining
    // bytes. After this test the content is known to lie within left, which read_integer relies on
    // when it copies.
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
    // For a width of 32, a content of 33 bytes loses its first byte, and one of 31 bytes is
    // written from out + 1. In that second case out[0] isn't touched, so the caller must pass
    // zeroed bytes.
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
    // The bit count is known to be 256 or 384 here, which gives 32 or 48 bytes.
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
    public_params params;
    const key_kind *kind = key_kind_of(key, "jws_jwk", &params);
    if (kind == nullptr)
        return std::nullopt;
    // Both output pointers may be null. alg is set for either kind of key, but crv is left
    // untouched for RSA, so a caller should initialize it.
    if (alg != nullptr)
        *alg = kind->alg;
    if (kind->type == KEY_TYPE_RSA)
        return fill(RSA_JWK, {params.n, params.e});
    if (crv != nullptr)
        *crv = kind->crv;
    return fill(EC_JWK, {kind->crv, params.x, params.y});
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
    // A null nonce must select the other template, because a string_view can't be made from a null
    // pointer.
    if (nonce != nullptr)
        return fill(PROTECTED_JWK_NONCE, {alg, nonce, url, *jwk});
    return fill(PROTECTED_JWK, {alg, url, *jwk});
}

std::optional<std::string> jws_protected_kid(const char *nonce, const char *url,
                                             const char *kid,
                                             gnutls_privkey_t key)
{
    const key_kind *kind = key_kind_of(key, "jws_protected_kid");
    if (kind == nullptr)
        return std::nullopt;
    // There is no template without a nonce here, so nonce, url and kid must all be non-null.
    return fill(PROTECTED_KID, {kind->alg, nonce, url, kid});
}

std::optional<std::string> jws_thumbprint(gnutls_privkey_t key)
{
    public_params params;
    const key_kind *kind = key_kind_of(key, "jws_thumbprint", &params);
    if (kind == nullptr)
        return std::nullopt;
    std::string input =
        kind->type == KEY_TYPE_RSA
            ? fill(RSA_THUMBPRINT_INPUT, {params.e, params.n})
            : fill(EC_THUMBPRINT_INPUT, {kind->crv, params.x, params.y});
    // RFC 7638 uses SHA-256 whatever the key's own digest.
    std::optional<std::string> thumbprint =
        sha2_base64url(256, "%s", input.c_str());
    if (!thumbprint)
        warnx("jws_thumbprint: sha2_base64url failed");
    return thumbprint;
}

bool ec_decode(size_t half_width, secret_bytes &sig)
{
    // The ASN.1 calls take lengths as int, so the size has to fit before it is narrowed.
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
    // left now counts what follows the SEQUENCE header, so equality rules out bytes after the
    // sequence.
    if (sequence_len != left) {
        warnx("ec_decode: signature lenght mismatch");
        return false;
    }
    // Filled separately so that sig keeps its DER form if either integer fails. With a half_width
    // of 32, r takes bytes 0 to 31 and s bytes 32 to 63.
    secret_bytes raw(2 * half_width);
    if (!read_integer(pos, left, raw.data(), half_width) ||
        !read_integer(pos, left, raw.data() + half_width, half_width))
        return false;
    // Anything left after the second INTEGER means that the sequence held more than r and s.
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
    // The signature covers the encoded texts, not the originals, and the same two strings go into
    // the result. Encoding them again in another way would break verification.
    std::string payload_b64 = encode_base64url(payload);
    std::string protected_b64 = encode_base64url(protected_header);
    std::string signing_input = fill(SIGNING_INPUT, {protected_b64, payload_b64});

    const key_kind *kind = key_kind_of(key, "jws_encode");
    if (kind == nullptr)
        return std::nullopt;

    // Only points into signing_input, which must stay alive and unchanged until the signing call
    // returns.
    const gnutls_datum_t input{
        reinterpret_cast<unsigned char *>(signing_input.data()),
        static_cast<unsigned int>(signing_input.size())};
    library_datum signed_datum;
    int rc = gnutls_privkey_sign_data(key, kind->digest, 0, &input,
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
    if (kind->type == KEY_TYPE_EC &&
        !ec_decode(kind->half_width, *signature)) {
        warnx("jws_encode: ec_decode failed");
        return std::nullopt;
    }
    std::string signature_b64 = base64url(signature->data(), signature->size());
    return fill(FLATTENED_JWS, {protected_b64, payload_b64, signature_b64});
}
