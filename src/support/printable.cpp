#include "support/printable.h"

namespace {

bool is_control(unsigned char c)
{
    return c < 0x20 || c == 0x7f;
}

void append_escaped(std::string &out, unsigned char c)
{
    static constexpr char HEX[] = "0123456789abcdef";
    out += "\\x";
    out += HEX[c >> 4];
    out += HEX[c & 0xf];
}

bool is_in(unsigned char c, unsigned char low, unsigned char high)
{
    return c >= low && c <= high;
}

// The length of the well-formed UTF-8 sequence at text[at], a byte of 0x80
// or above; 0 when none starts there. The ranges of the
// second byte shut out overlong forms, surrogates and code points above
// U+10FFFF.
size_t utf8_sequence_length(std::string_view text, size_t at)
{
    // Past the end of text a byte reads as 0, which continues no sequence.
    auto byte = [&](size_t i) -> unsigned char {
        return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0;
    };
    const unsigned char lead = byte(0);
    size_t length = 0;
    unsigned char second_low = 0x80, second_high = 0xbf;
    if (is_in(lead, 0xc2, 0xdf)) {
        length = 2;
    } else if (is_in(lead, 0xe0, 0xef)) {
        length = 3;
        if (lead == 0xe0)
            second_low = 0xa0;
        else if (lead == 0xed)
            second_high = 0x9f;
    } else if (is_in(lead, 0xf0, 0xf4)) {
        length = 4;
        if (lead == 0xf0)
            second_low = 0x90;
        else if (lead == 0xf4)
            second_high = 0x8f;
    } else {
        return 0;
    }
    if (!is_in(byte(1), second_low, second_high))
        return 0;
    for (size_t i = 2; i < length; i++)
        if (!is_in(byte(i), 0x80, 0xbf))
            return 0;
    return length;
}

bool is_c1_control(std::string_view sequence)
{
    return sequence.size() == 2 && static_cast<unsigned char>(sequence[0]) == 0xc2 &&
           static_cast<unsigned char>(sequence[1]) <= 0x9f;
}

// Appends what starts at text[at], a byte of 0x80 or above: one sequence,
// or one ill-formed byte. Returns the number of bytes taken.
size_t append_non_ascii(std::string &out, std::string_view text, size_t at)
{
    size_t length = utf8_sequence_length(text, at);
    if (length == 0) {
        append_escaped(out, static_cast<unsigned char>(text[at]));
        return 1;
    }
    std::string_view sequence = text.substr(at, length);
    if (is_c1_control(sequence)) {
        for (unsigned char c : sequence)
            append_escaped(out, c);
    } else {
        out += sequence;
    }
    return length;
}

std::string escape_controls(std::string_view text, bool keep_line_ends)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            i += append_non_ascii(out, text, i);
            continue;
        }
        i++;
        if (keep_line_ends && c == '\r' && i < text.size() && text[i] == '\n')
            continue;
        if (keep_line_ends && c == '\n')
            out += '\n';
        else if (is_control(c))
            append_escaped(out, c);
        else
            out += static_cast<char>(c);
    }
    return out;
}

} // namespace

bool has_control(std::string_view text)
{
    for (unsigned char c : text)
        if (is_control(c))
            return true;
    return false;
}

std::string printable(std::string_view text)
{
    return escape_controls(text, false);
}

std::string printable_lines(std::string_view text)
{
    return escape_controls(text, true);
}
