// libFuzzer entry for the base64 decoder. Every input is decoded in all four
// variants, with and without a set of ignored characters and with and
// without an end pointer, into a buffer of exactly the room it is given (so
// that the address sanitizer sees any write past it). Whatever decodes must
// encode back to the text that was read, less the ignored characters: the
// decoder accepts only the canonical form.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "support/codec.h"

namespace {

const unsigned VARIANTS[] = {BASE64_VARIANT_STANDARD, BASE64_VARIANT_STANDARD_NOPAD,
                             BASE64_VARIANT_URL, BASE64_VARIANT_URL_NOPAD};

const char IGNORED[] = " \t\r\n";

// The text with the characters that the decoder skips removed (a NUL is
// skipped too whenever a set is given).
std::string without_ignored(std::string_view text, const char *ignore)
{
    std::string out;
    for (char c : text)
        if (ignore == nullptr || (c != '\0' && std::strchr(ignore, c) == nullptr))
            out += c;
    return out;
}

std::string encode(const unsigned char *bin, size_t len, unsigned variant)
{
    std::string text(base64_encoded_len(len, variant), '\0');
    bin2base64(text.data(), text.size(), bin, len, variant);
    text.pop_back();
    return text;
}

struct decoded {
    int ret;
    int error;
    size_t len;
    size_t consumed;
};

decoded decode(std::string_view text, size_t room, const char *ignore,
               bool want_end, unsigned variant, std::unique_ptr<unsigned char[]> &bin)
{
    bin = std::make_unique<unsigned char[]>(room == 0 ? 1 : room);
    size_t len = SIZE_MAX;
    const char *end = nullptr;
    errno = 0;
    int ret = base642bin(bin.get(), room, text.data(), text.size(), ignore, &len,
                         want_end ? &end : nullptr, variant);
    int error = errno;
    fuzz_require(ret == 0 || ret == -1, "base642bin returned neither 0 nor -1");
    fuzz_require(len <= room, "base642bin reports more bytes than its room");
    size_t consumed = text.size();
    if (want_end) {
        fuzz_require(end >= text.data() && end <= text.data() + text.size(),
                     "b64_end outside the input");
        consumed = static_cast<size_t>(end - text.data());
    }
    return {ret, error, len, consumed};
}

void check(std::string_view text, const char *ignore, bool want_end, unsigned variant)
{
    std::unique_ptr<unsigned char[]> bin;
    const size_t room = text.size() / 4 * 3 + 3;
    decoded full = decode(text, room, ignore, want_end, variant, bin);
    if (full.ret != 0)
        return;
    std::string read = without_ignored(text.substr(0, full.consumed), ignore);
    fuzz_require(encode(bin.get(), full.len, variant) == read,
                 "decoded bytes do not encode back to the text read");

    // One byte less room than the output needs must fail, not overrun. (With
    // no end pointer the unread rest of the text makes it EINVAL instead.)
    if (full.len > 0) {
        decoded tight = decode(text, full.len - 1, ignore, want_end, variant, bin);
        fuzz_require(tight.ret == -1, "decoding into too little room succeeded");
        fuzz_require(!want_end || tight.error == ERANGE,
                     "a full output did not fail with ERANGE");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    for (unsigned variant : VARIANTS)
        for (const char *ignore : {static_cast<const char *>(nullptr), IGNORED})
            for (bool want_end : {false, true})
                check(text, ignore, want_end, variant);
    return 0;
}
