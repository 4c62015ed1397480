// Certificate signing requests, certificate files, and the check that decides
// whether the current certificate stays in use.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/handles.h"

// A PKCS #10 request for names, in order (the first is also the common
// name), signed with key: SHA-384 for P-384 keys, SHA-256 otherwise.
// must_staple adds the TLS feature status_request (5). Returns the DER form
// as unpadded base64url, or none after a line saying why.
std::optional<std::string> csr_gen(const std::vector<std::string> &names,
                                   bool must_staple, gnutls_privkey_t key);

// The first PEM certificate of the file at the formatted path, or null after
// a line (a missing file gives only a level-1 line).
[[gnu::format(printf, 1, 2)]] crt_ptr cert_load(const char *fmt, ...);

// True when dir/cert.pem loads, has at least days whole days left, covers
// every name of names (null: no name test) and its first certificate is for
// key, the certificate key. True means it stays in use.
bool cert_valid(const std::string &dir, const std::vector<std::string> *names,
                int days, gnutls_privkey_t key);

// The DER form of the first certificate of certfile (taken literally) as
// unpadded base64url, or none after a line.
std::optional<std::string> cert_der_base64url(const std::string &certfile);

// True when pem holds at least one PEM certificate that imports and the
// first one's public key is key's. Prints nothing.
bool cert_chain_for_key(std::string_view pem, gnutls_privkey_t key);
