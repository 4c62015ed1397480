// The character rules of the DNS names that velko orders and accepts from a
// server.
#pragma once

#include <string_view>

enum class identifier_fault {
    none,
    leading_dot,        // the name starts with '.'
    empty_label,        // "..", or a '.' at the end
    misplaced_wildcard, // a '*' other than a leading "*." (any '*' when refused)
    invalid_character,  // anything but letters, digits, '-', '_' and '.'
    empty_name,         // nothing but an optional "*."
};

struct identifier_check {
    identifier_fault fault = identifier_fault::none;
    unsigned char character = 0; // the offending byte of invalid_character
};

// The first fault of name, scanning from the left; the emptiness and the
// trailing '.' are looked at after the scan. A leading "*." is allowed only
// with allow_wildcard.
identifier_check check_identifier(std::string_view name, bool allow_wildcard);
