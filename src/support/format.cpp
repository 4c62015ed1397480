/*
 * Formats in two passes over the same arguments: the first only measures, the second writes into a
 * string of exactly that size.
 */
#include "support/format.h"

#include <cstdio>

std::optional<std::string> vformat(const char *fmt, va_list ap)
{
    va_list measure;
    // Measuring uses up the list it reads, so it gets a copy and ap stays fresh for the second
    // pass.
    va_copy(measure, ap);
    int length = vsnprintf(nullptr, 0, fmt, measure);
    va_end(measure);
    if (length < 0)
        return std::nullopt;
    std::string text(static_cast<size_t>(length), '\0');
    if (vsnprintf(text.data(), text.size() + 1, fmt, ap) != length)
        return std::nullopt;
    return text;
}

std::optional<std::string> format(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    std::optional<std::string> text = vformat(fmt, ap);
    va_end(ap);
    return text;
}
