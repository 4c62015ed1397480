#include "support/stamped_name.h"

#include <cerrno>
#include <unistd.h>

namespace {

// time() reads a clock that may lag the precise one by a tick; the margin
// lets it catch up with the second boundary too.
constexpr long TICK_MARGIN_NS = 2'000'000;

// Returns once time() has passed the second tried.
void wait_for_second_after(time_t tried)
{
    while (time(nullptr) <= tried) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        long rest_ns = now.tv_sec > tried ? 0 : 1'000'000'000L - now.tv_nsec;
        timespec pause{0, rest_ns + TICK_MARGIN_NS};
        if (pause.tv_nsec >= 1'000'000'000L) {
            pause.tv_sec = 1;
            pause.tv_nsec -= 1'000'000'000L;
        }
        nanosleep(&pause, nullptr);
    }
}

} // namespace

stamped_name claim_stamped_name(time_t first, std::string first_name,
                                const stamped_name_builder &name_for,
                                const stamped_name_step &claim)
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
        wait_for_second_after(tried);
        tried = time(nullptr);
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
