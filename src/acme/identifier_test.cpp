/*
 * Runs a table of names through check_identifier twice each, with wildcards allowed and refused,
 * and compares the faults.
 */
#include "acme/identifier.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct identifier_case {
    // A std::string, not a C string, so that a case can carry a NUL byte inside the name.
    std::string name;
    identifier_fault with_wildcard;    // allow_wildcard = true
    identifier_fault without_wildcard; // allow_wildcard = false
};

TEST(check_identifier, reports_the_first_fault_and_refuses_wildcards_on_request)
{
    using f = identifier_fault;
    // The columns differ only for names that start with "*.". When wildcards are refused, the scan
    // stops at the star; when allowed, "*." passes the scan and its trailing dot then gives
    // empty_label.
    const std::vector<identifier_case> cases = {
        {"example.com", f::none, f::none},
        {"Ex-am_ple.COM", f::none, f::none},
        {"*.example.com", f::none, f::misplaced_wildcard},
        {"*", f::misplaced_wildcard, f::misplaced_wildcard},
        {"a.*.example", f::misplaced_wildcard, f::misplaced_wildcard},
        {"*x.example", f::misplaced_wildcard, f::misplaced_wildcard},
        {"", f::empty_name, f::empty_name},
        {"*.", f::empty_label, f::misplaced_wildcard},
        {".example", f::leading_dot, f::leading_dot},
        {"a..b", f::empty_label, f::empty_label},
        {"example.com.", f::empty_label, f::empty_label},
        {"a/b", f::invalid_character, f::invalid_character},
        {std::string("a\0b", 3), f::invalid_character, f::invalid_character},
        // Scanning stops at the first fault from the left.
        {"a b..c", f::invalid_character, f::invalid_character},
        {"a..b c", f::empty_label, f::empty_label},
    };
    for (const identifier_case &c : cases) {
        EXPECT_EQ(check_identifier(c.name, true).fault, c.with_wildcard) << c.name;
        EXPECT_EQ(check_identifier(c.name, false).fault, c.without_wildcard) << c.name;
    }
    // Only invalid_character carries the byte; the other faults leave it 0.
    EXPECT_EQ(check_identifier("a:b", false).character, ':');
}

} // namespace
