// A byte buffer that is wiped before its memory is given back.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

// Zeroes the bytes of a text before it is released.
inline void wipe(std::string &text)
{
    explicit_bzero(text.data(), text.size());
    text.clear();
}

class secret_bytes {
public:
    secret_bytes() = default;
    explicit secret_bytes(size_t size) : bytes_(size) {}
    secret_bytes(const unsigned char *data, size_t size)
        : bytes_(data, data + size) {}
    secret_bytes(secret_bytes &&) = default;
    secret_bytes &operator=(secret_bytes &&other)
    {
        wipe_now();
        bytes_ = std::move(other.bytes_);
        return *this;
    }
    secret_bytes(const secret_bytes &) = delete;
    secret_bytes &operator=(const secret_bytes &) = delete;
    ~secret_bytes() { wipe_now(); }

    unsigned char *data() { return bytes_.data(); }
    const unsigned char *data() const { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }

private:
    void wipe_now()
    {
        if (!bytes_.empty())
            explicit_bzero(bytes_.data(), bytes_.size());
    }
    std::vector<unsigned char> bytes_;
};
