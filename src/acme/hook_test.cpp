/*
 * Runs hook_run against small shell scripts in temporary directories and compares its result and
 * its exact standard error text. Core limits, the working directory and signal dispositions belong
 * to the whole process and are inherited by the forked hook, so each test that changes one puts it
 * back, through a guard object or by hand. The core file test first checks that an aborting child
 * leaves a core at all, since its result would mean nothing otherwise.
 */
#include "acme/hook.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fixtures/files.h"
#include "fixtures/messages.h"
#include "fixtures/process.h"

namespace {

std::string write_script(const temp_dir &dir, const std::string &name,
                         const std::string &body)
{
    std::string path = dir / name;
    // The temporary stream is closed at the end of this statement, so the text is flushed and the
    // script is no longer open for writing when it is executed; otherwise exec could fail with
    // ETXTBSY.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
    return path;
}

int run_begin(const std::string &path)
{
    return hook_run(path.c_str(), "begin", "dns-01", "example.com", "tok", "auth");
}

// The child aborts after a failed exec; no core file should land anywhere.
struct no_core_files {
    rlimit saved{};
    no_core_files()
    {
        getrlimit(RLIMIT_CORE, &saved);
        rlimit none = saved;
        // Only the soft limit drops to 0. The hard limit stays, so the destructor can raise the
        // soft one again without privileges.
        none.rlim_cur = 0;
        setrlimit(RLIMIT_CORE, &none);
    }
    ~no_core_files() { setrlimit(RLIMIT_CORE, &saved); }
};

// Core files of bounded size, written to a fresh working directory, for
// the life of the object; the limit and the working directory are restored
// afterwards. The limit stays small: a sanitizer build maps terabytes.
class core_files_here {
public:
    core_files_here()
    {
        getrlimit(RLIMIT_CORE, &saved_limit_);
        rlimit raised = saved_limit_;
        // A soft limit above the hard one would be refused, so the smaller is taken: 8 MiB under
        // an unlimited hard limit, but 0, and so no cores, under a hard limit of 0.
        raised.rlim_cur = std::min<rlim_t>(8 << 20, saved_limit_.rlim_max);
        setrlimit(RLIMIT_CORE, &raised);
        char cwd[4096];
        EXPECT_NE(getcwd(cwd, sizeof cwd), nullptr);
        saved_cwd_ = cwd;
        EXPECT_EQ(chdir(dir_.path().c_str()), 0);
    }
    core_files_here(const core_files_here &) = delete;
    core_files_here &operator=(const core_files_here &) = delete;
    ~core_files_here()
    {
        // Members are destroyed after this body, so the process has left the directory before dir_
        // goes away.
        EXPECT_EQ(chdir(saved_cwd_.c_str()), 0);
        setrlimit(RLIMIT_CORE, &saved_limit_);
    }

    const temp_dir &dir() const { return dir_; }

    // Removes the core files found so far and says whether there were any.
    bool take_cores() const
    {
        std::vector<std::string> cores = names_starting_with(dir_.path(), "core");
        for (const std::string &name : cores)
            unlink((dir_ / name).c_str());
        return !cores.empty();
    }

private:
    temp_dir dir_;
    rlimit saved_limit_{};
    std::string saved_cwd_;
};

// A child that just aborts, as the hook child does after a failed exec.
void abort_in_a_child()
{
    pid_t pid = fork();
    if (pid == 0)
        abort();
    int status = 0;
    // A failed ASSERT returns from this function only, so the caller wraps the call in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);
}

TEST(hook_run, returns_the_exit_status_and_prints_nothing)
{
    temp_dir dir;
    for (int status : {0, 1, 255}) {
        std::string hook = write_script(dir, "hook" + std::to_string(status),
                                        "exit " + std::to_string(status));
        testing::internal::CaptureStderr();
        EXPECT_EQ(run_begin(hook), status);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
}

TEST(hook_run, a_hook_killed_by_a_signal_ended_abnormally)
{
    temp_dir dir;
    // $$ is the shell's own process id: the script kills itself, WIFEXITED is false, and hook_run
    // gives -1 instead of a status.
    std::string hook = write_script(dir, "hook", "kill -KILL $$");
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_begin(hook), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              line("hook_run: " + hook + " terminated abnormally"));
}

TEST(hook_run, a_program_that_cannot_be_executed_gives_two_lines)
{
    no_core_files guard;
    temp_dir dir;
    std::string missing = dir / "missing";
    std::string not_executable = dir / "plain";
    std::ofstream(not_executable) << "#!/bin/sh\nexit 0\n";
    chmod(not_executable.c_str(), 0644);
    for (const auto &[path, error] : std::vector<std::pair<std::string, std::string>>{
             {missing, "No such file or directory"},
             {not_executable, "Permission denied"}}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(run_begin(path), -1);
        // Two processes write these lines. The child reports the failed execl and aborts; the
        // parent, back from waitpid, sees a signal instead of an exit and adds the second, so the
        // order is fixed.
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  line("hook_run: failed to execute " + path + ": " + error) +
                      line("hook_run: " + path + " terminated abnormally"));
    }
}

// Started with SIGCHLD ignored, the kernel would reap the hook before it
// could be waited for.
TEST(hook_run, an_inherited_ignored_sigchld_does_not_lose_the_exit_status)
{
    temp_dir dir;
    std::string hook = write_script(dir, "hook", "exit 3");
    sighandler_t saved = signal(SIGCHLD, SIG_IGN);
    testing::internal::CaptureStderr();
    int r = run_begin(hook);
    std::string err = testing::internal::GetCapturedStderr();
    // hook_run leaves SIGCHLD at its default action, so the earlier disposition has to be put back
    // here.
    signal(SIGCHLD, saved);
    EXPECT_EQ(r, 3);
    EXPECT_EQ(err, "");
}

// The child that aborts after a failed exec holds both keys in its memory.
TEST(hook_run, a_hook_that_cannot_be_executed_leaves_no_core_file)
{
    core_files_here here;
    ASSERT_NO_FATAL_FAILURE(abort_in_a_child());
    // Taking the cores also deletes the one from the trial abort, so a core found in the loop can
    // only come from hook_run's child.
    if (!here.take_cores())
        GTEST_SKIP() << "an aborting child leaves no core file in its working directory "
                        "here (see RLIMIT_CORE and /proc/sys/kernel/core_pattern)";

    std::string directory = here.dir() / "a-directory";
    ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
    std::string no_interpreter = here.dir() / "no-interpreter";
    write_file(no_interpreter, "exit 0\n", 0755);
    // Both files fail inside execl, for different reasons: a directory cannot be executed, and a
    // file without a "#!" line has no known format. Unlike execlp, execl does not fall back to a
    // shell for the latter.
    for (const auto &[path, error] : std::vector<std::pair<std::string, std::string>>{
             {directory, "Permission denied"}, {no_interpreter, "Exec format error"}}) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(run_begin(path), -1);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  line("hook_run: failed to execute " + path + ": " + error) +
                      line("hook_run: " + path + " terminated abnormally"));
        EXPECT_FALSE(here.take_cores()) << path;
    }
}

TEST(hook_run, passes_the_five_texts_as_they_are_without_a_shell)
{
    temp_dir dir;
    std::string out = dir / "args";
    // The script writes the argument count, then each argument in brackets on its own line, as
    // printf repeats its format. The brackets make the empty last argument visible as "[]".
    std::string hook = write_script(
        dir, "hook", "printf '%s\\n' \"$#\" > '" + out + "'\nprintf '[%s]\\n' \"$@\" >> '" + out + "'");
    // A shell evaluating this text would create the file x, so the absence of x at the end shows
    // that the substitution never ran.
    std::string injected = "$(touch " + (dir / "x") + ")*";
    EXPECT_EQ(hook_run(hook.c_str(), "done", "http-01", "a b.example", injected.c_str(), ""),
              0);
    EXPECT_EQ(file_text(out), "5\n[done]\n[http-01]\n[a b.example]\n[" + injected + "]\n[]\n");
    EXPECT_FALSE(std::ifstream(dir / "x").good());
}

TEST(hook_run, a_name_without_a_slash_is_not_looked_up_in_the_search_path)
{
    no_core_files guard;
    temp_dir dir;
    std::string out = dir / "ran";
    write_script(dir, "local-hook", "echo \"$1\" > '" + out + "'");
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    // execl takes a name without a slash relative to the working directory, so "local-hook" is
    // found only from here.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);

    EXPECT_EQ(hook_run("local-hook", "failed", "dns-01", "example.com", "t", "k"), 0);
    testing::internal::CaptureStderr();
    // No file called "true" exists in this directory, so the call must fail even where the search
    // path has such a program.
    int r = hook_run("true", "begin", "dns-01", "example.com", "t", "k");
    std::string err = testing::internal::GetCapturedStderr();

    ASSERT_EQ(chdir(saved), 0);
    EXPECT_EQ(file_text(out), "failed\n");
    EXPECT_EQ(r, -1);
    EXPECT_EQ(err, line("hook_run: failed to execute true: No such file or directory") +
                       line("hook_run: true terminated abnormally"));
}

} // namespace
