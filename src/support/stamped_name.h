// Names that carry the second they were taken in, such as cert-TIME.pem.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <string>

// How many names, each of a later second, are tried before giving up.
inline constexpr int STAMPED_NAME_ATTEMPTS = 5;

// The name for a time in seconds since the epoch; none when it cannot be
// built (no memory).
using stamped_name_builder = std::function<std::optional<std::string>(unsigned long long)>;

// Takes the name, as a new link or by a rename that replaces nothing. False
// with errno set when it cannot.
using stamped_name_step = std::function<bool(const std::string &name)>;

struct stamped_name {
    std::string path;     // the name taken, or the last one tried
    bool claimed = false; // false: errno says why
};

// The clocks a claim reads and the pause it takes while it waits.
struct stamped_name_clocks {
    // The wall clock whose seconds time() reads.
    std::function<timespec()> wall;
    // Time that only moves forward, whatever is done to the wall clock.
    std::function<std::chrono::nanoseconds()> monotonic;
    std::function<void(std::chrono::nanoseconds)> sleep;
};

// The system's clocks and nanosleep.
stamped_name_clocks system_clocks();

// Takes the name of time first (first_name, which the caller built with
// name_for). While the name is taken (EEXIST), waits for the wall clock to
// pass into the next second, reads it again and tries the name of that
// second, STAMPED_NAME_ATTEMPTS names in all; then gives up with errno
// EEXIST. Any other failure of the step gives up at once with its errno.
// A wait lasts about a second at most: when the wall clock has been set
// back, the name tried next is of the second it shows then, even one
// earlier than the name tried before. Tests give clocks of their own.
stamped_name claim_stamped_name(time_t first, std::string first_name,
                                const stamped_name_builder &name_for,
                                const stamped_name_step &claim,
                                const stamped_name_clocks &clocks = system_clocks());

// The step that takes a name as a hard link to existing.
stamped_name_step hard_link_to(std::string existing);
