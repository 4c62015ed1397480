/*
 * Checks the escaping of control bytes and ill-formed UTF-8, first on tables of chosen inputs and
 * then by sweeping through byte values, byte pairs and code points. Each table row holds an input
 * beside its exact output, with a label that a failed check prints. The sweeps compute what they
 * expect with two local helpers, one that writes a byte as \xHH and one that encodes a code point,
 * so they do not lean on the code under test.
 */
#include "support/printable.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "fixtures/messages.h"

namespace {

// Two expectations for one input, because the two functions part ways at line ends: "\r\n" becomes
// "\\x0d\\x0a" in one_line but "\n" in lines.
struct printable_case {
    const char *what;
    std::string text;
    std::string one_line; // printable
    std::string lines;    // printable_lines
};

TEST(printable, control_bytes_are_escaped_and_nothing_else_changes)
{
    // The row with a NUL passes its length, 8, since a string built from the bare literal would
    // end at the NUL. Its literal is split after \x7f because the d that follows would otherwise
    // be read as another hex digit.
    const printable_case cases[] = {
        {"plain text", "https://ca.example/acme/order/1", "https://ca.example/acme/order/1",
         "https://ca.example/acme/order/1"},
        {"empty", "", "", ""},
        {"a terminal title and a clear screen", "a\x1b]0;TITLE\x07\x1b[2Jb",
         "a\\x1b]0;TITLE\\x07\\x1b[2Jb", "a\\x1b]0;TITLE\\x07\\x1b[2Jb"},
        {"line ends", "one\r\ntwo\nthree", "one\\x0d\\x0atwo\\x0athree", "one\ntwo\nthree"},
        {"a carriage return alone", "over\rwrite", "over\\x0dwrite", "over\\x0dwrite"},
        {"a trailing carriage return", "end\r", "end\\x0d", "end\\x0d"},
        {"NUL, tab, DEL and the last control byte", std::string("a\0b\tc\x7f" "d\x1f", 8),
         "a\\x00b\\x09c\\x7fd\\x1f", "a\\x00b\\x09c\\x7fd\\x1f"},
        {"backslashes stay", "C:\\x1b", "C:\\x1b", "C:\\x1b"},
    };
    for (const printable_case &c : cases) {
        EXPECT_EQ(printable(c.text), c.one_line) << c.what;
        EXPECT_EQ(printable_lines(c.text), c.lines) << c.what;
    }
}

// One expectation is enough here as long as no row holds a line end, the one thing the two
// functions treat differently.
struct utf8_case {
    const char *what;
    std::string text;
    std::string shown; // by printable and printable_lines alike
};

// Every byte of a C1 control or outside well-formed UTF-8 is written as
// \xHH on its own, and decoding goes on at the next byte; other UTF-8 stays.
TEST(printable, c1_controls_and_ill_formed_utf8_are_escaped)
{
    // In the row "\xe2\xe2\x82\xac" the first E2 needs a second byte in 80..BF but finds E2, so it
    // alone is escaped; decoding resumes one byte on and finds E2 82 AC whole. Skipping more than
    // one byte after a failure would lose that sequence, or let a C1 control through in the rows
    // that hide one.
    const utf8_case cases[] = {
        {"the first and the last C1 control", "a\xc2\x80" "b\xc2\x9f", "a\\xc2\\x80b\\xc2\\x9f"},
        {"CSI as UTF-8 and as a lone byte", "\xc2\x9b" "31m\x9b" "2J", "\\xc2\\x9b31m\\x9b2J"},
        {"a sequence cut off at the end", "x\xe2\x82", "x\\xe2\\x82"},
        {"sequences cut off by ASCII", "\xe2\x82" "a\xf0\x9f\x98" "b\xc3",
         "\\xe2\\x82a\\xf0\\x9f\\x98b\\xc3"},
        {"a lead byte before a whole sequence", "\xe2\xe2\x82\xac", "\\xe2\xe2\x82\xac"},
        // A lead byte in place of the third or fourth byte ends the sequence
        // there, so the C1 control it starts is still seen as one.
        {"a C1 control in place of a 3-byte sequence's third byte", "\xe2\x82\xc2\x9b" "2J",
         "\\xe2\\x82\\xc2\\x9b2J"},
        {"a C1 control in place of a 4-byte sequence's third byte", "\xf0\x9f\xc2\x9b" "2J",
         "\\xf0\\x9f\\xc2\\x9b2J"},
        {"a C1 control in place of a 4-byte sequence's fourth byte",
         "\xf0\x9f\x98\xc2\x9b" "2J",
         "\\xf0\\x9f\\x98\\xc2\\x9b2J"},
        {"a whole sequence in place of the last byte",
         "\xe2\x82\xe2\x82\xac \xf4\x8f\xbf\xe2\x82\xac",
         "\\xe2\\x82\xe2\x82\xac \\xf4\\x8f\\xbf\xe2\x82\xac"},
        {"bytes above BF in the third and fourth place", "\xe2\x82\xc0\xf0\x9f\x98\xff",
         "\\xe2\\x82\\xc0\\xf0\\x9f\\x98\\xff"},
        {"lone continuation bytes", "\x80\xbf\xa9", "\\x80\\xbf\\xa9"},
        {"overlong forms of '/' and of the last code points below each length",
         "\xc0\xaf\xc1\xbf\xe0\x80\xaf\xe0\x9f\xbf\xf0\x80\x80\xaf\xf0\x8f\xbf\xbf",
         "\\xc0\\xaf\\xc1\\xbf\\xe0\\x80\\xaf\\xe0\\x9f\\xbf"
         "\\xf0\\x80\\x80\\xaf\\xf0\\x8f\\xbf\\xbf"},
        {"the first and the last surrogate", "\xed\xa0\x80\xed\xbf\xbf",
         "\\xed\\xa0\\x80\\xed\\xbf\\xbf"},
        {"above U+10FFFF", "\xf4\x90\x80\x80\xf5\x80\x80\x80\xff",
         "\\xf4\\x90\\x80\\x80\\xf5\\x80\\x80\\x80\\xff"},
        {"well-formed text with continuation bytes in 80..9F",
         "\xe2\x82\xac 5, \xc4\x80, \xed\x9f\xbf, \xf0\x9f\x98\x80",
         "\xe2\x82\xac 5, \xc4\x80, \xed\x9f\xbf, \xf0\x9f\x98\x80"},
        {"2-, 3- and 4-byte text at the edges of the ranges",
         "caf\xc3\xa9 \xc2\xa0\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf",
         "caf\xc3\xa9 \xc2\xa0\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
    };
    for (const utf8_case &c : cases) {
        EXPECT_EQ(printable(c.text), c.shown) << c.what;
        EXPECT_EQ(printable_lines(c.text), c.shown) << c.what;
    }

    // These rows do hold line ends, so they need both expectations. In the first, 0D stands where
    // the third byte of E2 82 should be: both bytes are escaped singly, and the "\r\n" is still
    // seen as a line end.
    const printable_case line_cases[] = {
        {"a sequence cut off by a line end", "\xe2\x82\r\n\xe2\x82\xac",
         "\\xe2\\x82\\x0d\\x0a\xe2\x82\xac", "\\xe2\\x82\n\xe2\x82\xac"},
        {"NEL, a C1 control, is no line end", "one\xc2\x85two\r\n",
         "one\\xc2\\x85two\\x0d\\x0a", "one\\xc2\\x85two\n"},
    };
    for (const printable_case &c : line_cases) {
        EXPECT_EQ(printable(c.text), c.one_line) << c.what;
        EXPECT_EQ(printable_lines(c.text), c.lines) << c.what;
    }
}

// The high four bits pick the first digit and the low four the second, so 0x9b gives "\\x9b". The
// parameter is unsigned because a negative char would make a negative index.
std::string escaped(unsigned char c)
{
    static constexpr char HEX[] = "0123456789abcdef";
    return std::string("\\x") + HEX[c >> 4] + HEX[c & 0xf];
}

TEST(printable, no_control_byte_of_any_value_is_left)
{
    // In ascending order no lead byte is followed by a continuation byte (C2 is followed by C3),
    // so every byte from 0x80 up is ill-formed here. 0D is followed by 0E, so it is no part of a
    // line end either.
    std::string all;
    for (int c = 0; c < 256; c++)
        all += static_cast<char>(c);
    EXPECT_EQ(control_bytes(printable(all), true), "");
    EXPECT_EQ(control_bytes(printable_lines(all)), "");
    EXPECT_TRUE(has_control(all));
    EXPECT_FALSE(has_control(printable(all)));
    EXPECT_FALSE(has_control("https://ca.example/acme/caf\xc3\xa9"));
    // C1 controls and ill-formed bytes are not what has_control looks for.
    EXPECT_FALSE(has_control("https://ca.example/\xc2\x9b\x9b\xff"));

    // No byte of 0x80 and above is well-formed UTF-8 on its own.
    for (int c = 0x80; c < 256; c++) {
        // The constructor with a count makes a string of one byte, even though it has no
        // terminator of its own.
        const std::string byte(1, static_cast<char>(c));
        EXPECT_EQ(printable(byte), escaped(static_cast<unsigned char>(c))) << c;
        EXPECT_EQ(printable_lines(byte), escaped(static_cast<unsigned char>(c))) << c;
    }
    // Nor does any pair of bytes leave a control byte behind.
    for (int first = 0; first < 256; first++) {
        for (int second = 0; second < 256; second++) {
            // Pairs reach what single bytes cannot, such as C2 9B, a well-formed sequence that is
            // still a control. ASSERT ends the test at the first bad pair instead of reporting up
            // to 65536 of them.
            const std::string pair = {static_cast<char>(first), static_cast<char>(second)};
            ASSERT_EQ(control_bytes(printable(pair), true), "") << first << " " << second;
        }
    }
}

// Encodes by size: the lead byte takes the top bits and each later byte six more. U+20AC gives E2
// (0x20ac >> 12 is 2), 82 (the middle six bits are 2) and AC (the low six are 0x2c). Surrogates
// and values above 0x10ffff are not turned away, so callers must keep them out.
std::string utf8(uint32_t code_point)
{
    // The cast is needed because a braced list of char does not accept a uint32_t that would be
    // narrowed.
    auto byte = [](uint32_t bits) { return static_cast<char>(bits); };
    if (code_point < 0x80)
        return std::string(1, byte(code_point));
    if (code_point < 0x800)
        return {byte(0xc0 | code_point >> 6), byte(0x80 | (code_point & 0x3f))};
    if (code_point < 0x10000)
        return {byte(0xe0 | code_point >> 12), byte(0x80 | (code_point >> 6 & 0x3f)),
                byte(0x80 | (code_point & 0x3f))};
    return {byte(0xf0 | code_point >> 18), byte(0x80 | (code_point >> 12 & 0x3f)),
            byte(0x80 | (code_point >> 6 & 0x3f)), byte(0x80 | (code_point & 0x3f))};
}

// Every code point but a control or a surrogate stays as it is; each C1
// control is written byte by byte.
TEST(printable, every_code_point_but_a_control_stays)
{
    for (uint32_t code_point = 0x20; code_point <= 0x10ffff; code_point++) {
        // Both jumps land on the first code point to be tested after the gap, and the body runs
        // for it at once: 0x7f to 0xa0 passes over DEL and the C1 controls, 0xd800 to 0xe000 over
        // the surrogates.
        if (code_point == 0x7f)
            code_point = 0xa0;
        if (code_point == 0xd800)
            code_point = 0xe000;
        const std::string text = utf8(code_point);
        ASSERT_EQ(printable(text), text) << std::hex << code_point;
    }
    // The C1 range left out above: U+0085 is encoded as C2 85 and must come out as "\\xc2\\x85",
    // with both bytes escaped rather than the second alone.
    for (uint32_t code_point = 0x80; code_point <= 0x9f; code_point++) {
        const std::string text = utf8(code_point);
        EXPECT_EQ(printable(text), escaped(static_cast<unsigned char>(text[0])) +
                                       escaped(static_cast<unsigned char>(text[1])))
            << std::hex << code_point;
    }
}

} // namespace
