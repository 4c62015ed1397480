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

// The well-formed UTF-8 sequences by their lead byte: the length and the
// range of the second byte, which shuts out overlong forms, surrogates and
// code points above U+10FFFF. Every later byte is one of 80..BF.
struct utf8_lead {
    unsigned char lead_low, lead_high;
    size_t length;
    unsigned char second_low, second_high;
};

constexpr utf8_lead UTF8_LEADS[] = {
    {0xc2, 0xdf, 2, 0x80, 0xbf}, {0xe0, 0xe0, 3, 0xa0, 0xbf}, {0xe1, 0xec, 3, 0x80, 0xbf},
    {0xed, 0xed, 3, 0x80, 0x9f}, {0xee, 0xef, 3, 0x80, 0xbf}, {0xf0, 0xf0, 4, 0x90, 0xbf},
    {0xf1, 0xf3, 4, 0x80, 0xbf}, {0xf4, 0xf4, 4, 0x80, 0x8f},
};

// The length of the well-formed UTF-8 sequence at text[at], a byte of 0x80
// or above; 0 when none starts there.
size_t utf8_sequence_length(std::string_view text, size_t at)
{
    // Past the end of text a byte reads as 0, which continues no sequence.
    auto byte = [&](size_t i) -> unsigned char {
        return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0;
    };
    for (const utf8_lead &form : UTF8_LEADS) {
        if (!is_in(byte(0), form.lead_low, form.lead_high))
            continue;
        if (!is_in(byte(1), form.second_low, form.second_high))
            return 0;
        for (size_t i = 2; i < form.length; i++)
            if (!is_in(byte(i), 0x80, 0xbf))
                return 0;
        return form.length;
    }
    return 0;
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
