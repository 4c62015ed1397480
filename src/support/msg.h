// Verbosity-gated progress messages on standard error.
#pragma once

// Count of -v on the command line; a message of level n shows when
// verbosity >= n.
extern int verbosity;

// Prints "<program>: <text>\n" to standard error when verbosity >= level.
// errno is left as it was, so that a progress line may come between a
// failed call and the warn that reports it.
[[gnu::format(printf, 2, 3)]] void msg(int level, const char *fmt, ...);
