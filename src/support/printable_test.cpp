#include "support/printable.h"

#include <gtest/gtest.h>

#include "fixtures/messages.h"

namespace {

struct printable_case {
    const char *what;
    std::string text;
    std::string one_line; // printable
    std::string lines;    // printable_lines
};

TEST(printable, control_bytes_are_escaped_and_nothing_else_changes)
{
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
        {"bytes above DEL are text", "caf\xc3\xa9 \x80\xff", "caf\xc3\xa9 \x80\xff",
         "caf\xc3\xa9 \x80\xff"},
        {"backslashes stay", "C:\\x1b", "C:\\x1b", "C:\\x1b"},
    };
    for (const printable_case &c : cases) {
        EXPECT_EQ(printable(c.text), c.one_line) << c.what;
        EXPECT_EQ(printable_lines(c.text), c.lines) << c.what;
    }
}

TEST(printable, no_control_byte_of_any_value_is_left)
{
    std::string all;
    for (int c = 0; c < 256; c++)
        all += static_cast<char>(c);
    EXPECT_EQ(control_bytes(printable(all), true), "");
    EXPECT_EQ(control_bytes(printable_lines(all)), "");
    EXPECT_TRUE(has_control(all));
    EXPECT_FALSE(has_control(printable(all)));
    EXPECT_FALSE(has_control("https://ca.example/acme/caf\xc3\xa9"));
}

} // namespace
