// Owner of a datum whose bytes the crypto library allocated.
#pragma once

#include <cstring>

#include <gnutls/gnutls.h>

// Wipes and releases the bytes with gnutls_free when it goes: some of these
// data hold private key text.
class library_datum {
public:
    library_datum() = default;
    library_datum(const library_datum &) = delete;
    library_datum &operator=(const library_datum &) = delete;
    ~library_datum()
    {
        if (datum_.data != nullptr) {
            explicit_bzero(datum_.data, datum_.size);
            gnutls_free(datum_.data);
        }
    }

    gnutls_datum_t *get() { return &datum_; }
    const unsigned char *data() const { return datum_.data; }
    size_t size() const { return datum_.size; }

private:
    gnutls_datum_t datum_{nullptr, 0};
};
