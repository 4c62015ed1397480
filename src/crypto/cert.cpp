/*
 * Builds certificate requests, loads certificates and decides whether one still serves its names
 * and key, using GnuTLS. A request is filled step by step and signed last, then leaves as
 * base64url of its DER form; a certificate to be revoked takes the same export path. Keys are
 * matched by exporting both public keys to DER and comparing the bytes. Failures come back as an
 * empty optional, a null pointer or false, in many cases after a line on stderr. The GnuTLS
 * handles sit in owning wrappers, so early returns release them.
 */
#include "crypto/cert.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <ctime>
#include <err.h>
#include <new>

#include "crypto/datum.h"
#include "crypto/key.h"
#include "crypto/key_params.h"
#include "support/codec.h"
#include "support/format.h"
#include "support/msg.h"
#include "support/read_file.h"

namespace {

constexpr long SECONDS_PER_DAY = 86400;
// TLS feature status_request: the certificate promises a stapled OCSP reply.
constexpr unsigned TLS_FEATURE_STATUS_REQUEST = 5;

// Puts the first name into the common name, and all of them, the first included, into the subject
// alternative names. For a.example and b.example the common name is a.example and the list holds
// both. The list must not be empty, because front() is undefined then; csr_gen checks this
// beforehand.
bool csr_set_names(gnutls_x509_crq_t crq, const std::vector<std::string> &names)
{
    const std::string &common_name = names.front();
    int rc = gnutls_x509_crq_set_dn_by_oid(
        crq, GNUTLS_OID_X520_COMMON_NAME, 0, common_name.c_str(),
        static_cast<unsigned>(common_name.size()));
    if (rc != GNUTLS_E_SUCCESS) {
        warnx("csr_gen: gnutls_x509_crq_set_dn_by_oid: %s",
              gnutls_strerror(rc));
        return false;
    }
    for (const std::string &name : names) {
        // The append flag keeps the names added in earlier rounds; a plain set would replace them
        // and leave only the last.
        rc = gnutls_x509_crq_set_subject_alt_name(
            crq, GNUTLS_SAN_DNSNAME, name.c_str(),
            static_cast<unsigned>(name.size()), GNUTLS_FSAN_APPEND);
        if (rc != GNUTLS_E_SUCCESS) {
            warnx("csr_gen: gnutls_x509_set_subject_alt_name: %s",
                  gnutls_strerror(rc));
            return false;
        }
    }
    return true;
}

bool csr_set_must_staple(gnutls_x509_crq_t crq)
{
    gnutls_x509_tlsfeatures_t raw = nullptr;
    int rc = gnutls_x509_tlsfeatures_init(&raw);
    // Takes ownership before rc is checked, so that each return from here on releases the handle.
    // The same order is used for the other handles.
    tlsfeatures_ptr features(raw);
    if (rc != GNUTLS_E_SUCCESS) {
        warnx("csr_gen: gnutls_x509_tlsfeatures_init: %s", gnutls_strerror(rc));
        return false;
    }
    rc =
        gnutls_x509_tlsfeatures_add(features.get(), TLS_FEATURE_STATUS_REQUEST);
    if (rc != GNUTLS_E_SUCCESS) {
        warnx("csr_gen: gnutls_x509_tlsfeatures_add: %s", gnutls_strerror(rc));
        return false;
    }
    rc = gnutls_x509_crq_set_tlsfeatures(crq, features.get());
    if (rc != GNUTLS_E_SUCCESS) {
        warnx("csr_gen: gnutls_x509_set_tlsfeatures: %s", gnutls_strerror(rc));
        return false;
    }
    return true;
}

// Puts the key's public part into the request and checks that the key does
// not insist on a digest other than ours.
bool csr_set_pubkey(gnutls_x509_crq_t crq, gnutls_privkey_t key,
                    gnutls_digest_algorithm_t digest)
{
    gnutls_pubkey_t raw = nullptr;
    int rc = gnutls_pubkey_init(&raw);
    pubkey_ptr pubkey(raw);
    if (rc != GNUTLS_E_SUCCESS) {
        warnx("csr_gen: gnutls_pubkey_init: %s", gnutls_strerror(rc));
        return false;
    }
    rc = gnutls_pubkey_import_privkey(pubkey.get(), key, 0, 0);
    if (rc != GNUTLS_E_SUCCESS) {
        warnx("csr_gen: gnutls_pubkey_import_privkey: %s", gnutls_strerror(rc));
        return false;
    }
    rc = gnutls_x509_crq_set_pubkey(crq, pubkey.get());
    if (rc != GNUTLS_E_SUCCESS) {
        warnx("csr_gen: gnutls_x509_crq_set_pubkey: %s", gnutls_strerror(rc));
        return false;
    }
    // The library reports a digest along with whether the key insists on it. A mere preference for
    // another digest is accepted; the request is refused only when mandatory is nonzero and the
    // digest differs.
    gnutls_digest_algorithm_t preferred = GNUTLS_DIG_UNKNOWN;
    unsigned mandatory = 0;
    rc = gnutls_pubkey_get_preferred_hash_algorithm(pubkey.get(), &preferred,
                                                    &mandatory);
    if (rc < 0) {
        warnx("csr_gen: gnutls_pubkey_get_preferred_hash_algorithm: %s",
              gnutls_strerror(rc));
        return false;
    }
    if (mandatory != 0 && preferred != digest) {
        warnx("csr_gen: unsupported message digest");
        return false;
    }
    return true;
}

// Unpadded base64url of the DER bytes a library call exported; prefix names
// the caller in the out-of-memory line.
std::optional<std::string> der_to_base64url(const secret_bytes &der,
                                            const char *prefix)
{
    try {
        // The encoder may run out of memory and throw. The catch turns that into an empty result,
        // so callers need to handle just one kind of failure.
        return base64url(der.data(), der.size());
    } catch (const std::bad_alloc &) {
        // warn appends the text for errno, which the exception does not set.
        errno = ENOMEM;
        warn("%s: calloc failed", prefix);
        return std::nullopt;
    }
}

// Returns null on failure and prints nothing, leaving it to the caller to decide what the failure
// means.
pubkey_ptr new_pubkey()
{
    gnutls_pubkey_t raw = nullptr;
    if (gnutls_pubkey_init(&raw) != GNUTLS_E_SUCCESS)
        return nullptr;
    return pubkey_ptr(raw);
}

// The DER form of a public key, to compare keys byte for byte.
std::optional<std::string> pubkey_der(gnutls_pubkey_t pubkey)
{
    // Receives the buffer that the export allocates and holds it until the bytes have been copied
    // into the returned string.
    library_datum der;
    if (gnutls_pubkey_export2(pubkey, GNUTLS_X509_FMT_DER, der.get()) !=
        GNUTLS_E_SUCCESS)
        return std::nullopt;
    return std::string(reinterpret_cast<const char *>(der.data()), der.size());
}

// Counterpart of public_key_der for the key inside a certificate. Both end in pubkey_der, so equal
// keys come out in the same encoding and can be compared as strings.
std::optional<std::string> certified_key_der(gnutls_x509_crt_t crt)
{
    pubkey_ptr pubkey = new_pubkey();
    if (!pubkey ||
        gnutls_pubkey_import_x509(pubkey.get(), crt, 0) != GNUTLS_E_SUCCESS)
        return std::nullopt;
    return pubkey_der(pubkey.get());
}

// Derives the public part from the private key; no private key material enters the result.
std::optional<std::string> public_key_der(gnutls_privkey_t key)
{
    pubkey_ptr pubkey = new_pubkey();
    if (!pubkey || gnutls_pubkey_import_privkey(pubkey.get(), key, 0, 0) !=
                       GNUTLS_E_SUCCESS)
        return std::nullopt;
    return pubkey_der(pubkey.get());
}

// True when crt certifies the public key of key.
bool certifies_key(gnutls_x509_crt_t crt, gnutls_privkey_t key)
{
    std::optional<std::string> certified = certified_key_der(crt);
    std::optional<std::string> own = public_key_der(key);
    // Both exports must have succeeded. Comparing the optionals themselves would make two failures
    // look like a match, since two empty optionals are equal.
    return certified && own && *certified == *own;
}

// True when crt covers every name, else false after a line naming the
// first one it does not.
bool covers_names(gnutls_x509_crt_t crt, const std::string &dir,
                  const std::vector<std::string> &names)
{
    // An empty list counts as covered.
    for (const std::string &name : names) {
        if (gnutls_x509_crt_check_hostname2(
                crt, name.c_str(), GNUTLS_VERIFY_DO_NOT_ALLOW_WILDCARDS) == 0) {
            msg(1, "%s/cert.pem does not include %s", dir.c_str(),
                name.c_str());
            return false;
        }
    }
    return true;
}

} // namespace

// Names, key usage, the optional staple feature and the public key all have to be in the request
// before it is signed, because the signature covers them. A step added later belongs before the
// signing call. The key's kind supplies both the usage bits and the digest, so that the two fit
// the key.
std::optional<std::string> csr_gen(const std::vector<std::string> &names,
                                   bool must_staple, gnutls_privkey_t key)
{
    if (names.empty()) {
        warnx("csr_gen: no names");
        return std::nullopt;
    }
    // The digest found here is used twice, for the check in csr_set_pubkey and for the signature,
    // and must be the same in both.
    const key_kind *kind = key_kind_of(key, "csr_gen");
    if (kind == nullptr)
        return std::nullopt;

    gnutls_x509_crq_t raw = nullptr;
    int rc = gnutls_x509_crq_init(&raw);
    crq_ptr crq(raw);
    if (rc != GNUTLS_E_SUCCESS) {
        warnx("csr_gen: gnutls_x509_crq_init: %s", gnutls_strerror(rc));
        return std::nullopt;
    }
    if (!csr_set_names(crq.get(), names))
        return std::nullopt;
    rc = gnutls_x509_crq_set_key_usage(crq.get(), kind->key_usage);
    if (rc != GNUTLS_E_SUCCESS) {
        warnx("csr_gen: gnutls_x509_crq_set_key_usage: %s",
              gnutls_strerror(rc));
        return std::nullopt;
    }
    if (must_staple && !csr_set_must_staple(crq.get()))
        return std::nullopt;
    if (!csr_set_pubkey(crq.get(), key, kind->digest))
        return std::nullopt;
    rc = gnutls_x509_crq_privkey_sign(crq.get(), key, kind->digest, 0);
    if (rc != GNUTLS_E_SUCCESS) {
        warnx("csr_gen: gnutls_crq_privkey_sign: %s", gnutls_strerror(rc));
        return std::nullopt;
    }
    library_datum exported;
    rc =
        gnutls_x509_crq_export2(crq.get(), GNUTLS_X509_FMT_DER, exported.get());
    if (rc != GNUTLS_E_SUCCESS) {
        warnx("csr_gen: gnutls_x509_crq_export2: %s", gnutls_strerror(rc));
        return std::nullopt;
    }
    // Copies the bytes out of the library's buffer; the copy is what gets encoded.
    std::optional<secret_bytes> der = gnutls_datum2mem(exported.get());
    if (!der) {
        warnx("csr_gen: gnutls_datum_data failed");
        return std::nullopt;
    }
    return der_to_base64url(*der, "csr_gen");
}

// Takes the path as a printf format with arguments. A path that comes from outside belongs behind
// "%s", as cert_der_base64url passes it, or a percent sign in it would be read as a conversion.
crt_ptr cert_load(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::optional<std::string> path = vformat(fmt, ap);
    va_end(ap);
    if (!path) {
        warnx("cert_load: vasprintf failed");
        return nullptr;
    }
    std::optional<std::string> pem = read_file(path->c_str());
    if (!pem) {
        // Relies on errno as read_file left it, so no other call may come in between. A file that
        // does not exist is reported only at verbosity 1; other read errors are warned about at
        // any level.
        if (errno == ENOENT)
            msg(1, "%s does not exist", path->c_str());
        else
            warn("cert_load: failed to read %s", path->c_str());
        return nullptr;
    }
    gnutls_x509_crt_t raw = nullptr;
    int rc = gnutls_x509_crt_init(&raw);
    crt_ptr crt(raw);
    if (rc != GNUTLS_E_SUCCESS) {
        warnx("cert_load: gnutls_x509_crt_init: %s", gnutls_strerror(rc));
        return nullptr;
    }
    // With PEM input the library takes the first certificate of the text:
    // for a chain file, the end-entity certificate.
    const gnutls_datum_t data{reinterpret_cast<unsigned char *>(pem->data()),
                              static_cast<unsigned>(pem->size())};
    rc = gnutls_x509_crt_import(crt.get(), &data, GNUTLS_X509_FMT_PEM);
    if (rc != GNUTLS_E_SUCCESS) {
        warnx("cert_load: gnutls_x509_crt_import: %s", gnutls_strerror(rc));
        return nullptr;
    }
    return crt;
}

// Runs the checks in order and stops at the first that fails: loading, remaining days, names, key.
// False therefore covers a missing or unreadable file as well as a certificate that is due.
// Passing null for names skips the name check, whereas the key is checked whenever the earlier
// steps pass.
bool cert_valid(const std::string &dir, const std::vector<std::string> *names,
                int days, gnutls_privkey_t key)
{
    crt_ptr crt = cert_load("%s/cert.pem", dir.c_str());
    if (!crt)
        return false;
    time_t expires = gnutls_x509_crt_get_expiration_time(crt.get());
    // The library signals an error with -1, which would otherwise pass for a date just before
    // 1970.
    if (expires == static_cast<time_t>(-1)) {
        warnx("cert_valid: gnutls_x509_crt_get_expiration_time failed");
        return false;
    }
    // Division truncates toward zero: half a day past expiry is 0 days left.
    int days_left = static_cast<int>((static_cast<long long>(expires) -
                                      static_cast<long long>(time(nullptr))) /
                                     SECONDS_PER_DAY);
    msg(1, "%s/cert.pem expires in %d days", dir.c_str(), days_left);
    // Whole days are compared. With days at 30, a certificate with 29 days and 23 hours left
    // counts as 29 and is due, while one with exactly 30 days left is not.
    if (days_left < days) {
        msg(1, "%s/cert.pem is due for renewal", dir.c_str());
        return false;
    }
    if (names != nullptr && !covers_names(crt.get(), dir, *names))
        return false;
    // A key replaced or removed since the certificate was issued: the
    // certificate cannot serve with the key beside it.
    if (!certifies_key(crt.get(), key)) {
        msg(1, "%s/cert.pem does not match the certificate key", dir.c_str());
        return false;
    }
    return true;
}

// Encodes the first certificate of the file, so the rest of a chain plays no part. The caller gets
// an empty result for a load, export or memory failure alike.
std::optional<std::string> cert_der_base64url(const std::string &certfile)
{
    crt_ptr crt = cert_load("%s", certfile.c_str());
    if (!crt) {
        warnx("cert_der_base64url: cert_load failed");
        return std::nullopt;
    }
    library_datum exported;
    int rc =
        gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_DER, exported.get());
    // The exported bytes are held separately in exported, so the certificate is no longer needed.
    crt.reset();
    if (rc != GNUTLS_E_SUCCESS) {
        warnx("cert_der_base64url: gnutls_x509_crt_export2: %s",
              gnutls_strerror(rc));
        return std::nullopt;
    }
    std::optional<secret_bytes> der = gnutls_datum2mem(exported.get());
    if (!der)
        return std::nullopt;
    return der_to_base64url(*der, "cert_der_base64url");
}

// Looks at the first certificate of the text only, and checks neither the rest of the chain nor
// any dates. It prints nothing itself: bad input, a failed library call and a key that does not
// match all give false.
bool cert_chain_for_key(std::string_view pem, gnutls_privkey_t key)
{
    // The size field of the datum is an unsigned int, so a longer text would be cut short by the
    // cast below.
    if (pem.empty() || pem.size() > UINT_MAX)
        return false;
    // Copying the text and exporting the keys may throw when memory runs out; the catch reports
    // that as false too.
    try {
        // A copy of our own: the view need not end in a NUL byte.
        std::string text(pem);
        gnutls_x509_crt_t raw = nullptr;
        if (gnutls_x509_crt_init(&raw) != GNUTLS_E_SUCCESS)
            return false;
        crt_ptr crt(raw);
        const gnutls_datum_t data{
            reinterpret_cast<unsigned char *>(text.data()),
            static_cast<unsigned>(text.size())};
        if (gnutls_x509_crt_import(crt.get(), &data, GNUTLS_X509_FMT_PEM) !=
            GNUTLS_E_SUCCESS)
            return false;
        return certifies_key(crt.get(), key);
    } catch (const std::bad_alloc &) {
        return false;
    }
}
