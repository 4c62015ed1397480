/*
 * Checks the return value of wait_again and its exact stderr text before and after the limit, with
 * an interval of 0 so that no test sleeps.
 */
#include "acme/poll.h"

#include <gtest/gtest.h>

#include "fixtures/messages.h"

namespace {

TEST(status_wait, waits_until_the_limit_then_gives_up_with_one_line)
{
    // The waiting line is a level-2 message, so it needs this verbosity to appear.
    verbosity_at v(2);
    status_wait patient(poll_policy{0, WAIT_LIMIT});
    testing::internal::CaptureStderr();
    EXPECT_TRUE(patient.wait_again("challenge", "https://ca.example/chall/1", "processing"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              line("challenge processing, waiting 0 seconds"));

    // No elapsed time is below a limit of 0, so the first call already gives up.
    status_wait spent(poll_policy{0, 0});
    testing::internal::CaptureStderr();
    EXPECT_FALSE(spent.wait_again("order", "https://ca.example/order/1", "pending"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              line("https://ca.example/order/1 still pending after 0 seconds, giving up"));
}

// The URL and the status come from the server.
TEST(status_wait, the_give_up_line_shows_control_bytes_escaped)
{
    status_wait spent(poll_policy{0, 0});
    testing::internal::CaptureStderr();
    // Byte 0x1b comes out as the four characters \x1b and the carriage return as \x0d, which is
    // why the expected text reads pend\x0ding.
    EXPECT_FALSE(spent.wait_again("order", "https://ca.example/\x1b[2J", "pend\ring"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              line("https://ca.example/\\x1b[2J still pend\\x0ding after 0 seconds, giving up"));
}

} // namespace
