// Writing whole buffers to file descriptors.
#pragma once

#include <string_view>

// Writes all of data, resuming short and interrupted writes. False with
// errno set when a write fails (EIO when it writes nothing).
bool write_all(int fd, std::string_view data);

// write_all, then fsync: the bytes are on stable storage when it returns
// true, so a crash after a following rename cannot leave an empty file.
bool write_durably(int fd, std::string_view data);
