#include "crypto/key.h"

#include <cerrno>
#include <cstdarg>
#include <err.h>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "crypto/datum.h"
#include "support/format.h"
#include "support/msg.h"
#include "support/read_file.h"
#include "support/rename_noreplace.h"
#include "support/write_all.h"

namespace {

enum class gen_result {
    failed,
    saved,
    exists, // the path appeared meanwhile: load what is there
};

// Wipes a text holding key material when the scope ends, on every path.
class wipe_on_exit {
public:
    explicit wipe_on_exit(std::string &text) : text_(text) {}
    wipe_on_exit(const wipe_on_exit &) = delete;
    wipe_on_exit &operator=(const wipe_on_exit &) = delete;
    ~wipe_on_exit() { wipe(text_); }

private:
    std::string &text_;
};

// Writes the PEM text in full to a new file beside path, then gives it the
// name path with a rename that never replaces an existing name (nor
// follows a symlink there). A run that ends half-way leaves at worst a stray
// temporary file, never a partial key under the name that is loaded (and
// never replaced) from then on.
gen_result save_new_key(const char *path, const secret_bytes &pem)
{
    std::string temporary = std::string(path) + ".XXXXXX";
    mode_t previous_mask = umask(0377);
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    int open_errno = errno;
    umask(previous_mask);
    if (fd < 0) {
        errno = open_errno;
        warn("key_gen: failed to create %s", path);
        return gen_result::failed;
    }
    bool complete = write_durably(
        fd, std::string_view(reinterpret_cast<const char *>(pem.data()), pem.size()));
    int write_errno = errno;
    if (close(fd) != 0 && complete) {
        complete = false;
        write_errno = errno;
    }
    if (!complete) {
        unlink(temporary.c_str());
        errno = write_errno;
        warn("key_gen: failed to write to %s", path);
        return gen_result::failed;
    }
    // The complete key takes its name only if the name is still free.
    if (!rename_noreplace(temporary.c_str(), path)) {
        int rename_errno = errno;
        unlink(temporary.c_str());
        if (rename_errno == EEXIST)
            return gen_result::exists;
        errno = rename_errno;
        warn("key_gen: failed to create %s", path);
        return gen_result::failed;
    }
    msg(1, "key saved to %s", path);
    return gen_result::saved;
}

// RSA keys are made at the size asked for, EC keys on their row's curve.
unsigned generation_size(const key_kind &kind, int bits)
{
    if (kind.type == KEY_TYPE_RSA)
        return static_cast<unsigned>(bits);
    return GNUTLS_CURVE_TO_BITS(kind.curve);
}

gen_result key_gen(key_type type, int bits, const char *path)
{
    gnutls_x509_privkey_t raw = nullptr;
    int rc = gnutls_x509_privkey_init(&raw);
    x509_privkey_ptr key(raw);
    if (rc < 0) {
        warnx("key_gen: gnutls_x509_privkey_init: %s", gnutls_strerror(rc));
        return gen_result::failed;
    }
    if (type != KEY_TYPE_RSA && type != KEY_TYPE_EC) {
        warnx("key_gen: only RSA/EC keys are supported");
        return gen_result::failed;
    }
    const key_kind *kind = key_kind_for(type, bits);
    if (kind == nullptr) {
        warnx("key_gen: EC key size must be either 256 or 384");
        return gen_result::failed;
    }
    msg(1, "generating new %d-bit %s key", bits, kind->kty);
    rc = gnutls_x509_privkey_generate(key.get(), kind->pk_algorithm,
                                      generation_size(*kind, bits), 0);
    if (rc < 0) {
        warnx("key_gen: gnutls_x509_privkey_generate: %s", gnutls_strerror(rc));
        return gen_result::failed;
    }
    library_datum exported;
    rc = gnutls_x509_privkey_export2(key.get(), GNUTLS_X509_FMT_PEM,
                                     exported.get());
    if (rc < 0) {
        warnx("key_gen: gnutls_x509_privkey_export2: %s", gnutls_strerror(rc));
        return gen_result::failed;
    }
    std::optional<secret_bytes> pem = gnutls_datum2mem(exported.get());
    if (!pem) {
        warnx("key_gen: gnutls_datum_data failed");
        return gen_result::failed;
    }
    return save_new_key(path, *pem);
}

// Turns the PEM text of a key file into a usable RSA, P-256 or P-384 key.
privkey_ptr import_key(std::string &pem)
{
    gnutls_privkey_t raw = nullptr;
    int rc = gnutls_privkey_init(&raw);
    if (rc < 0) {
        warnx("key_load: gnutls_privkey_init: %s", gnutls_strerror(rc));
        return nullptr;
    }
    privkey_ptr key(raw);
    gnutls_datum_t datum{reinterpret_cast<unsigned char *>(pem.data()),
                         static_cast<unsigned int>(pem.size())};
    rc = gnutls_privkey_import_x509_raw(key.get(), &datum, GNUTLS_X509_FMT_PEM,
                                        nullptr, 0);
    if (rc < 0) {
        warnx("key_load: gnutls_privkey_import_x509_raw: %s",
              gnutls_strerror(rc));
        return nullptr;
    }
    rc = gnutls_privkey_verify_params(key.get());
    if (rc < 0) {
        warnx("key_load: gnutls_privkey_verify_params: %s",
              gnutls_strerror(rc));
        return nullptr;
    }
    // The JWS and request code rely on every returned key having a row and
    // exportable public parameters.
    key_type type = privkey_type(key.get());
    if (type == KEY_TYPE_NONE) {
        warnx("key_load: only RSA/EC keys are supported");
        return nullptr;
    }
    bool usable = type == KEY_TYPE_RSA
                      ? rsa_params(key.get(), nullptr, nullptr)
                      : ec_params(key.get(), nullptr, nullptr) != 0;
    if (!usable) {
        warnx("key_load: invalid key");
        return nullptr;
    }
    return key;
}

privkey_ptr load_key_file(key_type type, int bits, const char *path)
{
    msg(1, "loading key from %s", path);
    bool generated = false;
    for (;;) {
        std::optional<std::string> pem = read_file(path);
        if (pem) {
            wipe_on_exit wiper(*pem);
            return import_key(*pem);
        }
        if (errno != ENOENT) {
            warn("key_load: failed to read %s", path);
            return nullptr;
        }
        // One generation per call: a name that still reads as missing
        // afterwards (a dangling symlink, say) must not start another.
        if (generated) {
            warnx("key_load: %s still missing after key generation", path);
            return nullptr;
        }
        msg(1, "%s not found", path);
        if (type == KEY_TYPE_NONE) {
            warnx("key_load: %s does not exist", path);
            return nullptr;
        }
        if (key_gen(type, bits, path) == gen_result::failed) {
            warnx("key_load: key_gen failed");
            return nullptr;
        }
        generated = true;
    }
}

} // namespace

bool crypto_init()
{
    if (gnutls_check_version("3.5.1") == nullptr) {
        warnx("crypto_init: GnuTLS version 3.5.1 or later is required");
        return false;
    }
    int rc = gnutls_global_init();
    if (rc != GNUTLS_E_SUCCESS) {
        warnx("crypto_init: gnutls_global_init: %s", gnutls_strerror(rc));
        return false;
    }
    return true;
}

void crypto_deinit()
{
    gnutls_global_deinit();
}

std::optional<secret_bytes> gnutls_datum2mem(gnutls_datum_t *datum)
{
    std::optional<secret_bytes> copy;
    try {
        copy.emplace(datum->data, datum->size);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        warn("gnutls_datum2mem: malloc failed");
        return std::nullopt;
    }
    if (datum->data != nullptr) {
        explicit_bzero(datum->data, datum->size);
        gnutls_free(datum->data);
    }
    datum->data = nullptr;
    return copy;
}

privkey_ptr key_load(key_type type, int bits, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::optional<std::string> path = vformat(fmt, ap);
    va_end(ap);
    if (!path) {
        warnx("key_load: vasprintf failed");
        return nullptr;
    }
    return load_key_file(type, bits, path->c_str());
}
