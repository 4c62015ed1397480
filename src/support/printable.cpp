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

std::string escape_controls(std::string_view text, bool keep_line_ends)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        auto c = static_cast<unsigned char>(text[i]);
        if (keep_line_ends && c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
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
