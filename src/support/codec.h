// Base64 (RFC 4648, standard and URL-safe alphabets, with or without '='
// padding) and hexadecimal encoding and decoding. The value<->character
// mappings are computed with masks, without tables or branches on the data.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Variant bit flags: 1 always set, 2 = no padding, 4 = URL-safe alphabet.
inline constexpr unsigned BASE64_VARIANT_STANDARD = 1;
inline constexpr unsigned BASE64_VARIANT_STANDARD_NOPAD = 3;
inline constexpr unsigned BASE64_VARIANT_URL = 5;
inline constexpr unsigned BASE64_VARIANT_URL_NOPAD = 7;

// Exits with status 2 ("base64_check_variant: invalid variant") unless the
// variant is 1, 3, 5 or 7.
void base64_check_variant(unsigned variant);

// Encoded length of bin_len bytes plus one for the terminating NUL.
size_t base64_encoded_len(size_t bin_len, unsigned variant);

// Encodes bin into b64 (NUL-terminated, the rest of b64 zero-filled) and
// returns b64. Exits with status 2 when b64_maxlen has no room for the text
// and its NUL, or for an invalid variant.
char *bin2base64(char *b64, size_t b64_maxlen, const unsigned char *bin,
                 size_t bin_len, unsigned variant);

// Unpadded base64url of the given bytes.
std::string base64url(const void *bin, size_t bin_len);

// Unpadded base64url of the bytes of a text.
std::string encode_base64url(std::string_view text);

// True when text is non-empty and only of the base64url alphabet (no '=').
bool is_base64url(std::string_view text);

// Decodes base64 text. Returns 0, or -1 with errno set (ERANGE: output full
// or input ended inside the padding; EINVAL: bad padding, or unread input
// left when b64_end is null). ignore may be null.
int base642bin(unsigned char *bin, size_t bin_maxlen, const char *b64,
               size_t b64_len, const char *ignore, size_t *bin_len,
               const char **b64_end, unsigned variant);

// Lowercase hexadecimal of bin into hex (NUL-terminated); returns hex. Exits
// with status 2 ("bin2hex length wrong") when bin_len >= 2147483647 or hex
// has no room for 2 * bin_len digits and the NUL.
char *bin2hex(char *hex, size_t hex_maxlen, const unsigned char *bin,
              size_t bin_len);

// Decodes hexadecimal text. Returns 0, or -1 with errno set (ERANGE: output
// full; EINVAL: odd digit count, or unread input left when hex_end is null).
int hex2bin(unsigned char *bin, size_t bin_maxlen, const char *hex,
            size_t hex_len, const char *ignore, size_t *bin_len,
            const char **hex_end);

// Character of a 6-bit value in the standard / URL-safe alphabet.
char base64_digit(unsigned x);
char base64url_digit(unsigned x);
