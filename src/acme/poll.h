// The pace of the waits for a challenge or an order to change its status,
// and the bound that ends them.
#pragma once

#include <chrono>
#include <string_view>

// Seconds between two polls of a challenge or an order.
inline constexpr unsigned POLL_INTERVAL = 5;
// Seconds after which a wait for a challenge or an order gives up: far
// longer than any certificate authority takes, short enough that a run
// from cron ends and reports.
inline constexpr unsigned WAIT_LIMIT = 600;

// How often a wait polls, and for how long at most.
struct poll_policy {
    unsigned interval = POLL_INTERVAL;
    unsigned limit = WAIT_LIMIT;
};

// One wait for a challenge or an order to leave a status, measured on the
// monotonic clock from the moment the wait is made.
class status_wait {
public:
    explicit status_wait(const poll_policy &policy);

    // After a poll of url (of a "challenge" or an "order": what) that still
    // shows status. Before the limit: the level-2 line "WHAT STATUS,
    // waiting N seconds", a sleep, and true. Once the limit has passed:
    // "URL still STATUS after N seconds, giving up", and false.
    bool wait_again(const char *what, const char *url, std::string_view status) const;

private:
    poll_policy policy_;
    std::chrono::steady_clock::time_point started_;
};
