// Text that came from a server, made safe to print on a terminal: a reply
// must not be able to send escape sequences, clear the screen or start
// lines of its own on the operator's standard error.
#pragma once

#include <string>
#include <string_view>

// text with every byte below 0x20 and 0x7F (DEL) written as \xHH, so that
// what is printed holds no control byte of the text.
std::string printable(std::string_view text);

// The same for a text shown as several lines, such as a raw header block or
// body: its line ends ("\n", or "\r\n") stay line ends ("\n").
std::string printable_lines(std::string_view text);
