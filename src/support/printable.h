// Text that came from a server, made safe to print on a terminal: a reply
// must not be able to send escape sequences, clear the screen or start
// lines of its own on the operator's standard error.
#pragma once

#include <string>
#include <string_view>

// True when text holds a control byte: one below 0x20, or 0x7F (DEL).
bool has_control(std::string_view text);

// text with these bytes written as \xHH, each byte on its own:
// - the control bytes below 0x20 and 0x7F (DEL);
// - the UTF-8 forms of the C1 controls U+0080 to U+009F (C2 80 .. C2 9F);
// - every byte of 0x80 and above that is not part of well-formed UTF-8: a
//   lone continuation byte, a sequence cut short, an overlong form, a
//   surrogate, a code point above U+10FFFF, C0, C1 and F5 to FF. Decoding
//   goes on at the byte after it.
// An 8-bit terminal takes a lone 0x9B as CSI, and some take its UTF-8 form
// so too. All other well-formed UTF-8 stays as it is, so that a text in
// another language stays readable.
std::string printable(std::string_view text);

// The same for a text shown as several lines, such as a raw header block or
// body: its line ends ("\n", or "\r\n") stay line ends ("\n").
std::string printable_lines(std::string_view text);
