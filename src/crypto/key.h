// Crypto library start-up and the private keys on disk.
#pragma once

#include <optional>

#include "crypto/handles.h"
#include "crypto/key_params.h"
#include "crypto/secret.h"

bool crypto_init();
void crypto_deinit();

// Copies a datum that the library allocated into a buffer of ours, then
// releases the library's data (data becomes null, size stays).
std::optional<secret_bytes> gnutls_datum2mem(gnutls_datum_t *datum);

// Loads the PEM key at the formatted path. When the file is missing and type
// is not KEY_TYPE_NONE, a key of that type and size is generated and saved
// (mode 0400) first. Returns null after printing why.
[[gnu::format(printf, 3, 4)]] privkey_ptr key_load(key_type type, int bits,
                                                   const char *fmt, ...);
