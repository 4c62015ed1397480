/*
 * Writes a printf-style line through vwarnx when the global verbosity reaches the message's level.
 */
#include "support/msg.h"

#include <cerrno>
#include <cstdarg>
#include <err.h>

int verbosity = 0;

void msg(int level, const char *fmt, ...)
{
    if (verbosity < level)
        return;
    int saved = errno;
    va_list ap;
    va_start(ap, fmt);
    vwarnx(fmt, ap);
    va_end(ap);
    errno = saved;
}
