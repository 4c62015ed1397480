#include "acme/hook.h"

#include <csignal>
#include <cstdlib>
#include <err.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

int hook_run(const char *path, const char *method, const char *type,
             const char *ident, const char *token, const char *key_auth)
{
    // An ignored SIGCHLD, inherited from whoever started velko, makes the
    // kernel reap the hook itself, and waitpid would then find no child.
    // The hook starts with the default action too.
    signal(SIGCHLD, SIG_DFL);
    pid_t pid = fork();
    if (pid < 0) {
        warn("hook_run: fork failed");
        return -1;
    }
    if (pid == 0) {
        execl(path, path, method, type, ident, token, key_auth,
              static_cast<char *>(nullptr));
        warn("hook_run: failed to execute %s", path);
        // The child's memory holds the account key and the certificate
        // key; the abort must not write them to a core file.
        prctl(PR_SET_DUMPABLE, 0);
        // Never return into the parent's code: no atexit handlers, no
        // destructors, no second copy of buffered output.
        abort();
    }
    int status = 0;
    if (waitpid(pid, &status, 0) < 0) {
        warn("hook_run: waitpid failed");
        return -1;
    }
    if (!WIFEXITED(status)) {
        warnx("hook_run: %s terminated abnormally", path);
        return -1;
    }
    return WEXITSTATUS(status);
}
