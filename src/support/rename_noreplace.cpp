#include "support/rename_noreplace.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

bool rename_noreplace(const char *from, const char *to)
{
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return true;
    // EINVAL: the file system does not know the flag; ENOSYS: the kernel
    // does not know the call.
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    return rename_by_link(from, to);
}

bool rename_by_link(const char *from, const char *to)
{
    if (link(from, to) != 0)
        return false;
    if (unlink(from) != 0) {
        int saved = errno;
        unlink(to);
        errno = saved;
        return false;
    }
    return true;
}
