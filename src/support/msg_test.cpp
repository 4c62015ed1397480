/*
 * Checks msg from outside, through what reaches standard error and what is left in errno. The
 * first two tests capture the stream, while the last closes descriptor 2 so that the print has
 * nowhere to go.
 */
#include "support/msg.h"

#include "fixtures/messages.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

// Runs msg at the given verbosity and returns what reached standard error.
std::string shown(int at_verbosity, int level, const char *text)
{
    // verbosity is global, so the old value is put back for the tests that run later.
    int saved = verbosity;
    verbosity = at_verbosity;
    testing::internal::CaptureStderr();
    msg(level, "%s", text);
    std::string out = testing::internal::GetCapturedStderr();
    verbosity = saved;
    return out;
}

TEST(Msg, VerbosityGatesEachLevel)
{
    struct Case {
        int verbosity, level;
        bool shows;
    };
    const Case cases[] = {
        {0, 0, true}, {0, 1, false}, {0, 2, false},
        {1, 0, true}, {1, 1, true},  {1, 2, false},
        {2, 2, true}, {5, 3, true},  {-1, 0, false}, {0, -1, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("verbosity " + std::to_string(c.verbosity) + " level " +
                     std::to_string(c.level));
        EXPECT_EQ(shown(c.verbosity, c.level, "hello"), c.shows ? line("hello") : "");
    }
}

TEST(Msg, FormatsLikePrintfWithoutErrorText)
{
    // With an error pending, a print that appended the errno text would fail the exact comparison
    // below.
    errno = ENOENT;
    testing::internal::CaptureStderr();
    msg(0, "%s has %d%%", "disk", 42);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line("disk has 42%"));
}

TEST(Msg, LeavesErrnoAsItWas)
{
    // A standard error that cannot be written fails the print itself.
    int saved_stderr = dup(2);
    ASSERT_GE(saved_stderr, 0);
    close(2);
    errno = ENOENT;
    msg(0, "%s", "lost");
    // errno is read before dup2 and close, which may change it, and checked only once descriptor 2
    // works again.
    int after = errno;
    dup2(saved_stderr, 2);
    close(saved_stderr);
    EXPECT_EQ(after, ENOENT);
}

} // namespace
