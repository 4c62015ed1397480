#include "support/codec.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <err.h>

// Every value<->character mapping below is built from masks that are all ones
// when a condition holds and zero otherwise, so that neither a table lookup
// nor a branch depends on the bytes being encoded or decoded. The operands of
// the masks are always small (below 256), which is what makes the borrow of
// a 32-bit subtraction, shifted down by 8, a valid "less than" test.

namespace {

constexpr unsigned VARIANT_NO_PADDING = 2;
constexpr unsigned VARIANT_URLSAFE = 4;

// Non-zero (in its low 8 bits at least) when x < bound.
constexpr uint32_t lt_mask(uint32_t x, uint32_t bound)
{
    return (x - bound) >> 8;
}

constexpr uint32_t ge_mask(uint32_t x, uint32_t bound)
{
    return ~lt_mask(x, bound);
}

// All ones (in the low 8 bits) when x == c, zero there otherwise.
constexpr uint32_t eq_mask(uint32_t x, uint32_t c)
{
    return ~((0U - (x ^ c)) >> 8);
}

constexpr char digit_of(uint32_t x, char c62, char c63)
{
    uint32_t ch = (lt_mask(x, 26) & (x + 65)) |
                  (ge_mask(x, 26) & lt_mask(x, 52) & (x + 71)) |
                  (ge_mask(x, 52) & lt_mask(x, 62) & (x - 4));
    ch &= 0xFF;
    ch |= eq_mask(x, 62) & static_cast<unsigned char>(c62);
    ch |= eq_mask(x, 63) & static_cast<unsigned char>(c63);
    return static_cast<char>(ch & 0xFF);
}

// Value 0-63 of a character of the alphabet with c62/c63 as its last two
// characters, or 0xFF for anything else (bytes of 0x80 and above included).
constexpr unsigned value_of(char c, char c62, char c63)
{
    // The byte taken unsigned keeps every mask operand below 256; a byte of
    // 0x80 or above then falls outside every range and matches neither of
    // the two special characters. (Sign-extended, it would wrap the equality
    // masks and pass for '+' or '/'.)
    uint32_t x = static_cast<unsigned char>(c);
    uint32_t v = (ge_mask(x, 'A') & lt_mask(x, 'Z' + 1) & (x - 65)) |
                 (ge_mask(x, 'a') & lt_mask(x, 'z' + 1) & (x - 71)) |
                 (ge_mask(x, '0') & lt_mask(x, '9' + 1) & (x + 4)) |
                 (eq_mask(x, static_cast<unsigned char>(c62)) & 62) |
                 (eq_mask(x, static_cast<unsigned char>(c63)) & 63);
    v &= 0xFF;
    // 'A' is the one valid character whose value is 0.
    v |= eq_mask(v, 0) & ~eq_mask(x, 'A') & 0xFF;
    return v;
}

unsigned decode_char(char c, unsigned variant)
{
    return (variant & VARIANT_URLSAFE) != 0 ? value_of(c, '-', '_')
                                             : value_of(c, '+', '/');
}

char encode_value(uint32_t x, unsigned variant)
{
    return (variant & VARIANT_URLSAFE) != 0 ? base64url_digit(x)
                                             : base64_digit(x);
}

// Length of the encoded text, without the NUL.
size_t encoded_text_len(size_t bin_len, unsigned variant)
{
    size_t len = bin_len / 3 * 4;
    size_t rest = bin_len % 3;
    if (rest != 0)
        len += (variant & VARIANT_NO_PADDING) != 0 ? rest + 1 : 4;
    return len;
}

// A digit 0-9, a-f or A-F gives its value; anything else gives -1.
int hex_value(unsigned char c)
{
    uint32_t num = c ^ 48U; // '0'-'9' become 0-9
    uint32_t num_mask = lt_mask(num, 10) & 0xFF;
    uint32_t upper = c & ~32U; // folds 'a'-'f' onto 'A'-'F'
    uint32_t alpha_mask = ge_mask(upper, 'A') & lt_mask(upper, 'F' + 1) & 0xFF;
    uint32_t alpha = upper - 55; // 'A'-'F' become 10-15
    if ((num_mask | alpha_mask) == 0)
        return -1;
    return static_cast<int>(((num_mask & num) | (alpha_mask & alpha)) & 0xFF);
}

// A NUL counts as a member of every set, as with strchr.
bool ignored(const char *ignore, char c)
{
    return ignore != nullptr && std::strchr(ignore, c) != nullptr;
}

// Reads the '=' characters that close a padded text, letting characters of
// ignore stand among them.
int skip_padding(const char *b64, size_t b64_len, size_t *pos,
                 const char *ignore, size_t padding)
{
    while (padding > 0) {
        if (*pos >= b64_len) {
            errno = ERANGE;
            return -1;
        }
        char c = b64[*pos];
        if (c == '=') {
            padding--;
        } else if (!ignored(ignore, c)) {
            errno = EINVAL;
            return -1;
        }
        (*pos)++;
    }
    return 0;
}

} // namespace

char base64_digit(unsigned x)
{
    return digit_of(x, '+', '/');
}

char base64url_digit(unsigned x)
{
    return digit_of(x, '-', '_');
}

void base64_check_variant(unsigned variant)
{
    if ((variant & ~(VARIANT_NO_PADDING | VARIANT_URLSAFE)) != 1)
        errx(2, "base64_check_variant: invalid variant");
}

size_t base64_encoded_len(size_t bin_len, unsigned variant)
{
    base64_check_variant(variant);
    return encoded_text_len(bin_len, variant) + 1;
}

char *bin2base64(char *b64, size_t b64_maxlen, const unsigned char *bin,
                 size_t bin_len, unsigned variant)
{
    base64_check_variant(variant);
    size_t len = encoded_text_len(bin_len, variant);
    if (b64_maxlen <= len)
        errx(2, "bin2base64: maxlen < len");

    uint32_t acc = 0;
    unsigned acc_len = 0;
    size_t out = 0;
    for (size_t i = 0; i < bin_len; i++) {
        acc = (acc << 8) + bin[i];
        acc_len += 8;
        while (acc_len >= 6) {
            acc_len -= 6;
            b64[out++] = encode_value((acc >> acc_len) & 63, variant);
        }
    }
    if (acc_len > 0)
        b64[out++] = encode_value((acc << (6 - acc_len)) & 63, variant);
    while (out < len)
        b64[out++] = '=';
    std::memset(b64 + out, 0, b64_maxlen - out);
    return b64;
}

std::string base64url(const void *bin, size_t bin_len)
{
    std::string text(base64_encoded_len(bin_len, BASE64_VARIANT_URL_NOPAD), '\0');
    bin2base64(text.data(), text.size(), static_cast<const unsigned char *>(bin),
               bin_len, BASE64_VARIANT_URL_NOPAD);
    text.pop_back(); // the NUL that bin2base64 wrote; std::string keeps its own
    return text;
}

std::string encode_base64url(std::string_view text)
{
    return base64url(text.data(), text.size());
}

int base642bin(unsigned char *bin, size_t bin_maxlen, const char *b64,
               size_t b64_len, const char *ignore, size_t *bin_len,
               const char **b64_end, unsigned variant)
{
    base64_check_variant(variant);

    uint32_t acc = 0;
    unsigned acc_len = 0;
    size_t out = 0;
    size_t pos = 0;
    int ret = 0;
    while (pos < b64_len) {
        char c = b64[pos];
        unsigned d = decode_char(c, variant);
        if (d == 0xFF) {
            if (ignored(ignore, c)) {
                pos++;
                continue;
            }
            break;
        }
        acc = (acc << 6) + d;
        acc_len += 6;
        if (acc_len >= 8) {
            acc_len -= 8;
            if (out >= bin_maxlen) {
                errno = ERANGE;
                ret = -1;
                break;
            }
            bin[out++] = static_cast<unsigned char>(acc >> acc_len);
        }
        pos++;
    }
    if (acc_len > 4 || (acc & ((1U << acc_len) - 1)) != 0)
        ret = -1;
    else if (ret == 0 && (variant & VARIANT_NO_PADDING) == 0)
        ret = skip_padding(b64, b64_len, &pos, ignore, acc_len / 2);

    if (ret != 0) {
        out = 0;
    } else {
        while (pos < b64_len && ignored(ignore, b64[pos]))
            pos++;
    }
    if (b64_end != nullptr) {
        *b64_end = b64 + pos;
    } else if (pos != b64_len) {
        errno = EINVAL;
        ret = -1;
    }
    if (bin_len != nullptr)
        *bin_len = out;
    return ret;
}

char *bin2hex(char *hex, size_t hex_maxlen, const unsigned char *bin,
              size_t bin_len)
{
    if (bin_len >= 2147483647 || hex_maxlen <= 2 * bin_len)
        errx(2, "bin2hex length wrong");
    for (size_t i = 0; i < bin_len; i++) {
        uint32_t high = bin[i] >> 4;
        uint32_t low = bin[i] & 0xF;
        hex[2 * i] = static_cast<char>(87 + high - (39 & lt_mask(high, 10)));
        hex[2 * i + 1] = static_cast<char>(87 + low - (39 & lt_mask(low, 10)));
    }
    hex[2 * bin_len] = '\0';
    return hex;
}

int hex2bin(unsigned char *bin, size_t bin_maxlen, const char *hex,
            size_t hex_len, const char *ignore, size_t *bin_len,
            const char **hex_end)
{
    size_t out = 0;
    size_t pos = 0;
    int ret = 0;
    bool held = false;
    unsigned high = 0;
    while (pos < hex_len) {
        char c = hex[pos];
        int v = hex_value(static_cast<unsigned char>(c));
        if (v < 0) {
            if (!held && ignored(ignore, c)) {
                pos++;
                continue;
            }
            break;
        }
        if (out >= bin_maxlen) {
            errno = ERANGE;
            ret = -1;
            break;
        }
        if (!held)
            high = static_cast<unsigned>(v) << 4;
        else
            bin[out++] = static_cast<unsigned char>(high | static_cast<unsigned>(v));
        held = !held;
        pos++;
    }
    if (held) {
        errno = EINVAL;
        ret = -1;
        pos--;
    }
    if (ret != 0)
        out = 0;
    if (hex_end != nullptr) {
        *hex_end = hex + pos;
    } else if (pos != hex_len) {
        errno = EINVAL;
        ret = -1;
    }
    if (bin_len != nullptr)
        *bin_len = out;
    return ret;
}

bool is_base64url(std::string_view text)
{
    if (text.empty())
        return false;
    for (unsigned char c : text)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
              (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}
