// Owners for GnuTLS objects: each releases its object with the library's own
// deinit call.
#pragma once

#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gnutls/x509-ext.h>

#include <memory>
#include <type_traits>

// Makes a library deinit function into a stateless deleter, so that a unique_ptr can own a GnuTLS
// handle without storing a function pointer. unique_ptr skips the deleter for null.
template <typename T, void (*Release)(T)>
struct gnutls_releaser {
    void operator()(T object) const { Release(object); }
};

// GnuTLS handles are pointers to structs, so the pointer is stripped here and unique_ptr adds it
// back.
template <typename T, void (*Release)(T)>
using gnutls_owner =
    std::unique_ptr<std::remove_pointer_t<T>, gnutls_releaser<T, Release>>;

using privkey_ptr = gnutls_owner<gnutls_privkey_t, gnutls_privkey_deinit>;
using x509_privkey_ptr =
    gnutls_owner<gnutls_x509_privkey_t, gnutls_x509_privkey_deinit>;
using pubkey_ptr = gnutls_owner<gnutls_pubkey_t, gnutls_pubkey_deinit>;
using crq_ptr = gnutls_owner<gnutls_x509_crq_t, gnutls_x509_crq_deinit>;
using crt_ptr = gnutls_owner<gnutls_x509_crt_t, gnutls_x509_crt_deinit>;
using tlsfeatures_ptr =
    gnutls_owner<gnutls_x509_tlsfeatures_t, gnutls_x509_tlsfeatures_deinit>;
