/*
 * Checks a DNS name in one pass over its bytes against a fixed ASCII set, independent of the
 * locale; it sets no limit on the length of a label or of the name.
 */
#include "acme/identifier.h"

namespace {

bool is_label_character(unsigned char c)
{
    return c == '-' || c == '_' || (c >= 'a' && c <= 'z') ||
           (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

identifier_check fault(identifier_fault f, unsigned char c = 0)
{
    return {f, c};
}

} // namespace

identifier_check check_identifier(std::string_view name, bool allow_wildcard)
{
    size_t count = 0;
    for (size_t i = 0; i < name.size(); i++) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c == '.') {
            if (i == 0)
                return fault(identifier_fault::leading_dot);
            // An empty label would let the name resolve to ".", ".." or
            // nothing, and a directory named after it to its parent.
            if (name[i - 1] == '.')
                return fault(identifier_fault::empty_label);
            count++;
        } else if (c == '*') {
            // The size is tested before name[1] is read, so a lone "*" is refused without reading
            // past the end.
            if (!allow_wildcard || i != 0 || name.size() < 2 || name[1] != '.')
                return fault(identifier_fault::misplaced_wildcard);
        } else if (is_label_character(c)) {
            count++;
        } else {
            return fault(identifier_fault::invalid_character, c);
        }
    }
    // Only an empty name gets here with a count of 0; returning now keeps back() from being called
    // on an empty view, which is undefined.
    if (count == 0)
        return fault(identifier_fault::empty_name);
    if (name.back() == '.')
        return fault(identifier_fault::empty_label);
    return {};
}
