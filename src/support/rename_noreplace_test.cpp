#include "support/rename_noreplace.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <optional>
#include <sys/stat.h>
#include <sys/wait.h>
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

struct rename_outcome {
    bool in_reach = false; // a file could be made beside the new name and the old one read
    bool renamed = false;
    int error = 0; // errno after a failure
};

// Whether the user running this can create a file in dir and read file:
// what a link of file into dir needs.
bool can_link_into(const std::string &dir, const std::string &file)
{
    std::string probe = dir + "/probe";
    int out = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (out < 0)
        return false;
    close(out);
    unlink(probe.c_str());
    int in = open(file.c_str(), O_RDONLY);
    if (in < 0)
        return false;
    close(in);
    return true;
}

// Renames by link once it is known that the link can be made, so that a
// failure is of the step after it.
rename_outcome rename_by_link_in_reach(const std::string &dir, const char *from, const char *to)
{
    rename_outcome outcome;
    outcome.in_reach = can_link_into(dir, from);
    if (!outcome.in_reach)
        return outcome;
    errno = 0;
    outcome.renamed = rename_by_link(from, to);
    outcome.error = outcome.renamed ? 0 : errno;
    return outcome;
}

const uid_t UNPRIVILEGED = 65534;

// Runs rename_by_link, to a new name in dir, as a user that directory
// permissions bind. Root may unlink in a read-only directory, so as root the
// directory is given to an unprivileged user and a child that has become
// that user does the rename and sends the outcome back through a pipe.
rename_outcome rename_by_link_unprivileged(const temp_dir &dir, const char *from,
                                           const char *to)
{
    if (geteuid() != 0)
        return rename_by_link_in_reach(dir.path(), from, to);
    for (const auto &entry : std::filesystem::recursive_directory_iterator(dir.path()))
        EXPECT_EQ(lchown(entry.path().c_str(), UNPRIVILEGED, UNPRIVILEGED), 0) << entry.path();
    EXPECT_EQ(chown(dir.path().c_str(), UNPRIVILEGED, UNPRIVILEGED), 0);

    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        if (setgroups(0, nullptr) != 0 ||
            setresgid(UNPRIVILEGED, UNPRIVILEGED, UNPRIVILEGED) != 0 ||
            setresuid(UNPRIVILEGED, UNPRIVILEGED, UNPRIVILEGED) != 0)
            _exit(1);
        rename_outcome outcome = rename_by_link_in_reach(dir.path(), from, to);
        bool sent = write(fds[1], &outcome, sizeof outcome) == sizeof outcome;
        _exit(sent ? 0 : 2);
    }
    close(fds[1]);
    rename_outcome outcome;
    ssize_t got = read(fds[0], &outcome, sizeof outcome);
    close(fds[0]);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the child could not become uid " << UNPRIVILEGED << " or report (status "
        << status << ")";
    EXPECT_EQ(got, static_cast<ssize_t>(sizeof outcome));
    return outcome;
}

// Renames dir/locked/old, in a read-only directory, to dir/new.
rename_outcome rename_out_of_locked_directory(const temp_dir &dir)
{
    std::string locked = dir / "locked";
    EXPECT_EQ(mkdir(locked.c_str(), 0700), 0);
    std::ofstream(locked + "/old") << "certificate";
    EXPECT_EQ(chmod(locked.c_str(), 0500), 0);
    return rename_by_link_unprivileged(dir, (locked + "/old").c_str(), (dir / "new").c_str());
}

TEST(rename_noreplace, an_old_name_that_cannot_go_takes_the_new_link_back)
{
    // Where the unprivileged user cannot search the path to TMPDIR, the link
    // itself would fail, with the errno expected here; /tmp is tried then.
    std::optional<temp_dir> dir;
    dir.emplace();
    rename_outcome outcome = rename_out_of_locked_directory(*dir);
    if (!outcome.in_reach && temp_base() != "/tmp") {
        dir.emplace("/tmp");
        outcome = rename_out_of_locked_directory(*dir);
    }
    if (!outcome.in_reach)
        GTEST_SKIP() << "uid " << (geteuid() == 0 ? UNPRIVILEGED : geteuid())
                     << " cannot create a file in " << dir->path() << " or read one under it";
    EXPECT_FALSE(outcome.renamed);
    EXPECT_EQ(outcome.error, EACCES);
    EXPECT_FALSE(exists(*dir / "new"));
    EXPECT_EQ(file_text(*dir / "locked/old"), "certificate");
}

} // namespace
