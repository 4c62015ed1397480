// Text that came from a server, made safe to print on a terminal: a reply
// must not be able to send escape sequences, clear the screen or start
// lines of its own on the operator's standard error.
#pragma once

#include <string>
#include <string_view>

// True when text holds a control byte: one below 0x20, or 0x7F (DEL).
bool has_control(std::string_view text);

// text with every control byte written as \xHH, so that what is printed
// holds no control byte of the text.
std::string printable(std::string_view text);

// The same for a text shown as several lines, such as a raw header block or
// body: its line ends ("\n", or "\r\n") stay line ends ("\n").
std::string printable_lines(std::string_view text);
