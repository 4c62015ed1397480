// JSON Web Keys, JWS protected headers, flattened JWS and RFC 7638 thumbprints.
#pragma once

#include <optional>
#include <string>

#include <gnutls/abstract.h>

#include "crypto/secret.h"

// Unpadded base64url of the SHA-256 (bits 256) or SHA-384 (bits 384) digest
// of the formatted text.
[[gnu::format(printf, 2, 3)]] std::optional<std::string>
sha2_base64url(unsigned bits, const char *fmt, ...);

// The public JWK of the key. alg gets "RS256", "ES256" or "ES384"; crv gets
// "P-256" or "P-384" for EC keys. Either may be null.
std::optional<std::string> jws_jwk(gnutls_privkey_t key, const char **crv,
                                   const char **alg);

// Protected header with the embedded JWK; nonce may be null (no member).
std::optional<std::string> jws_protected_jwk(const char *nonce, const char *url,
                                             gnutls_privkey_t key);

// Protected header naming the key by kid.
std::optional<std::string> jws_protected_kid(const char *nonce, const char *url,
                                             const char *kid,
                                             gnutls_privkey_t key);

// RFC 7638 SHA-256 thumbprint of the key.
std::optional<std::string> jws_thumbprint(gnutls_privkey_t key);

// Turns a DER Ecdsa-Sig-Value in sig into r||s, each half_width bytes.
// Leaves sig unchanged on failure.
bool ec_decode(size_t half_width, secret_bytes &sig);

// Flattened JSON serialization of the signed protected header and payload.
std::optional<std::string> jws_encode(const char *protected_header,
                                      const char *payload,
                                      gnutls_privkey_t key);
