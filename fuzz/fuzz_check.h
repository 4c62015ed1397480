// Shared by the libFuzzer targets: a property check that stops the run with
// a line naming what broke, so that the fuzzer records the input.
#pragma once

#include <cstdio>
#include <cstdlib>

[[noreturn]] inline void fuzz_fail(const char *what)
{
    std::fprintf(stderr, "property violated: %s\n", what);
    std::abort();
}

inline void fuzz_require(bool holds, const char *what)
{
    if (!holds)
        fuzz_fail(what);
}
