/*
 * Paces a polling loop that the caller runs: construction fixes the start time, and each
 * wait_again call either sleeps one interval or reports that the wait is over.
 */
#include "acme/poll.h"

#include <err.h>
#include <unistd.h>

#include "support/msg.h"
#include "support/printable.h"

status_wait::status_wait(const poll_policy &policy)
    : policy_(policy), started_(std::chrono::steady_clock::now())
{
}

bool status_wait::wait_again(const char *what, const char *url, std::string_view status) const
{
    auto waited = std::chrono::steady_clock::now() - started_;
    // Tested before the sleep, so a limit of 0 gives up on the first call, while a last sleep may
    // run past the limit.
    if (waited >= std::chrono::seconds(policy_.limit)) {
        long long seconds = std::chrono::duration_cast<std::chrono::seconds>(waited).count();
        warnx("%s still %s after %lld seconds, giving up", printable(url).c_str(),
              printable(status).c_str(), seconds);
        return false;
    }
    msg(2, "%s %.*s, waiting %u seconds", what, static_cast<int>(status.size()),
        status.data(), policy_.interval);
    sleep(policy_.interval);
    return true;
}
