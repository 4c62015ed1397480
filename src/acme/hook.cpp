#include "acme/hook.h"

#include <cstdlib>
#include <err.h>
#include <sys/wait.h>
#include <unistd.h>

int hook_run(const char *path, const char *method, const char *type,
             const char *ident, const char *token, const char *key_auth)
{
    pid_t pid = fork();
    if (pid < 0) {
        warn("hook_run: fork failed");
        return -1;
    }
    if (pid == 0) {
        execl(path, path, method, type, ident, token, key_auth,
              static_cast<char *>(nullptr));
        warn("hook_run: failed to execute %s", path);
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
