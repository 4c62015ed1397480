#include "support/read_file.h"

#include <cerrno>
#include <sys/stat.h>

namespace {

// Room for the rest of a regular file plus one spare byte, so that a single
// fread takes it all and falls short by exactly that byte; READ_CHUNK_INITIAL
// for anything whose size cannot be known. Zero means "too long".
size_t first_buffer_size(FILE *stream)
{
    struct stat st;
    if (fstat(fileno(stream), &st) != 0 || !S_ISREG(st.st_mode))
        return READ_CHUNK_INITIAL;
    off_t pos = ftello(stream);
    if (pos < 0 || pos >= st.st_size)
        return READ_CHUNK_INITIAL;
    unsigned long long rest = static_cast<unsigned long long>(st.st_size - pos);
    if (rest > READ_BUFFER_MAX - 1)
        return 0;
    return static_cast<size_t>(rest) + 1;
}

std::optional<std::string> read_file_mode(const char *path, const char *mode)
{
    FILE *f = fopen(path, mode);
    if (f == nullptr)
        return std::nullopt;
    // Without a stdio buffer the bytes go straight into ours: key files are
    // read here, and fclose would free a buffered copy without wiping it.
    setvbuf(f, nullptr, _IONBF, 0);
    std::optional<std::string> data = read_stream(f);
    int read_errno = errno;
    bool closed = fclose(f) == 0;
    if (!data)
        errno = read_errno;
    if (!data || !closed)
        return std::nullopt;
    return data;
}

} // namespace

std::optional<std::string> read_stream(FILE *stream)
{
    size_t size = first_buffer_size(stream);
    if (size == 0) {
        errno = ENOMEM;
        return std::nullopt;
    }
    std::string buf;
    try {
        buf.resize(size);
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return std::nullopt;
    }
    size_t used = 0;
    for (;;) {
        size_t room = buf.size() - used;
        size_t got = fread(buf.data() + used, 1, room, stream);
        used += got;
        if (got < room) {
            if (ferror(stream))
                return std::nullopt;
            break;
        }
        if (buf.size() >= READ_BUFFER_MAX) {
            errno = ENOMEM;
            return std::nullopt;
        }
        size_t grown = buf.size() + buf.size() / 2;
        if (grown >= READ_BUFFER_MAX)
            grown = READ_BUFFER_MAX;
        try {
            buf.resize(grown);
        } catch (const std::bad_alloc &) {
            errno = ENOMEM;
            return std::nullopt;
        }
    }
    // A regular file fits with its one spare byte and is not copied again,
    // so the caller can wipe the only copy of what was read.
    bool oversized = buf.size() > used + 1;
    buf.resize(used);
    if (oversized)
        buf.shrink_to_fit();
    return buf;
}

std::optional<std::string> read_file(const char *path)
{
    return read_file_mode(path, "r");
}

std::optional<std::string> read_file_binary(const char *path)
{
    return read_file_mode(path, "rb");
}
