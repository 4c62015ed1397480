/*
 * Checks read_stream, read_file and read_file_binary on real files, pipes and a FIFO, for the
 * bytes returned and for the errno left by a failure. The global operator new and delete are
 * replaced for the whole binary, and both forms of delete show their block to freed_watch before
 * freeing it. Blocks are searched only while active is set, which one test does around a single
 * read.
 */
#include "support/read_file.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <new>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

// Every block that this test binary hands back to the allocator passes
// through here, so that a test can catch freed memory still holding what it
// read.
namespace freed_watch {
// Set only around the watched read, because the test's own strings hold MARK too and would count
// if freed meanwhile.
std::atomic<bool> active{false};
std::atomic<size_t> unwiped{0};
constexpr char MARK[] = "-----SECRET KEY TEXT 7c1f0e-----\n";

// Must run before the block is freed, since it reads the contents. A block counts once however
// many marks it holds, and not at all if it holds only part of one.
void note(void *block) noexcept
{
    if (!active || block == nullptr)
        return;
    // The usable size can exceed the size asked for, so text in the slack at the end is found too.
    if (memmem(block, malloc_usable_size(block), MARK, sizeof MARK - 1) != nullptr)
        ++unwiped;
}
} // namespace freed_watch

void *operator new(std::size_t size)
{
    // malloc(0) may return null, which would pass for lack of memory here, so an empty request
    // asks for one byte.
    if (void *block = std::malloc(size != 0 ? size : 1))
        return block;
    throw std::bad_alloc();
}

void operator delete(void *block) noexcept
{
    freed_watch::note(block);
    std::free(block);
}

void operator delete(void *block, std::size_t) noexcept
{
    freed_watch::note(block);
    std::free(block);
}

namespace {

class ReadFile : public testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = testing::TempDir() + "read_file_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }

    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string write(const std::string &name, const std::string &content)
    {
        std::string path = dir_ + "/" + name;
        FILE *f = fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        if (f != nullptr) {
            EXPECT_EQ(fwrite(content.data(), 1, content.size(), f), content.size());
            fclose(f);
        }
        return path;
    }

    std::string dir_;
};

std::string pattern_bytes(size_t n)
{
    std::string s(n, '\0');
    // Byte 0 is 'a', byte 26 'b', byte 52 'c' and byte 78 'a' again. As 8192 is no multiple of 78,
    // a buffer-sized piece in the wrong place changes the text.
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>('a' + i % 26 + i / 26 % 3);
    return s;
}

TEST_F(ReadFile, WholeFile)
{
    std::string content = pattern_bytes(20000);
    std::string path = write("plain", content);
    EXPECT_EQ(read_file(path.c_str()), content);
    EXPECT_EQ(read_file_binary(path.c_str()), content);
}

TEST_F(ReadFile, EmptyFileGivesEmptyTextNotFailure)
{
    std::string path = write("empty", "");
    std::optional<std::string> data = read_file(path.c_str());
    ASSERT_TRUE(data);
    EXPECT_EQ(data->size(), 0u);
    EXPECT_EQ(data->c_str()[0], '\0');
}

TEST_F(ReadFile, NulBytesAreData)
{
    // The length is given because the literal alone would end at its first NUL.
    const std::string content("a\0b\0\0c", 6);
    std::string path = write("nul", content);
    std::optional<std::string> data = read_file(path.c_str());
    ASSERT_TRUE(data);
    EXPECT_EQ(data->size(), 6u);
    EXPECT_EQ(*data, content);
    EXPECT_EQ(data->c_str()[6], '\0');
}

TEST_F(ReadFile, StreamReadsFromItsPosition)
{
    std::string path = write("mid", "0123456789");
    FILE *f = fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);

    ASSERT_EQ(fseeko(f, 4, SEEK_SET), 0);
    EXPECT_EQ(read_stream(f), "456789");

    // Data already in stdio's buffer counts as read.
    rewind(f);
    EXPECT_EQ(fgetc(f), '0');
    EXPECT_EQ(fgetc(f), '1');
    EXPECT_EQ(read_stream(f), "23456789");

    // At the end the stream is read like a pipe and gives nothing.
    ASSERT_EQ(fseeko(f, 0, SEEK_END), 0);
    std::optional<std::string> rest = read_stream(f);
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->size(), 0u);

    // The stream stays open.
    rewind(f);
    EXPECT_EQ(fgetc(f), '0');
    fclose(f);
}

// Feeds data through a pipe from another thread and reads it back.
std::optional<std::string> through_pipe(const std::string &data)
{
    int fds[2];
    if (pipe(fds) != 0)
        return std::nullopt;
    // A pipe holds a limited amount, so writing 300000 bytes on the reading thread could block
    // before read_stream starts to drain it.
    std::thread writer([&] {
        size_t done = 0;
        while (done < data.size()) {
            ssize_t n = ::write(fds[1], data.data() + done, data.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        // Gives the reader its end of file; without it read_stream would keep waiting.
        close(fds[1]);
    });
    FILE *f = fdopen(fds[0], "r");
    std::optional<std::string> got = f != nullptr ? read_stream(f) : std::nullopt;
    writer.join();
    if (f != nullptr)
        fclose(f);
    else
        close(fds[0]);
    return got;
}

TEST(ReadStream, PipesOfEverySizeAroundTheGrowthSteps)
{
    // 8192 fills the first buffer exactly and forces one growth to 12288;
    // 12288 fills that one too, and 300000 needs several growths.
    for (size_t n : {0, 1, 8191, 8192, 8193, 12287, 12288, 12289, 300000}) {
        SCOPED_TRACE(n);
        std::string data = pattern_bytes(n);
        std::optional<std::string> got = through_pipe(data);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->size(), n);
        EXPECT_EQ(*got, data);
    }
}

// A FIFO has no size to learn, so its buffer grows (and is trimmed at the
// end) while the text arrives; no block it leaves behind may hold the text.
TEST_F(ReadFile, FifoGrowsWithoutLeavingTheTextInFreedMemory)
{
    std::string path = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    std::string content;
    // A mark is 33 bytes, so 9930 copies pass the 327680 bytes wanted; the tail brings the text to
    // 327694.
    while (content.size() < 40 * READ_CHUNK_INITIAL)
        content += freed_watch::MARK;
    content += "tail";
    // Opening a FIFO for writing blocks until a reader opens it, so this needs a thread beside
    // read_file.
    std::thread writer([&] {
        int fd = open(path.c_str(), O_WRONLY);
        if (fd < 0)
            return;
        for (size_t done = 0; done < content.size();) {
            ssize_t n = ::write(fd, content.data() + done, content.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
        close(fd);
    });

    freed_watch::unwiped = 0;
    freed_watch::active = true;
    std::optional<std::string> got = read_file(path.c_str());
    freed_watch::active = false;
    writer.join();

    ASSERT_TRUE(got);
    EXPECT_TRUE(*got == content);
    EXPECT_EQ(freed_watch::unwiped, 0u);
    explicit_bzero(got->data(), got->size());
}

TEST_F(ReadFile, FailuresLeaveErrno)
{
    errno = 0;
    EXPECT_FALSE(read_file((dir_ + "/missing").c_str()));
    EXPECT_EQ(errno, ENOENT);

    errno = 0;
    // A directory can be opened for reading, so EISDIR comes from the read itself and has to
    // survive the closing of the stream.
    EXPECT_FALSE(read_file(dir_.c_str()));
    EXPECT_EQ(errno, EISDIR);

    // Root may read a file whatever its mode, so EACCES is expected only of other users.
    if (geteuid() != 0) {
        std::string path = write("secret", "x");
        ASSERT_EQ(chmod(path.c_str(), 0), 0);
        errno = 0;
        EXPECT_FALSE(read_file(path.c_str()));
        EXPECT_EQ(errno, EACCES);
    }
}

TEST_F(ReadFile, ReadErrorOnTheStreamFails)
{
    std::string path = write("wo", "data");
    // Append mode opens for writing only and keeps the data, so reading fails with EBADF.
    FILE *f = fopen(path.c_str(), "a");
    ASSERT_NE(f, nullptr);
    errno = 0;
    EXPECT_FALSE(read_stream(f));
    EXPECT_EQ(errno, EBADF);
    fclose(f);
}

TEST_F(ReadFile, TooLongFileFailsWithoutAllocating)
{
    // A sparse file one byte past the longest readable length.
    std::string path = dir_ + "/huge";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // Sets the length without writing data: 2147483647 bytes, where a buffer that also holds a NUL
    // has room for 2147483646.
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(READ_BUFFER_MAX)), 0);
    close(fd);

    errno = 0;
    EXPECT_FALSE(read_file(path.c_str()));
    EXPECT_EQ(errno, ENOMEM);
}

} // namespace
