#include "crypto/key.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <iterator>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fixtures/crypto_support.h"
#include "fixtures/files.h"

using namespace crypto_test;
namespace fs = std::filesystem;

namespace {

bool openssl_accepts_key(const std::string &path)
{
    std::string command =
        "openssl pkey -check -noout -in '" + path + "' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// The public parameters of a key, to tell whether two keys are the same.
std::string public_identity(gnutls_privkey_t key)
{
    std::string a, b;
    if (privkey_type(key) == KEY_TYPE_RSA)
        rsa_params(key, &a, &b);
    else
        ec_params(key, &a, &b);
    return a + "." + b;
}

struct load_result {
    privkey_ptr key;
    std::string err;
};

load_result load_capturing(key_type type, int bits, const std::string &path)
{
    testing::internal::CaptureStderr();
    privkey_ptr key = key_load(type, bits, "%s", path.c_str());
    return {std::move(key), testing::internal::GetCapturedStderr()};
}

} // namespace

TEST(CryptoInit, StartsAndStopsTheLibrary)
{
    testing::internal::CaptureStderr();
    EXPECT_TRUE(crypto_init());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    crypto_deinit();
}

TEST(GnutlsDatum2mem, CopiesReleasesAndKeepsTheSize)
{
    const std::string text = "-----BEGIN KEY-----";
    gnutls_datum_t datum;
    datum.data = static_cast<unsigned char *>(gnutls_malloc(text.size()));
    ASSERT_NE(datum.data, nullptr);
    memcpy(datum.data, text.data(), text.size());
    datum.size = static_cast<unsigned>(text.size());

    std::optional<secret_bytes> copy = gnutls_datum2mem(&datum);
    ASSERT_TRUE(copy);
    EXPECT_EQ(datum.data, nullptr);
    EXPECT_EQ(datum.size, text.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(copy->data()),
                          copy->size()),
              text);

    gnutls_datum_t empty{nullptr, 0};
    copy = gnutls_datum2mem(&empty);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->size(), 0u);
}

// Each row generates a key under a different file-creation mask.
TEST(KeyLoad, GeneratesSavesAndReadsBackAKey)
{
    struct row {
        key_type type;
        int bits;
        mode_t mask;
        std::string generating;
    };
    const std::vector<row> rows = {
        {KEY_TYPE_EC, 256, 0000, "generating new 256-bit EC key"},
        {KEY_TYPE_EC, 384, 0022, "generating new 384-bit EC key"},
        {KEY_TYPE_RSA, 2048, 0077, "generating new 2048-bit RSA key"},
    };
    verbosity_at loud(1);
    for (const row &r : rows) {
        SCOPED_TRACE(r.generating);
        temp_dir dir;
        std::string path = dir.file("key.pem");
        mode_t caller_mask = umask(r.mask);
        load_result loaded = load_capturing(r.type, r.bits, path);
        EXPECT_EQ(current_umask(), r.mask);
        umask(caller_mask);

        ASSERT_TRUE(loaded.key);
        EXPECT_EQ(loaded.err, lines({"loading key from " + path,
                                     path + " not found", r.generating,
                                     "key saved to " + path}));
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0400u);
        EXPECT_TRUE(openssl_accepts_key(path));
        // The file the key was written to first is gone.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

        unsigned bits = 0;
        int algorithm = gnutls_privkey_get_pk_algorithm(loaded.key.get(), &bits);
        if (r.type == KEY_TYPE_RSA) {
            EXPECT_EQ(algorithm, GNUTLS_PK_RSA);
            EXPECT_EQ(bits, 2048u);
        } else {
            EXPECT_EQ(ec_params(loaded.key.get(), nullptr, nullptr), r.bits);
        }

        // The key returned is the one in the file, and a second call loads
        // it without generating anything.
        std::string saved = file_text(path);
        load_result again = load_capturing(r.type, r.bits, path);
        ASSERT_TRUE(again.key);
        EXPECT_EQ(again.err, line("loading key from " + path));
        EXPECT_EQ(public_identity(again.key.get()),
                  public_identity(loaded.key.get()));
        EXPECT_EQ(file_text(path), saved);
    }
}

TEST(KeyLoad, ExistingFileIsLoadedWhateverTypeAndBitsSay)
{
    temp_dir dir;
    std::string path = dir.file("key.pem");
    gnutls_privkey_t p384 = shared_key(sample::p384);
    std::string pem = pem_of(p384);
    write_file(path, pem);

    verbosity_at loud(1);
    load_result loaded = load_capturing(KEY_TYPE_RSA, 4096, path);
    ASSERT_TRUE(loaded.key);
    EXPECT_EQ(loaded.err, line("loading key from " + path));
    EXPECT_EQ(ec_params(loaded.key.get(), nullptr, nullptr), 384);
    EXPECT_EQ(public_identity(loaded.key.get()), public_identity(p384));
    EXPECT_EQ(file_text(path), pem);
}

TEST(KeyLoad, MissingFileThatMayNotOrCannotBeGenerated)
{
    struct row {
        const char *name;
        key_type type;
        int bits;
        bool missing_dir;
        std::vector<std::string> tail; // after "not found"; %P is the path
    };
    const std::vector<row> rows = {
        {"KEY_TYPE_NONE", KEY_TYPE_NONE, 2048, false,
         {"key_load: %P does not exist"}},
        {"EC 521", KEY_TYPE_EC, 521, false,
         {"key_gen: EC key size must be either 256 or 384",
          "key_load: key_gen failed"}},
        {"unknown type", static_cast<key_type>(3), 2048, false,
         {"key_gen: only RSA/EC keys are supported", "key_load: key_gen failed"}},
        {"missing directory", KEY_TYPE_EC, 256, true,
         {"generating new 256-bit EC key",
          "key_gen: failed to create %P: No such file or directory",
          "key_load: key_gen failed"}},
    };
    verbosity_at loud(1);
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        temp_dir dir;
        std::string path =
            r.missing_dir ? dir.file("absent/key.pem") : dir.file("key.pem");
        std::vector<std::string> expected = {"loading key from " + path,
                                             path + " not found"};
        for (std::string text : r.tail) {
            if (size_t at = text.find("%P"); at != std::string::npos)
                text.replace(at, 2, path);
            expected.push_back(text);
        }
        mode_t mask = current_umask();
        load_result loaded = load_capturing(r.type, r.bits, path);
        EXPECT_FALSE(loaded.key);
        EXPECT_EQ(loaded.err, lines(expected));
        EXPECT_EQ(current_umask(), mask);
        EXPECT_TRUE(fs::is_empty(dir.path()));
    }
}

// The key path must never be created through a symlink; a dangling one reads
// as missing, refuses creation, and must not make key_load loop.
TEST(KeyLoad, DanglingSymlinkIsNotFollowed)
{
    temp_dir dir;
    std::string path = dir.file("key.pem");
    std::string target = dir.file("elsewhere.pem");
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);

    verbosity_at loud(1);
    load_result loaded = load_capturing(KEY_TYPE_EC, 256, path);
    EXPECT_FALSE(loaded.key);
    EXPECT_EQ(loaded.err,
              lines({"loading key from " + path, path + " not found",
                     "generating new 256-bit EC key",
                     "key_load: " + path + " still missing after key generation"}));
    EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path)));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// A symlink to a real key is read like the key itself.
TEST(KeyLoad, SymlinkToAnExistingKeyIsLoaded)
{
    temp_dir dir;
    std::string path = dir.file("key.pem");
    std::string target = dir.file("real.pem");
    write_file(target, pem_of(shared_key(sample::p256)));
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    load_result loaded = load_capturing(KEY_TYPE_EC, 256, path);
    ASSERT_TRUE(loaded.key);
    EXPECT_EQ(loaded.err, "");
    EXPECT_EQ(public_identity(loaded.key.get()),
              public_identity(shared_key(sample::p256)));
}

// A write cut short by the file size limit reports the error and removes the
// partial file. Run in a child so the limit stays there.
TEST(KeyLoad, FailedWriteLeavesNoFile)
{
    temp_dir dir;
    std::string path = dir.file("key.pem");
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipe_fds[0]);
        dup2(pipe_fds[1], STDERR_FILENO);
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = {64, 64};
        setrlimit(RLIMIT_FSIZE, &limit);
        privkey_ptr key = key_load(KEY_TYPE_EC, 256, "%s", path.c_str());
        _exit(key ? 0 : 1);
    }
    close(pipe_fds[1]);
    std::string err;
    char buf[512];
    for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;)
        err.append(buf, static_cast<size_t>(n));
    close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(err, lines({"key_gen: failed to write to " + path +
                              ": File too large",
                          "key_load: key_gen failed"}));
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(KeyLoad, UnusableExistingFilesAreReportedAndKept)
{
    const std::string curves =
        "ec_params: only \"prime256v1\" and \"secp384r1\" Elliptic Curves "
        "supported";
    // Import failures end in the library's own text, so only the start of
    // that one line is compared.
    const std::string import = "key_load: gnutls_privkey_import_x509_raw: ";
    struct row {
        const char *name;
        std::string content;
        std::vector<std::string> expected; // empty: one import failure line
    };
    const std::vector<row> rows = {
        {"empty file", "", {}},
        {"not PEM", "hello, world\n", {}},
        {"damaged PEM",
         "-----BEGIN PRIVATE KEY-----\nMIGHAgEAMBMGByqGSM49AgEG\n"
         "-----END PRIVATE KEY-----\n",
         {}},
        {"P-521 key", pem_of(shared_key(sample::p521)),
         {curves, "key_load: invalid key"}},
        {"Ed25519 key", pem_of(shared_key(sample::ed25519)),
         {"key_load: only RSA/EC keys are supported"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        temp_dir dir;
        std::string path = dir.file("key.pem");
        write_file(path, r.content);
        load_result loaded = load_capturing(KEY_TYPE_EC, 256, path);
        EXPECT_FALSE(loaded.key);
        if (r.expected.empty()) {
            std::string prefix = line(import);
            prefix.pop_back();
            EXPECT_TRUE(loaded.err.starts_with(prefix)) << loaded.err;
            EXPECT_EQ(std::count(loaded.err.begin(), loaded.err.end(), '\n'), 1);
        } else {
            EXPECT_EQ(loaded.err, lines(r.expected));
        }
        EXPECT_EQ(file_text(path), r.content);
    }
}

TEST(KeyLoad, UnreadablePathIsNotReplaced)
{
    temp_dir dir;
    std::string path = dir.file("key.pem");
    ASSERT_TRUE(fs::create_directory(path));
    load_result loaded = load_capturing(KEY_TYPE_EC, 256, path);
    EXPECT_FALSE(loaded.key);
    EXPECT_EQ(loaded.err,
              line("key_load: failed to read " + path + ": Is a directory"));
    EXPECT_TRUE(fs::is_empty(path));
}

TEST(KeyLoad, PathIsTakenFromTheFormat)
{
    temp_dir dir;
    std::string odd_dir = dir.file("100%s dir");
    ASSERT_TRUE(fs::create_directory(odd_dir));
    load_result loaded = load_capturing(KEY_TYPE_NONE, 0, odd_dir + "/key.pem");
    EXPECT_FALSE(loaded.key);
    EXPECT_EQ(loaded.err,
              line("key_load: " + odd_dir + "/key.pem does not exist"));

    testing::internal::CaptureStderr();
    privkey_ptr key =
        key_load(KEY_TYPE_EC, 256, "%s/%s.pem", odd_dir.c_str(), "key");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(key);
    EXPECT_TRUE(fs::exists(odd_dir + "/key.pem"));
}
