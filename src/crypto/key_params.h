// Kinds of private key and their public parameters as base64url texts.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>

#include <gnutls/abstract.h>

enum key_type : int {
    KEY_TYPE_NONE = 0, // load only, never generate; or a key of another kind
    KEY_TYPE_RSA = 1,
    KEY_TYPE_EC = 2,   // P-256 or P-384
};

// What the program needs of each kind of key it supports: one row per kind.
struct key_kind {
    key_type type;
    gnutls_pk_algorithm_t pk_algorithm;
    gnutls_ecc_curve_t curve;         // GNUTLS_ECC_CURVE_INVALID for RSA
    int ec_size;                      // what ec_params returns; 0 for RSA
    const char *kty;                  // JWK "kty"
    const char *alg;                  // JWS "alg"
    const char *crv;                  // JWK "crv"; null for RSA
    gnutls_digest_algorithm_t digest; // for JWS and request signatures
    size_t half_width;                // bytes of x, y, and of ECDSA r, s
    unsigned key_usage;               // certificate request key usage
};

// RSA, EC P-256, EC P-384.
extern const std::array<key_kind, 3> key_kinds;

key_type privkey_type(gnutls_privkey_t key);

// The row to generate: RSA at any size, EC at 256 or 384 bits; null else.
const key_kind *key_kind_for(key_type type, int bits);

// Public parameter texts of a key: n and e for RSA, x and y for EC.
struct public_params {
    std::string n, e, x, y;
};

// The row of key, or null after "<caller>: ec_params failed" or "<caller>:
// only RSA/EC keys are supported". With params, the key's parameter texts
// are made as well ("<caller>: rsa_params failed" when an RSA key's fail).
const key_kind *key_kind_of(gnutls_privkey_t key, const char *caller,
                            public_params *params = nullptr);

// Unpadded base64url of a big-endian unsigned integer: without leading zero
// bytes when pad_len is 0, otherwise right-aligned in exactly pad_len bytes.
std::optional<std::string> bn2str(const unsigned char *data, size_t len,
                                  size_t pad_len);

// Modulus and public exponent ("n", "e"); either output may be null.
bool rsa_params(gnutls_privkey_t key, std::string *n, std::string *e);

// Point coordinates ("x", "y", fixed width); either output may be null.
// Returns 256 or 384, or 0 on failure.
int ec_params(gnutls_privkey_t key, std::string *x, std::string *y);
