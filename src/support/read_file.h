// Whole-stream and whole-file reading into one buffer.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

// Smallest buffer when the size of a stream cannot be learned in advance.
inline constexpr size_t READ_CHUNK_INITIAL = 8192;
// Largest buffer, NUL included: the longest readable stream is one byte less.
inline constexpr size_t READ_BUFFER_MAX = 2147483647;

// Reads from the current position to the end. The result's size() is the
// number of bytes read (the data may hold NUL bytes of its own). On failure
// nothing is returned and errno tells why (ENOMEM for an oversized stream).
std::optional<std::string> read_stream(FILE *stream);

// Opens path in text mode, reads it whole and closes it. A missing file
// gives errno ENOENT.
std::optional<std::string> read_file(const char *path);

// Same as read_file in binary mode.
std::optional<std::string> read_file_binary(const char *path);
