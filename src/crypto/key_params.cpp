#include "crypto/key_params.h"

#include <algorithm>
#include <err.h>
#include <vector>

#include "crypto/datum.h"
#include "support/codec.h"

namespace {

constexpr size_t P256_WIDTH = 32;
constexpr size_t P384_WIDTH = 48;

// Hands a text to its output, or drops it when the caller wants none.
void deliver(std::string *out, std::string &text)
{
    if (out != nullptr)
        *out = std::move(text);
}

} // namespace

key_type privkey_type(gnutls_privkey_t key)
{
    switch (gnutls_privkey_get_pk_algorithm(key, nullptr)) {
    case GNUTLS_PK_RSA:
        return KEY_TYPE_RSA;
    case GNUTLS_PK_EC:
        return KEY_TYPE_EC;
    default:
        return KEY_TYPE_NONE;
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
    if (privkey_type(key) != KEY_TYPE_EC) {
        warnx("ec_params: not a EC key");
        return 0;
    }
    gnutls_ecc_curve_t curve = GNUTLS_ECC_CURVE_INVALID;
    library_datum x_raw, y_raw;
    int rc = gnutls_privkey_export_ecc_raw(key, &curve, x_raw.get(),
                                           y_raw.get(), nullptr);
    if (rc < 0) {
        warnx("ec_params: gnutls_privkey_export_ecc_raw: %s",
              gnutls_strerror(rc));
        return 0;
    }
    size_t width;
    int size;
    switch (curve) {
    case GNUTLS_ECC_CURVE_SECP256R1:
        width = P256_WIDTH;
        size = 256;
        break;
    case GNUTLS_ECC_CURVE_SECP384R1:
        width = P384_WIDTH;
        size = 384;
        break;
    default:
        warnx("ec_params: only \"prime256v1\" and \"secp384r1\" Elliptic "
              "Curves supported");
        return 0;
    }
    std::optional<std::string> x_text =
        bn2str(x_raw.data(), x_raw.size(), width);
    std::optional<std::string> y_text;
    if (x_text)
        y_text = bn2str(y_raw.data(), y_raw.size(), width);
    if (!x_text || !y_text) {
        warnx("ec_params: bn2str failed");
        return 0;
    }
    deliver(x, *x_text);
    deliver(y, *y_text);
    return size;
}
