/*
 * Checks the base64 and hexadecimal codec with known vectors, round trips and tables of odd input.
 * encode, decode and unhex wrap the raw buffer functions: they size the buffers, plant values that
 * a missing write would leave behind, and return plain results for the tests to compare. Much
 * turns on whether a decoder is asked for its end position: with one, stopping at a foreign
 * character is no failure in itself; without one, unread input is. Wrong variants and short
 * encoder buffers end the process, so those cases are death tests.
 */
#include "support/codec.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// The four variants base64_check_variant accepts: bit 1 is set in each, and bits 2 and 4 take
// every combination.
constexpr unsigned ALL_VARIANTS[] = {
    BASE64_VARIANT_STANDARD, BASE64_VARIANT_STANDARD_NOPAD,
    BASE64_VARIANT_URL, BASE64_VARIANT_URL_NOPAD};

// A character's position is its 6-bit value, so indexing gives the expected digit and find gives
// the expected value.
const std::string STANDARD_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const std::string URL_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// True for variants 1 and 5, false for 3 and 7.
bool padded(unsigned variant)
{
    return (variant & 2) == 0;
}

bool urlsafe(unsigned variant)
{
    return (variant & 4) != 0;
}

// Turns a padded expectation into the unpadded one, so that one table serves both: "Zg==" becomes
// "Zg".
std::string strip_padding(std::string s)
{
    while (!s.empty() && s.back() == '=')
        s.pop_back();
    return s;
}

// Goes by the length of the view, so a NUL inside it is kept, and converts each char to its
// unsigned byte.
std::vector<unsigned char> bytes(std::string_view s)
{
    return {s.begin(), s.end()};
}

// Encodes with a buffer of exactly base64_encoded_len bytes, as the callers do.
std::string encode(const std::vector<unsigned char> &bin, unsigned variant)
{
    // The 'x' fill gives the NUL check below its meaning: the last byte is '\0' only if bin2base64
    // wrote it. A length even one too small would end the process there.
    std::vector<char> buf(base64_encoded_len(bin.size(), variant), 'x');
    char *r = bin2base64(buf.data(), buf.size(), bin.data(), bin.size(), variant);
    EXPECT_EQ(r, buf.data());
    EXPECT_EQ(buf.back(), '\0');
    // Stops at the first NUL, so one written too early shortens the text and fails the caller's
    // comparison.
    return std::string(buf.data());
}

// What one decoder call gave back, for base64 and hex alike; bin is cut to the length the decoder
// reported.
struct Decoded {
    int ret;
    int err;
    std::vector<unsigned char> bin;
    size_t end; // stop position, or SIZE_MAX when no b64_end was asked for
};

Decoded decode(std::string_view b64, unsigned variant, const char *ignore = nullptr,
               bool want_end = false, size_t maxlen = 64)
{
    std::vector<unsigned char> bin(maxlen);
    // A length no test expects: a decoder path that forgot to set bin_len would yield 12345 bytes
    // and fail the comparison.
    size_t bin_len = 12345;
    const char *end = nullptr;
    // Success does not reset errno, so a stale value could otherwise pass for one set by this
    // call.
    errno = 0;
    int ret = base642bin(bin.data(), maxlen, b64.data(), b64.size(), ignore, &bin_len,
                         want_end ? &end : nullptr, variant);
    // Saved before the vector work below, which may change errno.
    int err = errno;
    bin.resize(bin_len);
    return {ret, err, bin, want_end ? static_cast<size_t>(end - b64.data()) : SIZE_MAX};
}

// The hex2bin twin of decode, with the same preset length, cleared errno and SIZE_MAX convention.
Decoded unhex(std::string_view hex, const char *ignore = nullptr, bool want_end = false,
              size_t maxlen = 64)
{
    std::vector<unsigned char> bin(maxlen);
    size_t bin_len = 12345;
    const char *end = nullptr;
    errno = 0;
    int ret = hex2bin(bin.data(), maxlen, hex.data(), hex.size(), ignore, &bin_len,
                      want_end ? &end : nullptr);
    int err = errno;
    bin.resize(bin_len);
    return {ret, err, bin, want_end ? static_cast<size_t>(end - hex.data()) : SIZE_MAX};
}

// RFC 4648 section 10, padded standard alphabet.
const std::pair<const char *, const char *> RFC4648_VECTORS[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

// No vector produces the values 62 or 63, so both alphabets must give the same text and only the
// padding differs.
TEST(Base64, Rfc4648VectorsInEveryVariant)
{
    for (unsigned variant : ALL_VARIANTS) {
        for (auto [plain, padded_text] : RFC4648_VECTORS) {
            SCOPED_TRACE(std::string("variant ") + std::to_string(variant) + " input \"" +
                         plain + "\"");
            std::string expected = padded(variant) ? padded_text : strip_padding(padded_text);
            EXPECT_EQ(encode(bytes(plain), variant), expected);

            // No end position is asked for, so ret is 0 only if the decoder consumed the whole
            // text, pads included.
            Decoded d = decode(expected, variant);
            EXPECT_EQ(d.ret, 0);
            EXPECT_EQ(d.bin, bytes(plain));
        }
    }
}

TEST(Base64, AlphabetsDifferOnlyInValues62And63)
{
    // 0xfb 0xff splits into the values 62, 63 and 60.
    const std::vector<unsigned char> bin = {0xfb, 0xff};
    EXPECT_EQ(encode(bin, BASE64_VARIANT_STANDARD), "+/8=");
    EXPECT_EQ(encode(bin, BASE64_VARIANT_STANDARD_NOPAD), "+/8");
    EXPECT_EQ(encode(bin, BASE64_VARIANT_URL), "-_8=");
    EXPECT_EQ(encode(bin, BASE64_VARIANT_URL_NOPAD), "-_8");
    EXPECT_EQ(base64url(bin.data(), bin.size()), "-_8");

    // Covers all 64 values, and with them both sides of each range edge in digit_of: 25/26, 51/52
    // and 61/62.
    for (unsigned x = 0; x < 64; x++) {
        EXPECT_EQ(base64_digit(x), STANDARD_ALPHABET[x]) << x;
        EXPECT_EQ(base64url_digit(x), URL_ALPHABET[x]) << x;
    }
}

TEST(Base64, VariantsNeverProduceForeignCharacters)
{
    std::vector<unsigned char> bin;
    // 7 is odd, so each run of 256 steps gives every byte value once, and i / 256 shifts each run
    // by one. The 769 bytes leave one over after the groups of three, so the padded variants also
    // emit "==".
    for (int i = 0; i < 3 * 256 + 1; i++)
        bin.push_back(static_cast<unsigned char>(i * 7 + i / 256));
    for (unsigned variant : ALL_VARIANTS) {
        SCOPED_TRACE(variant);
        std::string text = encode(bin, variant);
        const std::string &alphabet = urlsafe(variant) ? URL_ALPHABET : STANDARD_ALPHABET;
        std::string allowed = alphabet + (padded(variant) ? "=" : "");
        EXPECT_EQ(text.find_first_not_of(allowed), std::string::npos) << text;
        // The room is passed explicitly because the default of 64 bytes would stop the decoder
        // with ERANGE.
        EXPECT_EQ(decode(text, variant, nullptr, false, bin.size()).bin, bin);
    }
}

TEST(Base64, DecoderAcceptsExactlyTheVariantsAlphabet)
{
    // Each byte leads a group of four; a valid one sets the top 6 bits of
    // the first decoded byte, anything else stops the decoder on it.
    for (unsigned variant : ALL_VARIANTS) {
        const std::string &alphabet = urlsafe(variant) ? URL_ALPHABET : STANDARD_ALPHABET;
        for (int c = 0; c < 256; c++) {
            SCOPED_TRACE("variant " + std::to_string(variant) + " byte " + std::to_string(c));
            // Not NUL-terminated, so the view below needs its explicit length, which also lets
            // byte 0 through as data.
            const char text[4] = {static_cast<char>(c), 'A', 'A', 'A'};
            Decoded d = decode(std::string_view(text, 4), variant, nullptr, true);
            size_t value = c == 0 ? std::string::npos : alphabet.find(static_cast<char>(c));
            // Holds for foreign bytes too: the end position is asked for, and with no bits held no
            // padding is due.
            EXPECT_EQ(d.ret, 0);
            if (value == std::string::npos) {
                EXPECT_EQ(d.end, 0u);
                EXPECT_TRUE(d.bin.empty());
            } else {
                EXPECT_EQ(d.end, 4u);
                ASSERT_EQ(d.bin.size(), 3u);
                // 'B', for example, has the value 1: followed by 'A' (0) it gives the byte 0x04,
                // and 0x04 >> 2 is 1.
                EXPECT_EQ(d.bin[0] >> 2, static_cast<int>(value));
            }
        }
    }
}

TEST(Base64, EncodedLength)
{
    struct Case {
        size_t n;
        size_t padded, unpadded; // with the NUL
    };
    // Four bytes, for example, are one full group (4 characters) and one byte over: 4 more
    // characters when padded, 2 when not. With the NUL that makes 9 and 7.
    const Case cases[] = {
        {0, 1, 1}, {1, 5, 3}, {2, 5, 4}, {3, 5, 5}, {4, 9, 7}, {5, 9, 8}, {6, 9, 9}, {7, 13, 11},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(base64_encoded_len(c.n, BASE64_VARIANT_STANDARD), c.padded);
        EXPECT_EQ(base64_encoded_len(c.n, BASE64_VARIANT_URL), c.padded);
        EXPECT_EQ(base64_encoded_len(c.n, BASE64_VARIANT_STANDARD_NOPAD), c.unpadded);
        EXPECT_EQ(base64_encoded_len(c.n, BASE64_VARIANT_URL_NOPAD), c.unpadded);
        // Ties the computed length to the text really written; the + 1 is for the NUL, which the
        // string's size leaves out.
        std::vector<unsigned char> bin(c.n, 0xa5);
        EXPECT_EQ(encode(bin, BASE64_VARIANT_URL).size() + 1, c.padded);
        EXPECT_EQ(encode(bin, BASE64_VARIANT_URL_NOPAD).size() + 1, c.unpadded);
    }
}

TEST(Base64, OutputBufferRoomAndZeroFill)
{
    const unsigned char bin[] = {'f', 'o'};
    // Exactly the text and its NUL fits.
    char exact[5];
    EXPECT_STREQ(bin2base64(exact, sizeof exact, bin, 2, BASE64_VARIANT_STANDARD), "Zm8=");

    // Every byte after the NUL is cleared.
    char roomy[12];
    std::memset(roomy, 'x', sizeof roomy);
    bin2base64(roomy, sizeof roomy, bin, 2, BASE64_VARIANT_URL_NOPAD);
    // The string takes the whole buffer, not just the text: 3 characters and 9 zero bytes make 12.
    EXPECT_EQ(std::string(roomy, sizeof roomy), std::string("Zm8") + std::string(9, '\0'));

    // With a length of 0 the input pointer is never read, so null will do; the one byte of room
    // goes to the NUL.
    char empty[1] = {'x'};
    EXPECT_STREQ(bin2base64(empty, 1, nullptr, 0, BASE64_VARIANT_STANDARD), "");
}

TEST(Base64, ConvenienceEncoders)
{
    EXPECT_EQ(encode_base64url(""), "");
    EXPECT_EQ(encode_base64url("foobar"), "Zm9vYmFy");
    EXPECT_EQ(encode_base64url("fooba"), "Zm9vYmE");
    // The 24 bits split into 62, 63, 62, 63, so both special characters appear twice.
    EXPECT_EQ(encode_base64url(std::string_view("\xfb\xff\xbf", 3)), "-_-_");
    // Zero bytes are data and must not shorten the text: 32 bits need six characters, the last
    // holding 2 bits.
    const unsigned char zeros[4] = {};
    EXPECT_EQ(base64url(zeros, 4), "AAAAAA");
}

using Base64DeathTest = testing::Test;

TEST(Base64, Base64urlTextTest)
{
    EXPECT_TRUE(is_base64url("AZaz09-_"));
    for (const char *text : {"", "a=", "a+b", "a/b", "a b", "a.b", "\xc3\xa9"})
        EXPECT_FALSE(is_base64url(text)) << text;
    // The explicit length carries the NUL into the view; a plain literal would end at "ab", which
    // is valid.
    EXPECT_FALSE(is_base64url(std::string_view("ab\0c", 4)));
}

// EXPECT_EXIT runs its statement in a child process, so the test carries on after errx. The even
// values and 8 lack bit 1; 9 has it but also carries the undefined bit 8.
TEST(Base64DeathTest, InvalidVariantsEndTheProcess)
{
    for (unsigned variant : {0u, 2u, 4u, 6u, 8u, 9u}) {
        SCOPED_TRACE(variant);
        // Neither buffer needs contents, since each function checks the variant before touching
        // them.
        char buf[16];
        unsigned char bin[16];
        EXPECT_EXIT(base64_encoded_len(1, variant), testing::ExitedWithCode(2),
                    "base64_check_variant: invalid variant\n");
        EXPECT_EXIT(bin2base64(buf, sizeof buf, bin, 1, variant), testing::ExitedWithCode(2),
                    "base64_check_variant: invalid variant\n");
        EXPECT_EXIT(base642bin(bin, sizeof bin, "Zg", 2, nullptr, nullptr, nullptr, variant),
                    testing::ExitedWithCode(2), "base64_check_variant: invalid variant\n");
    }
}

TEST(Base64DeathTest, BufferWithoutRoomForTheNulEndsTheProcess)
{
    const unsigned char bin[] = {'f', 'o', 'o', 'b'};
    char buf[16];
    // Encoded lengths without the NUL: 8 padded, 6 unpadded.
    EXPECT_EXIT(bin2base64(buf, 8, bin, 4, BASE64_VARIANT_STANDARD), testing::ExitedWithCode(2),
                ": bin2base64: maxlen < len\n");
    EXPECT_EXIT(bin2base64(buf, 6, bin, 4, BASE64_VARIANT_URL_NOPAD), testing::ExitedWithCode(2),
                ": bin2base64: maxlen < len\n");
    // Even an empty text needs one byte, for its NUL.
    EXPECT_EXIT(bin2base64(buf, 0, bin, 0, BASE64_VARIANT_URL_NOPAD), testing::ExitedWithCode(2),
                ": bin2base64: maxlen < len\n");
}

TEST(Base64Decode, EdgeCases)
{
    struct Case {
        const char *name;
        std::string_view text;
        unsigned variant;
        const char *ignore;
        bool want_end;
        size_t maxlen;
        int ret, err; // err checked only when ret is -1 and err is not 0
        std::string bin;
        size_t end;
    };
    constexpr unsigned S = BASE64_VARIANT_STANDARD, SN = BASE64_VARIANT_STANDARD_NOPAD,
                       U = BASE64_VARIANT_URL, UN = BASE64_VARIANT_URL_NOPAD;
    constexpr size_t NOEND = SIZE_MAX;
    // How some results arise: "Zh" is 25 and 33, which gives 'f' with the bits 0001 left over, and
    // leftover bits must be zero. "Zm9v" with room for 2 bytes fails on its fourth character, so
    // the end stays at 3 and errno is ERANGE; with no end asked for, the later check for unread
    // input replaces that with EINVAL. A foreign first character decodes to nothing, yet returns 0
    // when the end is asked for.
    const Case cases[] = {
        {"one character leaves 6 bits", "Z", UN, nullptr, false, 64, -1, 0, "", NOEND},
        {"two characters, low bits clear", "Zg", UN, nullptr, false, 64, 0, 0, "f", NOEND},
        {"two characters, low bits set", "Zh", UN, nullptr, false, 64, -1, 0, "", NOEND},
        {"three characters, low bits set", "Zm9", SN, nullptr, false, 64, -1, 0, "", NOEND},
        {"padded variant without pads", "Zg", S, nullptr, false, 64, -1, ERANGE, "", NOEND},
        {"input ends inside the pads", "Zg=", U, nullptr, false, 64, -1, ERANGE, "", NOEND},
        {"wrong character among pads", "Zg=x", S, nullptr, true, 64, -1, EINVAL, "", 3},
        {"pads with ignored blanks", "Zg= =\n", S, " \n", false, 64, 0, 0, "f", NOEND},
        {"ignored characters anywhere", " Zm\n9v\t", SN, " \t\n", false, 64, 0, 0, "foo", NOEND},
        {"pads in a variant without them, end asked", "Zg==", SN, nullptr, true, 64, 0, 0, "f",
         2},
        // Unread input without an end position fails, but keeps the length.
        {"pads in a variant without them", "Zg==", UN, nullptr, false, 64, -1, EINVAL, "f",
         NOEND},
        {"URL characters in the standard alphabet", "-_8=", S, nullptr, true, 64, 0, 0, "", 0},
        {"standard characters in the URL alphabet", "+/8", UN, nullptr, true, 64, 0, 0, "", 0},
        {"URL alphabet", "-_8=", U, nullptr, false, 64, 0, 0, "\xfb\xff", NOEND},
        {"output full, end asked", "Zm9v", UN, nullptr, true, 2, -1, ERANGE, "", 3},
        {"output full, no end asked", "Zm9v", UN, nullptr, false, 2, -1, EINVAL, "", NOEND},
        {"output exactly full", "Zm9v", UN, nullptr, false, 3, 0, 0, "foo", NOEND},
        {"stops at a foreign character", "Zm9v!Zm9v", SN, nullptr, true, 64, 0, 0, "foo", 4},
        {"empty input", "", S, nullptr, false, 0, 0, 0, "", NOEND},
        {"only ignored characters", "  ", S, " ", false, 64, 0, 0, "", NOEND},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Decoded d = decode(c.text, c.variant, c.ignore, c.want_end, c.maxlen);
        EXPECT_EQ(d.ret, c.ret);
        if (c.ret == -1 && c.err != 0) {
            EXPECT_EQ(d.err, c.err);
        }
        // d.bin has the length the decoder reported, so this checks bin_len as well as the bytes.
        EXPECT_EQ(std::string(d.bin.begin(), d.bin.end()), c.bin);
        EXPECT_EQ(d.end, c.end);
    }
}

// With both pointers null, 0 is still a full check: it means all four characters were consumed.
TEST(Base64Decode, OutputPointersAreOptional)
{
    unsigned char bin[4];
    EXPECT_EQ(base642bin(bin, sizeof bin, "Zm9v", 4, nullptr, nullptr, nullptr,
                         BASE64_VARIANT_STANDARD),
              0);
    EXPECT_EQ(std::string(bin, bin + 3), "foo");
}

// Each half is checked against printf's own hexadecimal. In bin2hex, 10 becomes 87 + 10 = 97, 'a',
// while 1 becomes 87 + 1 - 39 = 49, '1'.
TEST(Hex, EncodesLowercaseHighHalfFirst)
{
    std::vector<unsigned char> all(256);
    std::string expected;
    for (int i = 0; i < 256; i++) {
        all[i] = static_cast<unsigned char>(i);
        char two[3];
        std::snprintf(two, sizeof two, "%02x", i);
        expected += two;
    }
    // 513 bytes, the smallest size bin2hex accepts for 256 bytes, as it demands more than 2 *
    // bin_len.
    std::vector<char> buf(2 * all.size() + 1);
    EXPECT_EQ(bin2hex(buf.data(), buf.size(), all.data(), all.size()), buf.data());
    EXPECT_EQ(std::string(buf.data()), expected);

    Decoded d = unhex(expected, nullptr, false, 256);
    EXPECT_EQ(d.ret, 0);
    EXPECT_EQ(d.bin, all);
}

// Unlike bin2base64, bin2hex writes nothing after its NUL, so the last three 'x' must survive.
TEST(Hex, BufferBeyondTheNulIsLeftAlone)
{
    const unsigned char bin[] = {0xab, 0x01};
    char buf[8];
    std::memset(buf, 'x', sizeof buf);
    bin2hex(buf, 5, bin, 2);
    // The length of 8 keeps the comparison going past the NUL inside the literal.
    EXPECT_EQ(std::string(buf, sizeof buf), std::string("ab01\0xxx", 8));
    char empty[1] = {'x'};
    EXPECT_STREQ(bin2hex(empty, 1, nullptr, 0), "");
}

using HexDeathTest = testing::Test;

// Three bytes need 6 digits and a NUL, so room for 6 is one short. The last call claims SIZE_MAX
// room, which leaves the limit on bin_len as the only reason to exit.
TEST(HexDeathTest, WrongLengthsEndTheProcess)
{
    const unsigned char bin[] = {1, 2, 3};
    char buf[8];
    EXPECT_EXIT(bin2hex(buf, 6, bin, 3), testing::ExitedWithCode(2), ": bin2hex length wrong\n");
    EXPECT_EXIT(bin2hex(buf, 0, bin, 0), testing::ExitedWithCode(2), ": bin2hex length wrong\n");
    // Checked before anything is touched, so the pointers are never used.
    EXPECT_EXIT(bin2hex(nullptr, SIZE_MAX, nullptr, 2147483647), testing::ExitedWithCode(2),
                ": bin2hex length wrong\n");
}

TEST(Hex, DecoderEdgeCases)
{
    struct Case {
        const char *name;
        std::string_view text;
        const char *ignore;
        bool want_end;
        size_t maxlen;
        int ret, err;
        std::string bin;
        size_t end;
    };
    constexpr size_t NOEND = SIZE_MAX;
    using namespace std::string_view_literals;
    // A digit still waiting for its partner is given back: "abc" stops at 2, on the 'c', and the
    // whole output counts as empty. Ignored characters may stand only between pairs, so "0:a1"
    // stops at 0. Unread input is checked after the output length is settled, which is why "0a:1b"
    // with no end asked for fails but keeps its first byte. The NUL row is split in two because
    // "\002" would be read as one octal escape, and its sv suffix keeps the NUL in the view.
    const Case cases[] = {
        {"odd digit count", "abc", nullptr, true, 64, -1, EINVAL, "", 2},
        {"odd digit count, no end", "abc", nullptr, false, 64, -1, EINVAL, "", NOEND},
        {"separators skipped", "0a:1b", ":", false, 64, 0, 0, "\x0a\x1b", NOEND},
        {"separator after a held digit", "0:a1", ":", true, 64, -1, EINVAL, "", 0},
        {"separator not in the set", "0a:1b", nullptr, true, 64, 0, 0, "\x0a", 2},
        {"separator not in the set, no end", "0a:1b", nullptr, false, 64, -1, EINVAL, "\x0a",
         NOEND},
        {"either letter case", "ABcdEf09", nullptr, false, 64, 0, 0, "\xab\xcd\xef\x09", NOEND},
        {"output full, end asked", "010203", nullptr, true, 2, -1, ERANGE, "", 4},
        {"output full, no end", "010203", nullptr, false, 2, -1, EINVAL, "", NOEND},
        {"output exactly full", "0102", nullptr, false, 2, 0, 0, "\x01\x02", NOEND},
        {"letters past f", "0g", nullptr, true, 64, -1, EINVAL, "", 0},
        {"a NUL belongs to every set", "01\0"
                                       "02"sv,
         ":", false, 64, 0, 0, "\x01\x02", NOEND},
        {"empty input", "", nullptr, false, 0, 0, 0, "", NOEND},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Decoded d = unhex(c.text, c.ignore, c.want_end, c.maxlen);
        EXPECT_EQ(d.ret, c.ret);
        // Every failing row names the errno it expects; after success errno is not compared.
        if (c.ret == -1) {
            EXPECT_EQ(d.err, c.err);
        }
        EXPECT_EQ(std::string(d.bin.begin(), d.bin.end()), c.bin);
        EXPECT_EQ(d.end, c.end);
    }
}

// The leading '0' is a held high half, so the byte under test must complete the pair or make the
// decoder step back to position 0.
TEST(Hex, DecoderAcceptsExactlyHexDigits)
{
    for (int c = 0; c < 256; c++) {
        SCOPED_TRACE(c);
        const char text[2] = {'0', static_cast<char>(c)};
        Decoded d = unhex(std::string_view(text, 2), nullptr, true);
        // strchr also finds the terminating NUL, so c == 0 has to be ruled out separately.
        bool digit = std::strchr("0123456789abcdefABCDEF", c) != nullptr && c != 0;
        if (digit) {
            EXPECT_EQ(d.ret, 0);
            ASSERT_EQ(d.bin.size(), 1u);
            // The high half is 0, so the byte equals the second digit alone: "0b" gives 11.
            EXPECT_EQ(d.bin[0], std::stoi(std::string(1, static_cast<char>(c)), nullptr, 16));
        } else {
            EXPECT_EQ(d.ret, -1);
            EXPECT_EQ(d.err, EINVAL);
            EXPECT_EQ(d.end, 0u);
        }
    }
}

} // namespace
