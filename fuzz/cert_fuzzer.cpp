// libFuzzer entry for certificate files: every input is written as cert.pem
// of a private directory, then put through the keep-or-renew check, the DER
// export and the test that a chain belongs to a fixed key. The answers must
// agree with each other (all of them read the first certificate of the
// text). Unreadable certificates print their lines, which is expected.
// The directory is made under $TMPDIR and left empty; libFuzzer ends the
// process without running exit handlers.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "crypto/cert.h"
#include "crypto/key.h"
#include "fuzz_check.h"
#include "support/msg.h"

namespace {

// A throwaway P-256 key; the seed corpus holds certificates for it.
const char FIXED_KEY_PEM[] = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgbnlxMIf0yT8L+Cgk
0r4JC05t0WX0TiiX8YR1M0ZmWIihRANCAARh9u5B/NXh9/7LgdfuYP2PS/Vv9bPg
5P4jbzOPAixswnVvWPrcIIDhXKfZpM1s+O8de+gPOG2h3QbM41Xadu0o
-----END PRIVATE KEY-----
)";

const std::vector<std::string> NAMES = {"example.com", "www.example.com"};

struct workspace {
    std::string dir;
    std::string cert_path;
    privkey_ptr key;
};

void write_file(const std::string &path, const void *data, size_t size)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr || std::fwrite(data, 1, size, f) != size || std::fclose(f) != 0) {
        std::perror(path.c_str());
        std::abort();
    }
}

workspace &setup()
{
    static workspace ws = [] {
        if (!crypto_init())
            std::abort();
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
                              "/velko-cert-fuzz-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        const std::string key_path = pattern + "/key.pem";
        write_file(key_path, FIXED_KEY_PEM, sizeof FIXED_KEY_PEM - 1);
        workspace w{pattern, pattern + "/cert.pem",
                    key_load(KEY_TYPE_NONE, 0, "%s", key_path.c_str())};
        unlink(key_path.c_str());
        if (!w.key)
            std::abort();
        return w;
    }();
    return ws;
}

bool base64url_text(const std::string &text)
{
    if (text.empty())
        return false;
    for (char c : text)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
              (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    verbosity = 1; // the keep-or-renew lines are formatted too
    setup();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    workspace &ws = setup();
    write_file(ws.cert_path, data, size);

    const bool loads = cert_load("%s", ws.cert_path.c_str()) != nullptr;
    std::optional<std::string> der = cert_der_base64url(ws.cert_path);
    fuzz_require(der.has_value() == loads, "DER export and loading disagree");
    if (der)
        fuzz_require(base64url_text(*der), "DER export is not unpadded base64url");

    const bool any_time = cert_valid(ws.dir, nullptr, 0, ws.key.get());
    const bool named = cert_valid(ws.dir, &NAMES, 0, ws.key.get());
    const bool named_month = cert_valid(ws.dir, &NAMES, 30, ws.key.get());
    fuzz_require(!any_time || loads, "a certificate that does not load stays in use");
    fuzz_require(!named || any_time, "names made an unusable certificate usable");
    fuzz_require(!named_month || named, "more days left made a certificate usable");

    const std::string_view pem(reinterpret_cast<const char *>(data), size);
    const bool ours = cert_chain_for_key(pem, ws.key.get());
    fuzz_require(!ours || loads, "a chain for the key whose certificate does not load");
    fuzz_require(!any_time || ours, "a certificate for another key stays in use");
    unlink(ws.cert_path.c_str());
    return 0;
}
