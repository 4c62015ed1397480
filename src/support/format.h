// printf-style formatting into std::string.
#pragma once

#include <cstdarg>
#include <optional>
#include <string>

// The formatted text, or none when the format cannot be applied.
[[gnu::format(printf, 1, 0)]] std::optional<std::string> vformat(const char *fmt,
                                                                 va_list ap);
[[gnu::format(printf, 1, 2)]] std::optional<std::string> format(const char *fmt,
                                                                ...);
