// The command line and the flow of one run.
#pragma once

#include <string>
#include <sys/types.h>

inline constexpr long DEFAULT_DAYS = 30;
inline constexpr long DEFAULT_RSA_BITS = 2048;
inline constexpr long DEFAULT_EC_BITS = 256;
inline constexpr long RSA_BITS_MIN = 2048;
inline constexpr long RSA_BITS_MAX = 8192;
inline constexpr const char *VERSION_TEXT = "version 1.0.19";
inline constexpr const char *DEFAULT_CONFDIR = "/etc/ssl/velko";
inline constexpr const char *PRODUCTION_DIRECTORY_URL =
    "https://acme-v02.api.letsencrypt.org/directory";
inline constexpr const char *STAGING_DIRECTORY_URL =
    "https://acme-staging-v02.api.letsencrypt.org/directory";
inline constexpr int REVOKE_REASON = 0;

// Exit statuses.
inline constexpr int EXIT_DONE = 0;
inline constexpr int EXIT_STILL_VALID = 1;
inline constexpr int EXIT_FAILURE_STATUS = 2;

// Writes the usage text to standard error.
void usage(const char *program);

// True when name may be ordered: letters, digits, '-', '_' and inner '.',
// with an optional leading "*.", and no empty label. Prints why not.
bool validate_identifier(const char *name);

// True when path is a directory, creating it with mode when it is missing
// and may_create is set. Prints why not.
bool check_or_mkdir(bool may_create, const std::string &path, mode_t mode);

// Runs one command and returns the exit status.
int velko_main(int argc, char **argv);
