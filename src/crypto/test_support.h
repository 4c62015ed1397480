// Keys, temporary directories and message helpers shared by the crypto tests.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "crypto/datum.h"
#include "crypto/handles.h"
#include "crypto/key.h"
#include "support/codec.h"
#include "support/msg.h"

namespace crypto_test {

// An inline variable is one object for the whole program, so crypto_init runs once however many
// test files include this header.
inline const bool library_started = crypto_init();

enum class sample { rsa2048, p256, p384, p521, ed25519 };

// A key of each kind, generated on first use and kept for the whole test
// binary: RSA generation is too slow to repeat per test.
inline gnutls_privkey_t shared_key(sample which)
{
    // The map owns the keys, so callers borrow the returned handle and must not free it. A
    // std::map node stays put when further kinds are added, and handles given out earlier remain
    // valid.
    static std::map<sample, privkey_ptr> keys;
    auto found = keys.find(which);
    if (found != keys.end())
        return found->second.get();
    // The three P curves keep this algorithm and only choose bits. GNUTLS_CURVE_TO_BITS packs a
    // curve identifier into the bits argument, so the exact curve is named rather than a size.
    gnutls_pk_algorithm_t algorithm = GNUTLS_PK_EC;
    unsigned bits = 0;
    switch (which) {
    case sample::rsa2048:
        algorithm = GNUTLS_PK_RSA;
        bits = 2048;
        break;
    case sample::p256:
        bits = GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1);
        break;
    case sample::p384:
        bits = GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP384R1);
        break;
    case sample::p521:
        bits = GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP521R1);
        break;
    case sample::ed25519:
        algorithm = GNUTLS_PK_EDDSA_ED25519;
        bits = GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_ED25519);
        break;
    }
    gnutls_privkey_t raw = nullptr;
    if (gnutls_privkey_init(&raw) < 0)
        abort();
    privkey_ptr key(raw);
    if (gnutls_privkey_generate(key.get(), algorithm, bits, 0) < 0)
        abort();
    // The key is stored only after generation has succeeded, so a later lookup cannot find a
    // half-made one.
    return keys.emplace(which, std::move(key)).first->second.get();
}

// The key as unencrypted PKCS #8 PEM text.
inline std::string pem_of(gnutls_privkey_t key)
{
    // The export creates a second key object that this function owns; the caller's key is left
    // alone.
    gnutls_x509_privkey_t raw = nullptr;
    if (gnutls_privkey_export_x509(key, &raw) < 0)
        abort();
    x509_privkey_ptr x509(raw);
    library_datum pem;
    if (gnutls_x509_privkey_export2_pkcs8(x509.get(), GNUTLS_X509_FMT_PEM,
                                          nullptr, GNUTLS_PKCS_PLAIN,
                                          pem.get()) < 0)
        abort();
    return std::string(reinterpret_cast<const char *>(pem.data()), pem.size());
}

// One message line as warn/warnx/msg print it.
inline std::string line(const std::string &text)
{
    return std::string(program_invocation_short_name) + ": " + text + "\n";
}

// Gives the expected text for several messages in order: {"a", "b"} becomes two prefixed lines,
// and an empty list becomes "", meaning no output.
inline std::string lines(const std::vector<std::string> &texts)
{
    std::string all;
    for (const std::string &text : texts)
        all += line(text);
    return all;
}

class temp_dir {
public:
    temp_dir()
    {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "velko-crypto-XXXXXX")
                .string();
        // mkdtemp overwrites the six X characters in place, so pattern holds the real directory
        // name afterwards.
        if (mkdtemp(pattern.data()) == nullptr)
            abort();
        path_ = pattern;
    }
    // A copy would name the same directory, and the first destructor to run would delete it under
    // the other object.
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    ~temp_dir()
    {
        // The error_code overload reports a failed removal here instead of throwing out of the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path &path() const { return path_; }
    // Only builds the path and creates nothing. Pass a relative name: joining an absolute one
    // would discard the directory.
    std::string file(const std::string &name) const
    {
        return (path_ / name).string();
    }

private:
    std::filesystem::path path_;
};

// Sets the verbosity for the life of the object.
class verbosity_at {
public:
    // The old level is saved in the initialiser list, before the body overwrites it. Nested
    // objects therefore unwind to the outermost level.
    explicit verbosity_at(int level) : saved_(verbosity) { verbosity = level; }
    verbosity_at(const verbosity_at &) = delete;
    verbosity_at &operator=(const verbosity_at &) = delete;
    ~verbosity_at() { verbosity = saved_; }

private:
    int saved_;
};

inline std::vector<unsigned char> decode_base64url(const std::string &text)
{
    // Four characters decode to three bytes, so the text's own length is always room enough;
    // "AQID" gives 1, 2, 3 and the vector is then cut to 3.
    std::vector<unsigned char> bytes(text.size());
    size_t len = 0;
    if (base642bin(bytes.data(), bytes.size(), text.data(), text.size(),
                   nullptr, &len, nullptr, BASE64_VARIANT_URL_NOPAD) != 0)
        ADD_FAILURE() << "not base64url: " << text;
    bytes.resize(len);
    return bytes;
}

// umask can only be read by setting it, so the mask is briefly 0 and then put back.
inline mode_t current_umask()
{
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

} // namespace crypto_test
