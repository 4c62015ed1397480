// The hook program that sets challenges up and tears them down.
#pragma once

// Runs path directly (no shell, no search path) with the five arguments
// method ("begin", "done" or "failed"), challenge type, identifier, token
// and key authorization, and waits for it. Returns its exit status (0 to
// 255), or -1 after a line when it could not be started or waited for, or
// ended other than by exiting.
int hook_run(const char *path, const char *method, const char *type,
             const char *ident, const char *token, const char *key_auth);
