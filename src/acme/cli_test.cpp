/*
 * Runs the built program as a child process and compares its standard error, standard output and
 * exit status with exact expectations. Cases that need only arguments sit in tables that share the
 * one exact_output body, while those that need files or looser matching are tests of their own
 * with a temporary directory. Each child run here is meant to end before run_command, so no server
 * is needed. The last two tests call validate_identifier and check_or_mkdir directly in the test
 * process.
 */
#include "acme/cli.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

#include "fixtures/process.h"

namespace {

// A second copy of the text in usage(), with the program name filled in. It is kept separate on
// purpose of comparison: a change on one side alone makes the tests fail.
const std::string USAGE =
    "usage: velko [-a|--acme-url URL] [-b|--bits BITS] [-c|--confdir DIR]\n"
    "\t[-d|--days DAYS] [-f|--force] [-h|--hook PROGRAM] [-m|--must-staple]\n"
    "\t[-n|--never-create] [-s|--staging] [-t|--type RSA | EC]\n"
    "\t[-v|--verbose ...] [-V|--version] [-y|--yes] [-?|--help]\n"
    "\tnew [EMAIL] | update [EMAIL] | deactivate | newkey |\n"
    "\tissue DOMAIN [ALTNAME ...] | revoke CERTFILE\n";

// The expected texts begin with "velko", which the program takes from the last part of its
// argv[0], so the binary has to be started under that name.
process_result velko(const std::vector<std::string> &args,
                     const std::string &input = "")
{
    return run_process(velko_binary(), args, input);
}

// One command line and everything it must produce. Standard output has no field because
// exact_output expects it to be empty in each case.
struct argv_case {
    std::vector<std::string> args;
    std::string err; // exact standard error
    int status;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// argv_case. The brackets make an empty argument visible as [] in a failure report.
void PrintTo(const argv_case &c, std::ostream *os)
{
    for (const std::string &a : c.args)
        *os << '[' << a << ']';
}

// Has no state of its own; it exists so that several tables can feed the same test body.
class exact_output : public testing::TestWithParam<argv_case> {};

TEST_P(exact_output, prints_exactly_and_exits)
{
    const argv_case &c = GetParam();
    process_result r = velko(c.args);
    EXPECT_EQ(r.err, c.err);
    // Even the version and the requested help go to standard error, so nothing may appear here.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, c.status);
}

// Follows VERSION_TEXT and has to be updated with it.
const std::string VERSION = "velko: version 1.0.19\n";

// Pins down what -V takes precedence over. It wins over an unknown command and over the size 100,
// which is only judged later, but not over "-b abc", which fails while the options are still being
// read.
INSTANTIATE_TEST_SUITE_P(
    version_and_help, exact_output,
    testing::Values(
        argv_case{{}, USAGE, 2},
        argv_case{{"-V"}, VERSION, 2},
        argv_case{{"--version"}, VERSION, 2},
        argv_case{{"-V", "new"}, VERSION, 2},
        argv_case{{"-V", "frobnicate"}, VERSION, 2},
        argv_case{{"-V", "-b", "100"}, VERSION, 2},
        argv_case{{"-b", "abc", "-V"}, "velko: BITS must be a positive integer\n", 2},
        argv_case{{"-?"}, USAGE, 2},
        argv_case{{"--help"}, USAGE, 2},
        argv_case{{"--help", "new"}, USAGE, 2}));

// The numbers sit on the borders of the checks. 8200 and 2040 are multiples of 8, so only the
// range can refuse them, while 2049 is in range and fails on the remainder. For days, 2147483647
// is the largest accepted value and 2147483648 the first refused; 4294967295 would become -1 if
// cut to 32 bits. Lines without a command word show that a bad value is reported ahead of the
// missing word.
INSTANTIATE_TEST_SUITE_P(
    option_values, exact_output,
    testing::Values(
        argv_case{{"-t", "EC", "-b", "2048", "new"},
                  "velko: BITS must be either 256 or 384 for EC keys\n", 2},
        argv_case{{"--type", "ec", "-b", "521", "new"},
                  "velko: BITS must be either 256 or 384 for EC keys\n", 2},
        argv_case{{"-b", "2049", "new"}, "velko: BITS must be a multiple of 8 for RSA keys\n", 2},
        argv_case{{"-b", "1024", "new"}, "velko: BITS must be between 2048 and 8192 for RSA keys\n", 2},
        argv_case{{"-b", "8200", "new"}, "velko: BITS must be between 2048 and 8192 for RSA keys\n", 2},
        argv_case{{"-t", "Rsa", "-b", "2040", "new"},
                  "velko: BITS must be between 2048 and 8192 for RSA keys\n", 2},
        argv_case{{"-b", "0"}, "velko: BITS must be a positive integer\n", 2},
        argv_case{{"-b", "-8"}, "velko: BITS must be a positive integer\n", 2},
        argv_case{{"-b", "2048k"}, "velko: BITS must be a positive integer\n", 2},
        argv_case{{"-b", ""}, "velko: BITS must be a positive integer\n", 2},
        argv_case{{"--bits=99999999999999999999"}, "velko: BITS must be a positive integer\n", 2},
        argv_case{{"-d", "0"}, "velko: DAYS must be a positive integer\n", 2},
        argv_case{{"-d", "4294967295"}, "velko: DAYS must be a positive integer\n", 2},
        argv_case{{"-d", "2147483648"}, "velko: DAYS must be a positive integer\n", 2},
        argv_case{{"-d", "9223372036854775808"}, "velko: DAYS must be a positive integer\n", 2},
        argv_case{{"-d", "30x"}, "velko: DAYS must be a positive integer\n", 2},
        argv_case{{"-t", "dsa"}, "velko: type must be either RSA or EC\n", 2},
        argv_case{{"-s", "-a", "https://x/dir"},
                  "velko: -a,--acme-url is incompatible with -s,--staging\n", 2},
        argv_case{{"--acme-url", "https://x/dir", "--staging"},
                  "velko: -s,--staging is incompatible with -a,--acme-url\n", 2},
        // Accepted values: the run goes on to the missing command word.
        argv_case{{"-b", "+2048"}, USAGE, 2},
        argv_case{{"-b", " 4096"}, USAGE, 2},
        argv_case{{"-b", "8192"}, USAGE, 2},
        argv_case{{"-t", "ec", "-b", "384"}, USAGE, 2},
        argv_case{{"-t", "EC"}, USAGE, 2},
        argv_case{{"-d", "2147483647"}, USAGE, 2},
        argv_case{{"-a", "https://a/dir", "-a", "https://b/dir", "-v", "-v", "-f", "-m", "-n", "-y"}, USAGE, 2}));

// Covers words in the wrong case, unknown words, and too few or too many operands for each
// command. "-v" alone gets past the check for an empty command line and fails later, when no word
// is left after the options.
INSTANTIATE_TEST_SUITE_P(
    command_words, exact_output,
    testing::Values(
        argv_case{{"NEW"}, USAGE, 2},
        argv_case{{"frobnicate"}, USAGE, 2},
        argv_case{{"issue"}, USAGE, 2},
        argv_case{{"revoke"}, USAGE, 2},
        argv_case{{"revoke", "a", "b"}, USAGE, 2},
        argv_case{{"new", "a@b", "c@d"}, USAGE, 2},
        argv_case{{"update", "a@b", "c@d"}, USAGE, 2},
        argv_case{{"deactivate", "x"}, USAGE, 2},
        argv_case{{"newkey", "x"}, USAGE, 2},
        argv_case{{"-v"}, USAGE, 2}));

// Each line must fail on its first bad name, with the exact reason. Pairs such as "example.com"
// and "ex/ample.com" show that later names are checked too, although only the first one forms a
// path. A name that is just ".." counts as a leading dot, not as an empty label.
INSTANTIATE_TEST_SUITE_P(
    names, exact_output,
    testing::Values(
        argv_case{{"issue", "*"}, "velko: '*.' only allowed at beginning in *\n", 2},
        argv_case{{"issue", "a*b"}, "velko: '*.' only allowed at beginning in a*b\n", 2},
        argv_case{{"issue", "a.*.b"}, "velko: '*.' only allowed at beginning in a.*.b\n", 2},
        argv_case{{"issue", ".example.com"}, "velko: '.' not allowed at beginning in .example.com\n", 2},
        argv_case{{"issue", ""}, "velko: empty name is not allowed\n", 2},
        argv_case{{"issue", "a b"}, "velko: invalid character ' ' in a b\n", 2},
        argv_case{{"issue", "example.com", "ex/ample.com"},
                  "velko: invalid character '/' in ex/ample.com\n", 2},
        argv_case{{"issue", "ok.example", "b:c"}, "velko: invalid character ':' in b:c\n", 2},
        // Empty labels would make IDENT "", "." or "..".
        argv_case{{"issue", "*."}, "velko: empty label not allowed in *.\n", 2},
        argv_case{{"issue", "*.."}, "velko: empty label not allowed in *..\n", 2},
        argv_case{{"issue", "*..."}, "velko: empty label not allowed in *...\n", 2},
        argv_case{{"issue", "a..b"}, "velko: empty label not allowed in a..b\n", 2},
        argv_case{{"issue", "example.com."}, "velko: empty label not allowed in example.com.\n", 2},
        argv_case{{"issue", "example.com", ".."}, "velko: '.' not allowed at beginning in ..\n", 2}));

TEST(options, parser_diagnostic_then_usage)
{
    // The wording of the first line belongs to getopt_long, so only its presence is tested. The
    // last case shows that an option after the command word is still parsed.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-h"}, {"--bogus"}, {"-x", "new"}, {"new", "--confdir"}}) {
        process_result r = velko(args);
        EXPECT_EQ(r.status, 2);
        // Must be an ASSERT: with a shorter output the unsigned subtraction below would wrap
        // around and substr would throw.
        ASSERT_GT(r.err.size(), USAGE.size());
        EXPECT_EQ(r.err.substr(r.err.size() - USAGE.size()), USAGE) << r.err;
        // The first newline has to sit directly before the usage text, which proves that there is
        // exactly one diagnostic line.
        EXPECT_EQ(r.err.find('\n'), r.err.size() - USAGE.size() - 1) << r.err;
    }
}

TEST(options, email_that_could_rewrite_the_payload_is_refused)
{
    // One sample each for the quote, the backslash and two control characters. The exact message
    // also shows that the email is refused before confdir is looked at.
    for (const char *email : {"a\"@b", "a\\@b", "a@b\n", "a\t@b"}) {
        process_result r = velko({"-c", "/nonexistent", "new", email});
        EXPECT_EQ(r.err, "velko: EMAIL must not hold '\"', '\\' or control characters\n");
        EXPECT_EQ(r.status, 2);
    }
}

TEST(startup, unreadable_certfile_is_refused_before_the_banner)
{
    // With -v the banner would be printed if the run got that far, so its absence from the exact
    // output proves the order.
    process_result r = velko({"-v", "revoke", "/nonexistent/cert.pem"});
    EXPECT_EQ(r.err, "velko: failed to read /nonexistent/cert.pem: No such file or directory\n");
    EXPECT_EQ(r.status, 2);
}

TEST(startup, banner_then_hook_check)
{
    temp_dir dir;
    std::string hook = dir / "hook";
    std::ofstream(hook) << "#!/bin/sh\n";
    // Readable but not executable, so the check for execute permission is the one that fails.
    chmod(hook.c_str(), 0644);
    process_result r = velko({"-v", "-h", hook, "-c", dir / "conf", "new"});
    EXPECT_EQ(r.status, 2);
    std::string banner = "velko: version 1.0.19 starting on ";
    ASSERT_EQ(r.err.substr(0, banner.size()), banner) << r.err;
    // The banner ends in the current time, so only its fixed beginning is compared and the rest of
    // that line is skipped.
    std::string rest = r.err.substr(r.err.find('\n') + 1);
    // Without any x bit even root may not execute it.
    EXPECT_EQ(rest, "velko: " + hook + ": Permission denied\n");
    struct stat st;
    // confdir would be created by new, so its absence shows that the hook is checked first.
    EXPECT_NE(stat((dir / "conf").c_str(), &st), 0) << "nothing may be created";
}

TEST(startup, empty_hook_path_is_checked_not_ignored)
{
    // Taking "" for "no hook" would turn a scripted run into one that waits
    // on the terminal.
    temp_dir dir;
    process_result r = velko({"-h", "", "-c", dir / "conf", "new"});
    // The empty path is printed between the two colons.
    EXPECT_EQ(r.err, "velko: : No such file or directory\n");
    EXPECT_EQ(r.status, 2);
    struct stat st;
    EXPECT_NE(stat((dir / "conf").c_str(), &st), 0) << "nothing may be created";
}

TEST(startup, missing_confdir_is_created_only_by_new)
{
    temp_dir dir;
    std::string conf = dir / "conf";
    // The runs share one path, and each relies on the earlier ones not having created it. issue
    // belongs here because it may create its certificate directories but not confdir, which is
    // checked first.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-c", conf, "update"},
          {"-c", conf, "deactivate"},
          {"-c", conf, "-n", "new"},
          {"-c", conf, "issue", "example.com"}}) {
        process_result r = velko(args);
        EXPECT_EQ(r.err, "velko: failed to access " + conf + "\n");
        EXPECT_EQ(r.status, 2);
    }
    struct stat st;
    EXPECT_NE(stat(conf.c_str(), &st), 0);
}

TEST(startup, confdir_that_is_a_file)
{
    temp_dir dir;
    std::string conf = dir / "conf";
    std::ofstream(conf) << "x";
    // The path exists, so nothing is created and the directory test after stat is what refuses it.
    process_result r = velko({"-c", conf, "update"});
    EXPECT_EQ(r.err, "velko: " + conf + " is not a directory\n");
    EXPECT_EQ(r.status, 2);
}

TEST(startup, missing_account_key_is_not_generated_outside_new)
{
    temp_dir dir;
    std::string conf = dir / "conf";
    // Both directories are made in advance so that the run gets as far as loading the key.
    mkdir(conf.c_str(), 0755);
    mkdir((conf + "/private").c_str(), 0700);
    process_result r = velko({"-c", conf, "update"});
    EXPECT_EQ(r.err, "velko: key_load: " + conf + "/private/key.pem does not exist\n");
    EXPECT_EQ(r.status, 2);
    struct stat st;
    // Besides the message, this makes sure that no key was written on the way to the error.
    EXPECT_NE(stat((conf + "/private/key.pem").c_str(), &st), 0);
}

} // namespace

// In-process checks of the small helpers.
TEST(validate_identifier, accepts_ordinary_and_wildcard_names)
{
    // Mixed case, '_' and a dotted number all pass, since the check looks at characters and labels
    // and not at whether the name could exist.
    for (const char *name : {"example.com", "*.example.com", "Ex-am_ple.COM", "a", "*.a",
                             "xn--bcher-kva.example", "1.2.3.4"})
        EXPECT_TRUE(validate_identifier(name)) << name;
}

TEST(check_or_mkdir, creates_with_mode_and_never_changes_an_existing_directory)
{
    temp_dir dir;
    std::string path = dir / "made";
    // The umask belongs to the whole process and affects mkdir, so a known value is set: 0700 with
    // 022 removed stays 0700.
    mode_t old = umask(022);
    EXPECT_TRUE(check_or_mkdir(true, path, 0700));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // Differs from the 0700 asked for in the next call, so a function that reset the mode would be
    // noticed.
    chmod(path.c_str(), 0750);
    EXPECT_TRUE(check_or_mkdir(true, path, 0700));
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_FALSE(check_or_mkdir(false, dir / "absent", 0700));
    // The call before created nothing, so the parent is still missing, and mkdir doesn't create
    // intermediate levels.
    EXPECT_FALSE(check_or_mkdir(true, dir / "absent/deeper", 0700));
    umask(old);
}
