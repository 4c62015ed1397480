#include "support/read_file.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <sys/stat.h>

#include "support/alloc.h"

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

// The buffer of one read. Key files are read here, so no block that held
// what was read goes back to the allocator unwiped: growing copies into a new
// block and wipes the old one, and so do trimming and every failure.
class wiped_buffer {
public:
    wiped_buffer() = default;
    wiped_buffer(const wiped_buffer &) = delete;
    wiped_buffer &operator=(const wiped_buffer &) = delete;
    ~wiped_buffer() { wipe_all(bytes_); }

    char *data() { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }

    // Enlarges the buffer to size bytes, keeping its content; false with
    // errno ENOMEM when no block can be had.
    bool grow(size_t size)
    {
        std::string bigger;
        if (!try_allocating([&] { bigger.resize(size); }))
            return false;
        memcpy(bigger.data(), bytes_.data(), bytes_.size());
        wipe_all(bytes_);
        bytes_.swap(bigger);
        return true;
    }

    // The first used bytes as the result. A buffer with more than the one
    // spare byte a regular file gets is copied into one of the exact size,
    // when that block can be had.
    std::string take(size_t used)
    {
        if (bytes_.size() > used + 1) {
            try {
                std::string exact(bytes_.data(), used);
                return exact;
            } catch (const std::bad_alloc &) {
            }
        }
        bytes_.resize(used);
        return std::move(bytes_);
    }

private:
    static void wipe_all(std::string &text) { explicit_bzero(text.data(), text.size()); }

    std::string bytes_;
};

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
    wiped_buffer buf;
    if (!buf.grow(size))
        return std::nullopt;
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
        if (!buf.grow(grown))
            return std::nullopt;
    }
    return buf.take(used);
}

std::optional<std::string> read_file(const char *path)
{
    return read_file_mode(path, "r");
}

std::optional<std::string> read_file_binary(const char *path)
{
    return read_file_mode(path, "rb");
}
