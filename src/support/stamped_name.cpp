#include "support/stamped_name.h"

#include <algorithm>
#include <cerrno>
#include <thread>
#include <unistd.h>

namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// The wall clock moves by ticks; waking a little after the second boundary
// lets the tick that brings the new second come first.
constexpr nanoseconds TICK_MARGIN = std::chrono::milliseconds(2);

// Longer than any wait for the next second on a clock that runs as it
// should (a second, a tick and the margin), so that only a clock set back
// meanwhile makes a wait end before its second has come.
constexpr nanoseconds LONGEST_WAIT = std::chrono::milliseconds(1100);

// Returns once the wall clock has passed the second tried, or, when it has
// been set back and shows an earlier second still, once the longest wait is
// over.
void wait_for_second_after(time_t tried, const stamped_name_clocks &clocks)
{
    nanoseconds deadline = clocks.monotonic() + LONGEST_WAIT;
    for (timespec now = clocks.wall(); now.tv_sec <= tried; now = clocks.wall()) {
        nanoseconds left = deadline - clocks.monotonic();
        if (left <= nanoseconds::zero())
            return;
        nanoseconds rest_of_second = seconds(1) - nanoseconds(now.tv_nsec);
        clocks.sleep(std::min(rest_of_second + TICK_MARGIN, left));
    }
}

timespec read_clock(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return now;
}

} // namespace

stamped_name_clocks system_clocks()
{
    return {
        // time() reads this clock's seconds.
        [] { return read_clock(CLOCK_REALTIME_COARSE); },
        [] {
            timespec now = read_clock(CLOCK_MONOTONIC);
            return seconds(now.tv_sec) + nanoseconds(now.tv_nsec);
        },
        [](nanoseconds pause) { std::this_thread::sleep_for(pause); },
    };
}

stamped_name claim_stamped_name(time_t first, std::string first_name,
                                const stamped_name_builder &name_for,
                                const stamped_name_step &claim,
                                const stamped_name_clocks &clocks)
{
    stamped_name name{std::move(first_name)};
    time_t tried = first;
    for (int attempt = 1;; attempt++) {
        if (claim(name.path)) {
            name.claimed = true;
            return name;
        }
        if (errno != EEXIST || attempt == STAMPED_NAME_ATTEMPTS)
            return name;
        wait_for_second_after(tried, clocks);
        tried = clocks.wall().tv_sec;
        std::optional<std::string> next = name_for(static_cast<unsigned long long>(tried));
        if (!next) {
            errno = ENOMEM;
            return name;
        }
        name.path = std::move(*next);
    }
}

stamped_name_step hard_link_to(std::string existing)
{
    return [existing = std::move(existing)](const std::string &name) {
        return link(existing.c_str(), name.c_str()) == 0;
    };
}
