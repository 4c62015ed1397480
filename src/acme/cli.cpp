/*
 * Turns an argument vector into one command against an ACME server and one exit status. velko_main
 * starts the libraries and hands over to run, which reads the options and command words into an
 * acme_state and a run_settings. Only when these have been accepted does it print the banner,
 * check the hook, work out the directory names, load the account key and dispatch through
 * run_command. This order lets a mistyped command line end before a directory or key is created.
 * The step that fails prints the reason, and its false result travels up as status 2.
 */
#include "acme/cli.h"

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <curl/curl.h>
#include <err.h>
#include <getopt.h>
#include <optional>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "acme/account.h"
#include "acme/identifier.h"
#include "acme/keychange.h"
#include "acme/order.h"
#include "acme/request.h"
#include "acme/revoke.h"
#include "acme/state.h"
#include "crypto/cert.h"
#include "crypto/key.h"
#include "support/msg.h"

namespace {

// The command words, a closed set.
enum class command_word { new_account, update, deactivate, newkey, issue, revoke };

// Pairs a word as typed with its command. Adding a command means a new enumerator, a row here, and
// a case in both read_command_words and run_command.
struct command_name {
    const char *word;
    command_word command;
};

const command_name COMMAND_WORDS[] = {
    {"new", command_word::new_account}, {"update", command_word::update},
    {"deactivate", command_word::deactivate}, {"newkey", command_word::newkey},
    {"issue", command_word::issue}, {"revoke", command_word::revoke},
};

// Matches the whole word and its case, so "NEW" gives nullopt and the caller falls back to the
// usage text.
std::optional<command_word> find_command(const char *word)
{
    for (const command_name &entry : COMMAND_WORDS)
        if (strcmp(entry.word, word) == 0)
            return entry.command;
    return std::nullopt;
}

// Everything the command line decides besides what goes into the state.
struct run_settings {
    key_type type = KEY_TYPE_RSA;
    // Zero means that no -b was given. parse_positive refuses 0, so a user can't produce this
    // value, and check_key_size replaces it with the default for the chosen type.
    long bits = 0;
    long days = DEFAULT_DAYS;
    bool force = false;
    bool must_staple = false;
    bool never_create = false;
    bool staging = false;
    // Kept apart from directory_url, which holds a default from the start and so can't show
    // whether -a was used. Together with staging it lets either option detect the other, whichever
    // comes first.
    bool acme_url_given = false;
    bool yes = false;
    bool version = false;
    command_word command = command_word::new_account;
    std::string certfile;
};

// A colon marks an option that takes an argument. The '?' is listed as an option of its own, and
// getopt_long also returns '?' for an error, so both end in the default case of read_options.
const char *const SHORT_OPTIONS = "a:b:c:d:f?h:mnst:vVy";

// With a null flag pointer getopt_long returns the letter in the last column, so long and short
// forms share one switch. The zero row ends the table and must stay last.
const struct option LONG_OPTIONS[] = {
    {"acme-url", required_argument, nullptr, 'a'},
    {"bits", required_argument, nullptr, 'b'},
    {"confdir", required_argument, nullptr, 'c'},
    {"days", required_argument, nullptr, 'd'},
    {"force", no_argument, nullptr, 'f'},
    {"help", no_argument, nullptr, '?'},
    {"hook", required_argument, nullptr, 'h'},
    {"must-staple", no_argument, nullptr, 'm'},
    {"never-create", no_argument, nullptr, 'n'},
    {"staging", no_argument, nullptr, 's'},
    {"type", required_argument, nullptr, 't'},
    {"verbose", no_argument, nullptr, 'v'},
    {"version", no_argument, nullptr, 'V'},
    {"yes", no_argument, nullptr, 'y'},
    {nullptr, 0, nullptr, 0},
};

// Starts the HTTP and crypto libraries; shuts both down when the run ends.
class library_session {
public:
    // Both libraries are already running when run creates this object; it only carries the duty to
    // stop them. It can't be copied, because a second destructor would shut them down twice.
    library_session() = default;
    library_session(const library_session &) = delete;
    library_session &operator=(const library_session &) = delete;
    // Stops the libraries in the reverse of the order in which velko_main started them.
    ~library_session()
    {
        crypto_deinit();
        curl_global_cleanup();
    }
};

// The usage text's status: the run ends with it.
int usage_status(const char *program)
{
    usage(program);
    return EXIT_FAILURE_STATUS;
}

// A whole decimal argument in 1..INT_MAX. Larger values are refused rather
// than wrapped: a day count that wrapped negative would keep an expired
// certificate.
bool parse_positive(const char *text, long *value)
{
    // strtol reports overflow only through errno and doesn't clear it on success, so a stale value
    // would look like a failure.
    errno = 0;
    char *end = nullptr;
    long parsed = strtol(text, &end, 10);
    // An empty argument leaves end at text, and "2048k" leaves it at the 'k'; both are refused.
    // strtol itself skips leading blanks and a plus sign, so " 4096" and "+2048" pass. The INT_MAX
    // bound is what makes the later casts of bits and days to int lossless. On failure *value
    // keeps its old content.
    if (errno != 0 || end == text || *end != '\0' || parsed <= 0 ||
        parsed > INT_MAX)
        return false;
    *value = parsed;
    return true;
}

// Reads the options. Returns false when the run must end with status 2.
bool read_options(int argc, char **argv, const char *program,
                  acme_state &state, run_settings &settings)
{
    int c;
    // Options are handled in the order given, so the first bad one decides the message. When the
    // loop ends, optind points at the first command word, which run relies on.
    while ((c = getopt_long(argc, argv, SHORT_OPTIONS, LONG_OPTIONS, nullptr)) != -1) {
        switch (c) {
        case 'a':
            if (settings.staging) {
                warnx("-a,--acme-url is incompatible with -s,--staging");
                return false;
            }
            // A repeated -a simply overwrites the earlier URL, so the last one wins.
            state.directory_url = optarg;
            settings.acme_url_given = true;
            break;
        case 'b':
            if (!parse_positive(optarg, &settings.bits)) {
                warnx("BITS must be a positive integer");
                return false;
            }
            break;
        case 'c':
            state.confdir = optarg;
            break;
        case 'd':
            if (!parse_positive(optarg, &settings.days)) {
                warnx("DAYS must be a positive integer");
                return false;
            }
            break;
        case 'f':
            settings.force = true;
            break;
        case 'h':
            state.hook = optarg;
            break;
        case 'm':
            settings.must_staple = true;
            break;
        case 'n':
            settings.never_create = true;
            break;
        case 's':
            if (settings.acme_url_given) {
                warnx("-s,--staging is incompatible with -a,--acme-url");
                return false;
            }
            state.directory_url = STAGING_DIRECTORY_URL;
            settings.staging = true;
            break;
        case 't':
            if (strcasecmp(optarg, "RSA") == 0) {
                settings.type = KEY_TYPE_RSA;
            } else if (strcasecmp(optarg, "EC") == 0) {
                settings.type = KEY_TYPE_EC;
            } else {
                warnx("type must be either RSA or EC");
                return false;
            }
            break;
        case 'v':
            verbosity++;
            break;
        case 'V':
            // Only recorded here, so a malformed option after -V is still reported. run acts on it
            // once all options have been read.
            settings.version = true;
            break;
        case 'y':
            settings.yes = true;
            break;
        default: // -?, --help, or the parser has printed its diagnostic
            usage(program);
            return false;
        }
    }
    return true;
}

// Runs after all options are read, because the allowed sizes depend on the type and -b may come
// before -t. For example, "-t EC" alone gives 256, while "-b 2048 -t EC" is refused.
bool check_key_size(run_settings &settings)
{
    if (settings.type == KEY_TYPE_EC) {
        if (settings.bits == 0)
            settings.bits = DEFAULT_EC_BITS;
        if (settings.bits != 256 && settings.bits != 384) {
            warnx("BITS must be either 256 or 384 for EC keys");
            return false;
        }
        return true;
    }
    if (settings.bits == 0)
        settings.bits = DEFAULT_RSA_BITS;
    if (settings.bits < RSA_BITS_MIN || settings.bits > RSA_BITS_MAX) {
        warnx("BITS must be between %ld and %ld for RSA keys", RSA_BITS_MIN,
              RSA_BITS_MAX);
        return false;
    }
    // Tested after the range, so 2040, a multiple of 8, gets the range message, while 2049 is
    // within range but leaves a remainder of 1 and is refused here.
    if (settings.bits % 8 != 0) {
        warnx("BITS must be a multiple of 8 for RSA keys");
        return false;
    }
    return true;
}

// The EMAIL goes into a JSON payload as typed, so it must not be able to
// end its string or add members.
bool check_email(const std::string &email)
{
    if (json_safe(email))
        return true;
    warnx("EMAIL must not hold '\"', '\\' or control characters");
    return false;
}

// usage asks run to print the usage text; refused means that the specific reason has already been
// printed, so run only returns the status.
enum class words_result { ok, usage, refused };

// Checks the number of operands for the command before looking at their content, then stores them
// where the later steps expect them: the email, names and cert_ident in state, the certificate
// path in settings.
words_result read_command_words(int count, char **words, acme_state &state,
                                run_settings &settings)
{
    if (count < 1)
        return words_result::usage;
    std::optional<command_word> command = find_command(words[0]);
    if (!command)
        return words_result::usage;
    settings.command = *command;
    int extra = count - 1;
    switch (*command) {
    case command_word::new_account:
    case command_word::update:
        if (extra > 1)
            return words_result::usage;
        if (extra == 1) {
            state.email = words[1];
            if (!check_email(state.email))
                return words_result::refused;
        }
        return words_result::ok;
    case command_word::deactivate:
    case command_word::newkey:
        return extra == 0 ? words_result::ok : words_result::usage;
    case command_word::revoke:
        if (extra != 1)
            return words_result::usage;
        settings.certfile = words[1];
        // Tested this early so that an unreadable certificate ends the run before the banner, the
        // account key and the server come into play.
        if (access(settings.certfile.c_str(), R_OK) != 0) {
            warn("failed to read %s", settings.certfile.c_str());
            return words_result::refused;
        }
        return words_result::ok;
    case command_word::issue:
        if (extra < 1)
            return words_result::usage;
        // Stops at the first bad name, for which validate_identifier has already printed the
        // reason. The order given is kept, and the first name goes on to decide the directory
        // names.
        for (int i = 1; i < count; i++) {
            if (!validate_identifier(words[i]))
                return words_result::refused;
            state.names.emplace_back(words[i]);
        }
        const std::string &domain = state.names.front();
        // "*.example.com" loses its first two characters and becomes "example.com", which keeps
        // the '*' out of directory names. The entry in names keeps its wildcard. As first names,
        // "example.com" and "*.example.com" therefore lead to the same directories.
        state.cert_ident = domain.starts_with("*.") ? domain.substr(2) : domain;
        return words_result::ok;
    }
    return words_result::usage;
}

void print_banner()
{
    time_t now = time(nullptr);
    // Fixes the day and month names that strftime writes to English, whatever the user's locale.
    setlocale(LC_TIME, "C");
    // Starts as an empty string so that the banner can still be printed when localtime_r fails.
    char when[256] = "";
    struct tm local;
    if (localtime_r(&now, &local) != nullptr)
        strftime(when, sizeof when, "%a, %d %b %Y %H:%M:%S %z", &local);
    msg(1, "%s starting on %s", VERSION_TEXT, when);
}

// No hook is fine, but a hook given as an empty path is still tested and fails, because the
// optional holds a value.
bool check_hook(const std::optional<std::string> &hook)
{
    if (!hook || access(hook->c_str(), R_OK | X_OK) == 0)
        return true;
    warn("%s", hook->c_str());
    return false;
}

// Needs the final confdir and cert_ident, so it runs after the options and the command words. With
// confdir "/x" and cert_ident "example.com" it gives "/x/private", "/x/private/example.com" and
// "/x/example.com". Commands other than issue leave cert_ident empty and get only the first.
void build_directory_names(acme_state &state)
{
    state.keydir = state.confdir + "/private";
    if (state.cert_ident.empty())
        return;
    state.cert_keydir = state.confdir + "/private/" + state.cert_ident;
    state.certdir = state.confdir + "/" + state.cert_ident;
}

// confdir, keydir and the account key; only `new` without -n may create them.
bool set_up_account_key(acme_state &state, const run_settings &settings)
{
    bool may_create =
        settings.command == command_word::new_account && !settings.never_create;
    // The parent comes first because mkdir creates a single level. The private directory is open
    // to its owner only.
    if (!check_or_mkdir(may_create, state.confdir, 0755) ||
        !check_or_mkdir(may_create, state.keydir, 0700))
        return false;
    // KEY_TYPE_NONE makes a missing key an error instead of a reason to generate one, so a
    // mistyped confdir can't quietly lead to a fresh account key.
    state.account_key =
        key_load(may_create ? settings.type : KEY_TYPE_NONE,
                 static_cast<int>(settings.bits), "%s/key.pem", state.keydir.c_str());
    return state.account_key != nullptr;
}

// The certificate directories and key of `issue`.
bool set_up_certificate_key(acme_state &state, const run_settings &settings)
{
    // Unlike the account key, these may be created without the new command. cert_keydir lies
    // inside keydir, which set_up_account_key has checked by then.
    bool may_create = !settings.never_create;
    if (!check_or_mkdir(may_create, state.cert_keydir, 0700) ||
        !check_or_mkdir(may_create, state.certdir, 0755))
        return false;
    state.cert_key =
        key_load(settings.never_create ? KEY_TYPE_NONE : settings.type,
                 static_cast<int>(settings.bits), "%s/key.pem",
                 state.cert_keydir.c_str());
    return state.cert_key != nullptr;
}

int exit_status(bool done)
{
    return done ? EXIT_DONE : EXIT_FAILURE_STATUS;
}

// Fetches the directory and finds the account of the account key: what
// every command but `new` starts with.
bool reach_account(acme_state &state)
{
    return acme_bootstrap(state) && account_retrieve(state);
}

// A certificate that is still good for every name stays in use unless -f;
// otherwise a new one is ordered.
int run_issue(acme_state &state, const run_settings &settings)
{
    if (!set_up_certificate_key(state, settings))
        return EXIT_FAILURE_STATUS;
    const char *certdir = state.certdir.c_str();
    msg(1, "checking existence and expiration of %s/cert.pem", certdir);
    // The certificate key is loaded beforehand because this check takes it too. A key size or type
    // given on the command line plays no part in the check itself.
    if (cert_valid(state.certdir, &state.names, static_cast<int>(settings.days),
                   state.cert_key.get())) {
        if (!settings.force) {
            msg(1, "skipping %s/cert.pem", certdir);
            // A status of its own lets a calling script tell "nothing to renew" from a new
            // certificate and from a failure. The return comes before reach_account.
            return EXIT_STILL_VALID;
        }
        msg(1, "forcing reissue of %s/cert.pem", certdir);
    }
    return exit_status(reach_account(state) && cert_issue(state, settings.must_staple));
}

// Runs the command and returns the exit status.
int run_command(acme_state &state, const run_settings &settings)
{
    // Each chain of && stops at the first step that fails, and exit_status turns that into status
    // 2. Only issue can also end with EXIT_STILL_VALID.
    switch (settings.command) {
    case command_word::new_account:
        return exit_status(acme_bootstrap(state) && account_new(state, settings.yes));
    case command_word::update:
        return exit_status(reach_account(state) && account_update(state));
    case command_word::deactivate:
        return exit_status(reach_account(state) && account_deactivate(state));
    case command_word::newkey:
        // set_up_account_key ignores the type for this command, as it only loads the present key.
        // The values of -t and -b take effect here.
        return exit_status(reach_account(state) &&
                           account_keychange(state, settings.never_create, settings.type,
                                             static_cast<int>(settings.bits)));
    case command_word::issue:
        return run_issue(state, settings);
    case command_word::revoke:
        return exit_status(reach_account(state) &&
                           cert_revoke(state, settings.certfile, REVOKE_REASON));
    }
    return EXIT_FAILURE_STATUS;
}

int run(int argc, char **argv, const char *program)
{
    // Declared first so that it is destroyed last, on each return path: state is gone before the
    // libraries are shut down.
    library_session libraries;
    acme_state state;
    // The defaults go in before the options are read, so that -a, -s and -c can overwrite them.
    state.directory_url = PRODUCTION_DIRECTORY_URL;
    state.confdir = DEFAULT_CONFDIR;
    run_settings settings;

    if (!read_options(argc, argv, program, state, settings))
        return EXIT_FAILURE_STATUS;
    // Comes before the size check and the command words, so "-V -b 100" and "-V frobnicate" still
    // print the version. The status is 2 here as well.
    if (settings.version) {
        msg(0, "%s", VERSION_TEXT);
        return EXIT_FAILURE_STATUS;
    }
    if (!check_key_size(settings))
        return EXIT_FAILURE_STATUS;
    switch (read_command_words(argc - optind, argv + optind, state, settings)) {
    case words_result::ok:
        break;
    case words_result::usage:
        return usage_status(program);
    case words_result::refused:
        return EXIT_FAILURE_STATUS;
    }
    print_banner();
    if (!check_hook(state.hook))
        return EXIT_FAILURE_STATUS;
    build_directory_names(state);
    if (!set_up_account_key(state, settings))
        return EXIT_FAILURE_STATUS;
    return run_command(state, settings);
}

bool libcurl_recent_enough()
{
    // Asks the library loaded at run time, not the headers used for the build. The number holds
    // one byte each for major, minor and patch: 0x07, 0x26 and 0x00 are 7, 38 and 0.
    const curl_version_info_data *info = curl_version_info(CURLVERSION_NOW);
    return info != nullptr && info->version_num >= 0x072600;
}

} // namespace

// cli_test.cpp holds a copy of this text and compares it exactly, so both must change together.
void usage(const char *program)
{
    fprintf(stderr,
            "usage: %s [-a|--acme-url URL] [-b|--bits BITS] [-c|--confdir DIR]\n"
            "\t[-d|--days DAYS] [-f|--force] [-h|--hook PROGRAM] [-m|--must-staple]\n"
            "\t[-n|--never-create] [-s|--staging] [-t|--type RSA | EC]\n"
            "\t[-v|--verbose ...] [-V|--version] [-y|--yes] [-?|--help]\n"
            "\tnew [EMAIL] | update [EMAIL] | deactivate | newkey |\n"
            "\tissue DOMAIN [ALTNAME ...] | revoke CERTFILE\n",
            program);
}

// check_identifier finds the fault and this function only words it. The character field is read
// for invalid_character alone.
bool validate_identifier(const char *name)
{
    identifier_check check = check_identifier(name, true);
    switch (check.fault) {
    case identifier_fault::none:
        return true;
    case identifier_fault::leading_dot:
        warnx("'.' not allowed at beginning in %s", name);
        break;
    case identifier_fault::empty_label:
        warnx("empty label not allowed in %s", name);
        break;
    case identifier_fault::misplaced_wildcard:
        warnx("'*.' only allowed at beginning in %s", name);
        break;
    case identifier_fault::invalid_character:
        warnx("invalid character '%c' in %s", check.character, name);
        break;
    case identifier_fault::empty_name:
        warnx("empty name is not allowed");
        break;
    }
    return false;
}

// The mode applies only to a directory created here, and the umask may narrow it; an existing
// directory keeps its permissions. The parent must already exist.
bool check_or_mkdir(bool may_create, const std::string &path, mode_t mode)
{
    const char *dir = path.c_str();
    if (access(dir, F_OK) != 0) {
        if (!may_create) {
            warnx("failed to access %s", dir);
            return false;
        }
        if (mkdir(dir, mode) != 0) {
            warn("failed to create %s", dir);
            return false;
        }
        msg(1, "created directory %s", dir);
    }
    struct stat st;
    // Runs for existing and new paths alike, so a plain file at path is caught. stat follows
    // symbolic links, so a link to a directory is accepted.
    if (stat(dir, &st) != 0) {
        warn("failed to stat %s", dir);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        warnx("%s is not a directory", dir);
        return false;
    }
    return true;
}

int velko_main(int argc, char **argv)
{
    static char fallback_name[] = "velko";
    // The caller of exec chooses argv[0] and may leave it out or empty. The replacement gives the
    // usage text and the diagnostics a name; it is static because the global pointer keeps
    // referring to it.
    if (argc < 1 || argv[0] == nullptr || argv[0][0] == '\0')
        program_invocation_short_name = fallback_name;
    const char *program = program_invocation_short_name;

    if (argc < 2)
        return usage_status(program);
    if (!libcurl_recent_enough()) {
        warnx("libcurl version 7.38.0 or later is required");
        return EXIT_FAILURE_STATUS;
    }
    if (curl_global_init(CURL_GLOBAL_ALL) != 0) {
        warnx("failed to initialize libcurl");
        return EXIT_FAILURE_STATUS;
    }
    if (!crypto_init()) {
        warnx("failed to initialize crypto library");
        // library_session doesn't exist until run starts, so curl has to be stopped by hand on
        // this path. After this point run's object does it.
        curl_global_cleanup();
        return EXIT_FAILURE_STATUS;
    }
    return run(argc, argv, program);
}
