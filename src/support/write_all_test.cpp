/*
 * A file size limit provokes a short write and then an error; a pipe makes the writer depend on a
 * concurrent reader.
 */
#include "support/write_all.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

#include "fixtures/process.h"
#include "fixtures/files.h"
#include "support/read_file.h"

namespace {

} // namespace

TEST(WriteAll, ResumesAShortWriteAndReportsTheFailureBehindIt)
{
    temp_dir dir;
    std::string path = dir / "out";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    const std::string data(150, 'x');
    bool written = true;
    int saved_errno = 0;
    {
        // The first write stops at the limit (a short write); the resumed
        // one fails.
        file_size_limit limit(100);
        written = write_durably(fd, data);
        // Saved before the limit's destructor and close can overwrite errno.
        saved_errno = errno;
    }
    close(fd);
    EXPECT_FALSE(written);
    EXPECT_EQ(saved_errno, EFBIG);
    // 100 of the 150 bytes stay in the file; the remaining 50 are refused.
    EXPECT_EQ(read_file(path.c_str()).value_or(""), std::string(100, 'x'));
}

TEST(WriteAll, WritesEverythingThroughAPipe)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string data(1 << 20, 'y'); // far more than a pipe holds
    std::string received;
    // write_all blocks once the pipe is full, so reading must run concurrently.
    std::thread reader([&] {
        char buf[4096];
        ssize_t got;
        while ((got = read(fds[0], buf, sizeof buf)) > 0)
            received.append(buf, static_cast<size_t>(got));
    });
    EXPECT_TRUE(write_all(fds[1], data));
    // Gives the reader's loop its end of file; join would hang without it.
    close(fds[1]);
    reader.join();
    close(fds[0]);
    EXPECT_EQ(received, data);
}
