// libFuzzer entry for turning DER ECDSA signatures into r||s. Every input is
// decoded for both curve widths: on success the result holds exactly two
// halves whose significant bytes come from the input; on failure the buffer
// is left as it was. Failed decodes print their one warning line.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "crypto/jws.h"
#include "crypto/secret.h"
#include "fuzz_check.h"

namespace {

bool occurs_in(const unsigned char *needle, size_t needle_len,
               const uint8_t *data, size_t size)
{
    return std::search(data, data + size, needle, needle + needle_len) != data + size;
}

// The half without its leading zero bytes must appear in the input: it is the
// tail of an INTEGER's content.
bool half_from_input(const unsigned char *half, size_t width, const uint8_t *data,
                     size_t size)
{
    size_t skip = 0;
    while (skip < width && half[skip] == 0)
        skip++;
    return occurs_in(half + skip, width - skip, data, size);
}

void check(size_t half_width, const uint8_t *data, size_t size)
{
    secret_bytes sig(data, size);
    if (ec_decode(half_width, sig)) {
        fuzz_require(sig.size() == 2 * half_width, "decoded signature has the wrong size");
        fuzz_require(half_from_input(sig.data(), half_width, data, size) &&
                         half_from_input(sig.data() + half_width, half_width, data, size),
                     "decoded half does not come from the input");
    } else {
        fuzz_require(sig.size() == size &&
                         (size == 0 || std::memcmp(sig.data(), data, size) == 0),
                     "failed decode changed the signature");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    check(32, data, size);
    check(48, data, size);
    return 0;
}
