#include "crypto/key_params.h"

#include <algorithm>
#include <err.h>
#include <vector>

#include "crypto/datum.h"
#include "support/codec.h"

const std::array<key_kind, 3> key_kinds = {{
    {KEY_TYPE_RSA, GNUTLS_PK_RSA, GNUTLS_ECC_CURVE_INVALID, 0, "RSA", "RS256",
     nullptr, GNUTLS_DIG_SHA256, 0,
     GNUTLS_KEY_DIGITAL_SIGNATURE | GNUTLS_KEY_KEY_ENCIPHERMENT},
    {KEY_TYPE_EC, GNUTLS_PK_EC, GNUTLS_ECC_CURVE_SECP256R1, 256, "EC", "ES256",
     "P-256", GNUTLS_DIG_SHA256, 32, GNUTLS_KEY_DIGITAL_SIGNATURE},
    {KEY_TYPE_EC, GNUTLS_PK_EC, GNUTLS_ECC_CURVE_SECP384R1, 384, "EC", "ES384",
     "P-384", GNUTLS_DIG_SHA384, 48, GNUTLS_KEY_DIGITAL_SIGNATURE},
}};

namespace {

template <typename Predicate>
const key_kind *find_kind(Predicate matches)
{
    auto kind = std::find_if(key_kinds.begin(), key_kinds.end(), matches);
    return kind == key_kinds.end() ? nullptr : &*kind;
}

// Hands a text to its output, or drops it when the caller wants none.
void deliver(std::string *out, std::string &text)
{
    if (out != nullptr)
        *out = std::move(text);
}

// The row of an EC key's curve, with its coordinates; null after a line.
const key_kind *ec_kind(gnutls_privkey_t key, std::string *x, std::string *y)
{
    if (privkey_type(key) != KEY_TYPE_EC) {
        warnx("ec_params: not a EC key");
        return nullptr;
    }
    gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
    library_datum x_raw, y_raw;
    int rc = gnutls_privkey_export_ecc_raw(key, &curve, x_raw.get(),
                                           y_raw.get(), nullptr);
    if (rc < 0) {
        warnx("ec_params: gnutls_privkey_export_ecc_raw: %s",
              gnutls_strerror(rc));
        return nullptr;
    }
    const key_kind *kind = find_kind([curve](const key_kind &k) {
        return k.type == KEY_TYPE_EC && k.curve == curve;
    });
    if (kind == nullptr) {
        warnx("ec_params: only \"prime256v1\" and \"secp384r1\" Elliptic "
              "Curves supported");
        return nullptr;
    }
    std::optional<std::string> x_text =
        bn2str(x_raw.data(), x_raw.size(), kind->half_width);
    std::optional<std::string> y_text;
    if (x_text)
        y_text = bn2str(y_raw.data(), y_raw.size(), kind->half_width);
    if (!x_text || !y_text) {
        warnx("ec_params: bn2str failed");
        return nullptr;
    }
    deliver(x, *x_text);
    deliver(y, *y_text);
    return kind;
}

} // namespace

key_type privkey_type(gnutls_privkey_t key)
{
    gnutls_pk_algorithm_t algorithm =
        static_cast<gnutls_pk_algorithm_t>(
            gnutls_privkey_get_pk_algorithm(key, nullptr));
    const key_kind *kind = find_kind([algorithm](const key_kind &k) {
        return k.pk_algorithm == algorithm;
    });
    return kind == nullptr ? KEY_TYPE_NONE : kind->type;
}

const key_kind *key_kind_for(key_type type, int bits)
{
    return find_kind([type, bits](const key_kind &k) {
        return k.type == type && (type == KEY_TYPE_RSA || k.ec_size == bits);
    });
}

const key_kind *key_kind_of(gnutls_privkey_t key, const char *caller,
                            public_params *params)
{
    switch (privkey_type(key)) {
    case KEY_TYPE_RSA:
        if (params != nullptr && !rsa_params(key, &params->n, &params->e)) {
            warnx("%s: rsa_params failed", caller);
            return nullptr;
        }
        return key_kind_for(KEY_TYPE_RSA, 0);
    case KEY_TYPE_EC: {
        const key_kind *kind =
            params != nullptr ? ec_kind(key, &params->x, &params->y)
                              : ec_kind(key, nullptr, nullptr);
        if (kind == nullptr)
            warnx("%s: ec_params failed", caller);
        return kind;
    }
    default:
        warnx("%s: only RSA/EC keys are supported", caller);
        return nullptr;
    }
}

std::optional<std::string> bn2str(const unsigned char *data, size_t len,
                                  size_t pad_len)
{
    while (len > 0 && *data == 0) {
        ++data;
        --len;
    }
    size_t width = pad_len;
    if (len > 0 && pad_len == 0) {
        width = len;
    } else if (len > pad_len) {
        warnx("bn2str: insufficient pad_len");
        return std::nullopt;
    }
    std::vector<unsigned char> aligned(width, 0);
    std::copy(data, data + len, aligned.end() - static_cast<ptrdiff_t>(len));
    return base64url(aligned.data(), aligned.size());
}

bool rsa_params(gnutls_privkey_t key, std::string *n, std::string *e)
{
    if (privkey_type(key) != KEY_TYPE_RSA) {
        warnx("rsa_params: not a RSA key");
        return false;
    }
    library_datum modulus, exponent;
    int rc = gnutls_privkey_export_rsa_raw(key, modulus.get(), exponent.get(),
                                           nullptr, nullptr, nullptr, nullptr,
                                           nullptr, nullptr);
    if (rc < 0) {
        warnx("rsa_params: gnutls_privkey_export_rsa_raw: %s",
              gnutls_strerror(rc));
        return false;
    }
    std::optional<std::string> n_text =
        bn2str(modulus.data(), modulus.size(), 0);
    std::optional<std::string> e_text;
    if (n_text)
        e_text = bn2str(exponent.data(), exponent.size(), 0);
    if (!n_text || !e_text) {
        warnx("rsa_params: bn2str failed");
        return false;
    }
    deliver(n, *n_text);
    deliver(e, *e_text);
    return true;
}

int ec_params(gnutls_privkey_t key, std::string *x, std::string *y)
{
    const key_kind *kind = ec_kind(key, x, y);
    return kind == nullptr ? 0 : kind->ec_size;
}
