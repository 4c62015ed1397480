// Allocation failures as return values, for code that reports them with a
// line and a status rather than an exception.
#pragma once

#include <cerrno>
#include <new>
#include <stdexcept>

// Runs grow, a container operation that may allocate. True when it did;
// false with errno ENOMEM when memory ran out or the size passed the
// container's maximum (the container is then as it was, as the standard
// containers guarantee for resize and append). Nothing is thrown past it,
// so it may run inside callbacks from C code.
template <typename Operation>
bool try_allocating(Operation &&grow) noexcept
{
    try {
        grow();
        return true;
    } catch (const std::bad_alloc &) {
    } catch (const std::length_error &) {
    }
    errno = ENOMEM;
    return false;
}
