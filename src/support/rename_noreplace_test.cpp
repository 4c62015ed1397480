#include "support/rename_noreplace.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "fixtures/process.h"
#include "fixtures/files.h"

namespace {

using rename_function = bool (*)(const char *, const char *);

struct variant {
    const char *name;
    rename_function rename;
};

const variant VARIANTS[] = {
    {"rename_noreplace", rename_noreplace},
    {"rename_by_link", rename_by_link},
};

TEST(rename_noreplace, moves_the_file_to_a_free_name)
{
    for (const variant &v : VARIANTS) {
        temp_dir dir;
        std::ofstream(dir / "old") << "certificate";
        ino_t before = inode(dir / "old");
        ASSERT_TRUE(v.rename((dir / "old").c_str(), (dir / "new").c_str())) << v.name;
        EXPECT_FALSE(exists(dir / "old")) << v.name;
        EXPECT_EQ(inode(dir / "new"), before) << v.name;
        EXPECT_EQ(file_text(dir / "new"), "certificate") << v.name;
    }
}

TEST(rename_noreplace, an_existing_name_is_kept_and_so_is_the_file)
{
    for (const variant &v : VARIANTS) {
        temp_dir dir;
        std::ofstream(dir / "old") << "second";
        std::ofstream(dir / "new") << "first";
        errno = 0;
        EXPECT_FALSE(v.rename((dir / "old").c_str(), (dir / "new").c_str())) << v.name;
        EXPECT_EQ(errno, EEXIST) << v.name;
        EXPECT_EQ(file_text(dir / "old"), "second") << v.name;
        EXPECT_EQ(file_text(dir / "new"), "first") << v.name;
    }
}

TEST(rename_noreplace, a_missing_file_is_an_error)
{
    for (const variant &v : VARIANTS) {
        temp_dir dir;
        errno = 0;
        EXPECT_FALSE(v.rename((dir / "old").c_str(), (dir / "new").c_str())) << v.name;
        EXPECT_EQ(errno, ENOENT) << v.name;
        EXPECT_FALSE(exists(dir / "new")) << v.name;
    }
}

TEST(rename_noreplace, an_old_name_that_cannot_go_takes_the_new_link_back)
{
    if (geteuid() == 0)
        GTEST_SKIP() << "root may unlink in a read-only directory";
    temp_dir dir;
    std::string locked = dir / "locked";
    ASSERT_EQ(mkdir(locked.c_str(), 0700), 0);
    std::ofstream(locked + "/old") << "certificate";
    ASSERT_EQ(chmod(locked.c_str(), 0500), 0);
    errno = 0;
    EXPECT_FALSE(rename_by_link((locked + "/old").c_str(), (dir / "new").c_str()));
    EXPECT_EQ(errno, EACCES);
    EXPECT_FALSE(exists(dir / "new"));
    EXPECT_EQ(file_text(locked + "/old"), "certificate");
    chmod(locked.c_str(), 0700);
}

} // namespace
