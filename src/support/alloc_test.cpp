/*
 * Checks that try_allocating returns true or false, sets errno on failure and leaves the container
 * unchanged.
 */
#include "support/alloc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(try_allocating, reports_success_and_both_kinds_of_allocation_failure)
{
    std::string text = "kept";
    EXPECT_TRUE(try_allocating([&] { text.append(" and more"); }));
    EXPECT_EQ(text, "kept and more");

    errno = 0;
    // One past max_size makes resize throw std::length_error; the cleared errno proves ENOMEM came
    // from this call.
    EXPECT_FALSE(try_allocating([&] { text.resize(text.max_size() + 1); }));
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(text, "kept and more");

    errno = 0;
    EXPECT_FALSE(try_allocating([] { throw std::bad_alloc(); }));
    EXPECT_EQ(errno, ENOMEM);

    std::vector<int> slots;
    EXPECT_FALSE(try_allocating([&] { slots.resize(slots.max_size() + 1); }));
    EXPECT_TRUE(slots.empty());
}

} // namespace
