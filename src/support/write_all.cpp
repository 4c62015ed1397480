/*
 * The view shrinks from the front as the kernel takes bytes, and syncing starts only once it is
 * empty.
 */
#include "support/write_all.h"

#include <cerrno>
#include <unistd.h>

bool write_all(int fd, std::string_view data)
{
    while (!data.empty()) {
        ssize_t written = write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (written == 0) {
            // write sets no errno when it returns 0, so callers would otherwise read a stale one.
            errno = EIO;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

bool write_durably(int fd, std::string_view data)
{
    if (!write_all(fd, data))
        return false;
    while (fsync(fd) != 0)
        if (errno != EINTR)
            return false;
    return true;
}
