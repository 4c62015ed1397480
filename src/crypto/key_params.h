// Kinds of private key and their public parameters as base64url texts.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <gnutls/abstract.h>

enum key_type : int {
    KEY_TYPE_NONE = 0, // load only, never generate; or a key of another kind
    KEY_TYPE_RSA = 1,
    KEY_TYPE_EC = 2,   // P-256 or P-384
};

key_type privkey_type(gnutls_privkey_t key);

// Unpadded base64url of a big-endian unsigned integer: without leading zero
// bytes when pad_len is 0, otherwise right-aligned in exactly pad_len bytes.
std::optional<std::string> bn2str(const unsigned char *data, size_t len,
                                  size_t pad_len);

// Modulus and public exponent ("n", "e"); either output may be null.
bool rsa_params(gnutls_privkey_t key, std::string *n, std::string *e);

// Point coordinates ("x", "y", fixed width); either output may be null.
// Returns 256 or 384, or 0 on failure.
int ec_params(gnutls_privkey_t key, std::string *x, std::string *y);
