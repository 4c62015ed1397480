// velko killed at every moment of a command, and run out of disk space:
// whatever happens, each file it manages is either the old one or the
// complete new one, and the next run succeeds.
//
// Two ways to kill:
// - at request N: the server holds its reply to the N-th request, tells the
//   test, and the test sends SIGKILL while velko waits for it;
// - at file step K: velko runs under ptrace, and is killed when it enters
//   the K-th call that changes a file in its directories (creating,
//   writing, syncing, closing, linking, renaming, removing), before the
//   kernel carries it out; one more run kills it right after the last
//   step. Stopping at the call itself makes every point reachable,
//   however short the window between two calls.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <cstring>
#include <sched.h>
#include <tuple>
#include <sstream>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fixtures/acme_flow.h"
#include "fixtures/files.h"
#include "fixtures/spawned_process.h"

namespace fs = std::filesystem;

namespace {

testing::Environment *const libraries = testing::AddGlobalTestEnvironment(new acme_libraries);

const std::vector<std::string> NAMES = {"example.org", "www.example.org"};
const std::string IDENT = "example.org";

// Paths below a run's root directory.
const std::string ACCOUNT_KEY = "conf/private/key.pem";
const std::string NEW_ACCOUNT_KEY = "conf/private/newkey.pem";
const std::string CERT_KEY = "conf/private/" + IDENT + "/key.pem";
const std::string CERT = "conf/" + IDENT + "/cert.pem";
const std::string CERT_TMP = "conf/" + IDENT + "/cert.pem.tmp";
const std::string CERTFILE = "site/cert.pem";

void make_dir(const std::string &path, mode_t mode)
{
    ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path;
}

// Every regular file below root, by its path relative to root.
using snapshot = std::map<std::string, std::string>;

snapshot take_snapshot(const std::string &root)
{
    snapshot files;
    for (const auto &entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            files[fs::relative(entry.path(), root).string()] =
                file_text(entry.path().string());
    return files;
}

std::optional<std::string> file_of(const snapshot &s, const std::string &path)
{
    auto found = s.find(path);
    if (found == s.end())
        return std::nullopt;
    return found->second;
}

// The files of s in directory dir (relative to root) named prefix-TIME.pem.
std::vector<std::string> timestamped(const snapshot &s, const std::string &dir,
                                     const std::string &prefix)
{
    std::vector<std::string> out;
    for (const auto &[path, text] : s) {
        fs::path p(path);
        std::string name = p.filename().string();
        if (p.parent_path().string() != dir || !name.starts_with(prefix + "-") ||
            !name.ends_with(".pem"))
            continue;
        std::string digits = name.substr(prefix.size() + 1, name.size() - prefix.size() - 5);
        if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos)
            out.push_back(path);
    }
    return out;
}

// The root of one run: ROOT/conf is the configuration directory, ROOT/hook
// a hook that accepts every challenge.
struct run_dir {
    temp_dir tmp;
    std::string root() const { return tmp.path(); }
    std::string operator/(const std::string &path) const { return tmp.path() + "/" + path; }
    run_dir()
    {
        make_dir(*this / "conf", 0755);
        make_dir(*this / "conf/private", 0700);
        write_file(*this / "hook", "#!/bin/sh\nexit 0\n", 0755);
    }
};

std::vector<std::string> velko_args(const acme_flow &server, const run_dir &d,
                                    const std::vector<std::string> &words)
{
    std::vector<std::string> args{"-a", server.directory_url(), "-c", d / "conf",
                                  "-h", d / "hook", "-t", "EC"};
    args.insert(args.end(), words.begin(), words.end());
    return args;
}

// Leak checking stops the process with ptrace at exit, which a traced
// process cannot allow.
spawn_options traced_options()
{
    spawn_options options;
    options.env = {"ASAN_OPTIONS=detect_leaks=0"};
    options.traced = true;
    return options;
}

// The call of a step ("linkat" of "linkat A -> B"): names may hold the
// second or a random part, which differ between runs.
std::string call_of(const std::string &step)
{
    return step.substr(0, step.find(' '));
}

std::string describe(const process_result &r)
{
    return "exit status " + std::to_string(r.status) + ", stderr:\n" + r.err;
}

// One command with its starting files, what may be on disk after a kill,
// and what the next run must leave.
class command_case {
public:
    virtual ~command_case() = default;
    virtual std::vector<std::string> words(const run_dir &d) const = 0;
    virtual acme_flow::settings server_settings() const { return {}; }
    // The fewest requests a successful run makes.
    virtual size_t min_requests() const = 0;
    // Writes the files the command starts with.
    virtual void prepare(run_dir &d) = 0;
    // After a kill: each file the command manages is the old one or the
    // complete new one.
    virtual void check_killed(const snapshot &after, const acme_flow &server) const = 0;
    // Whether the command is to be run again after the kill.
    virtual bool run_again(const snapshot &) const { return true; }
    // After the next, successful, run (before: the files it started with).
    virtual void check_recovered(const snapshot &before, const snapshot &after,
                                 const acme_flow &server) const = 0;
};

using case_factory = std::function<std::unique_ptr<command_case>()>;

struct named_case {
    std::string name;
    case_factory make;
};

std::string case_name(const testing::TestParamInfo<named_case> &info)
{
    return info.param.name;
}

void PrintTo(const named_case &c, std::ostream *os)
{
    *os << c.name;
}

// A key file is absent, or holds a key the library imports.
void expect_absent_or_key(const snapshot &s, const std::string &path)
{
    if (std::optional<std::string> text = file_of(s, path)) {
        EXPECT_TRUE(test_ca::is_key(*text)) << path << " is partial:\n" << *text;
    }
}

void expect_same(const snapshot &s, const std::string &path, const std::string &text)
{
    std::optional<std::string> found = file_of(s, path);
    ASSERT_TRUE(found.has_value()) << path << " is missing";
    EXPECT_EQ(*found, text) << path << " changed";
}

// `new` with no account key yet: the key is generated, then the account
// created.
class new_account : public command_case {
public:
    std::vector<std::string> words(const run_dir &) const override { return {"new"}; }
    acme_flow::settings server_settings() const override { return {.account_exists = false}; }
    size_t min_requests() const override { return 4; }
    void prepare(run_dir &) override {}
    void check_killed(const snapshot &after, const acme_flow &) const override
    {
        expect_absent_or_key(after, ACCOUNT_KEY);
    }
    void check_recovered(const snapshot &before, const snapshot &after,
                         const acme_flow &) const override
    {
        ASSERT_TRUE(file_of(after, ACCOUNT_KEY)) << "no account key after the run";
        EXPECT_TRUE(test_ca::is_key(*file_of(after, ACCOUNT_KEY)));
        if (std::optional<std::string> kept = file_of(before, ACCOUNT_KEY)) {
            EXPECT_EQ(*file_of(after, ACCOUNT_KEY), *kept) << "an existing key was replaced";
        }
    }
};

// Commands that start with an account key in place.
class with_account : public command_case {
public:
    void prepare(run_dir &d) override
    {
        account_key_ = test_ca::new_key_pem();
        write_file(d / ACCOUNT_KEY, account_key_, 0400);
    }

protected:
    std::string account_key_;
};

class update_contact : public with_account {
public:
    std::vector<std::string> words(const run_dir &) const override
    {
        return {"update", "admin@example.org"};
    }
    size_t min_requests() const override { return 4; }
    void check_killed(const snapshot &after, const acme_flow &) const override
    {
        expect_same(after, ACCOUNT_KEY, account_key_);
    }
    void check_recovered(const snapshot &, const snapshot &after,
                         const acme_flow &) const override
    {
        expect_same(after, ACCOUNT_KEY, account_key_);
    }
};

// `issue`, either the first one (no certificate key, no certificate) or a
// forced renewal of an installed certificate.
class issue_certificate : public with_account {
public:
    explicit issue_certificate(bool renewal) : renewal_(renewal) {}

    std::vector<std::string> words(const run_dir &) const override
    {
        std::vector<std::string> w{"-f", "issue"};
        w.insert(w.end(), NAMES.begin(), NAMES.end());
        return w;
    }
    size_t min_requests() const override { return 11; }

    void prepare(run_dir &d) override
    {
        with_account::prepare(d);
        if (!renewal_)
            return;
        make_dir(d / ("conf/private/" + IDENT), 0700);
        make_dir(d / ("conf/" + IDENT), 0755);
        cert_key_ = test_ca::new_key_pem();
        write_file(d / CERT_KEY, cert_key_, 0400);
        test_ca earlier;
        cert_ = earlier.issue_for(cert_key_, NAMES);
        write_file(d / CERT, cert_, 0444);
    }

    void check_killed(const snapshot &after, const acme_flow &server) const override
    {
        expect_same(after, ACCOUNT_KEY, account_key_);
        if (renewal_)
            expect_same(after, CERT_KEY, cert_key_);
        else
            expect_absent_or_key(after, CERT_KEY);
        std::optional<std::string> cert = file_of(after, CERT);
        std::optional<std::string> issued = server.issued_chain();
        if (renewal_) {
            ASSERT_TRUE(cert.has_value()) << "cert.pem is gone";
        }
        if (cert && !(renewal_ && *cert == cert_)) {
            EXPECT_TRUE(issued && *cert == *issued)
                << "cert.pem is neither the old nor the new certificate:\n" << *cert;
        }
        for (const std::string &backup : timestamped(after, "conf/" + IDENT, "cert")) {
            EXPECT_TRUE(renewal_ && after.at(backup) == cert_)
                << backup << " is not the old certificate";
        }
    }

    void check_recovered(const snapshot &before, const snapshot &after,
                         const acme_flow &server) const override
    {
        std::optional<std::string> issued = server.issued_chain();
        ASSERT_TRUE(issued.has_value());
        expect_same(after, CERT, *issued);
        EXPECT_FALSE(file_of(after, CERT_TMP)) << "cert.pem.tmp left behind";
        expect_same(after, ACCOUNT_KEY, account_key_);
        if (std::optional<std::string> key = file_of(before, CERT_KEY); key && test_ca::is_key(*key))
            expect_same(after, CERT_KEY, *key);
        // The certificate installed before this run is kept as a backup.
        if (std::optional<std::string> previous = file_of(before, CERT)) {
            bool kept = false;
            for (const std::string &backup : timestamped(after, "conf/" + IDENT, "cert"))
                kept = kept || after.at(backup) == *previous;
            EXPECT_TRUE(kept) << "the previous cert.pem has no backup";
        }
    }

private:
    bool renewal_;
    std::string cert_key_;
    std::string cert_;
};

// `newkey`, with or without a newkey.pem left by an earlier attempt.
class change_key : public with_account {
public:
    explicit change_key(bool leftover) : leftover_(leftover) {}

    std::vector<std::string> words(const run_dir &) const override { return {"newkey"}; }
    size_t min_requests() const override { return 4; }

    void prepare(run_dir &d) override
    {
        with_account::prepare(d);
        if (leftover_) {
            new_key_ = test_ca::new_key_pem();
            write_file(d / NEW_ACCOUNT_KEY, new_key_, 0400);
        }
    }

    void check_killed(const snapshot &after, const acme_flow &) const override
    {
        std::optional<std::string> key = file_of(after, ACCOUNT_KEY);
        ASSERT_TRUE(key.has_value()) << "key.pem is gone";
        expect_absent_or_key(after, NEW_ACCOUNT_KEY);
        if (leftover_ && file_of(after, NEW_ACCOUNT_KEY)) {
            EXPECT_EQ(*file_of(after, NEW_ACCOUNT_KEY), new_key_) << "newkey.pem changed";
        }
        // The backup is made before the request, so a kill after it may
        // leave key-TIME.pem beside an unchanged key.pem.
        for (const std::string &backup : timestamped(after, "conf/private", "key")) {
            EXPECT_EQ(after.at(backup), account_key_) << backup << " is not the old key";
        }
        if (*key == account_key_)
            return;
        // key.pem moved on: it is the complete new key, and the old one is
        // kept.
        EXPECT_TRUE(test_ca::is_key(*key)) << "key.pem is partial:\n" << *key;
        if (leftover_) {
            EXPECT_EQ(*key, new_key_);
        }
        EXPECT_FALSE(file_of(after, NEW_ACCOUNT_KEY)) << "newkey.pem is also still there";
        EXPECT_EQ(timestamped(after, "conf/private", "key").size(), 1u)
            << "the old key has no backup";
    }

    void check_recovered(const snapshot &before, const snapshot &after,
                         const acme_flow &server) const override
    {
        std::optional<std::string> key = file_of(after, ACCOUNT_KEY);
        ASSERT_TRUE(key.has_value());
        EXPECT_TRUE(test_ca::is_key(*key));
        EXPECT_NE(*key, *file_of(before, ACCOUNT_KEY)) << "key.pem did not change";
        EXPECT_FALSE(file_of(after, NEW_ACCOUNT_KEY)) << "newkey.pem left behind";
        // A newkey.pem left by the killed run is the key the account moves to.
        if (std::optional<std::string> waiting = file_of(before, NEW_ACCOUNT_KEY)) {
            EXPECT_EQ(*key, *waiting) << "the waiting newkey.pem was not used";
        }
        bool kept = false;
        for (const std::string &backup : timestamped(after, "conf/private", "key"))
            kept = kept || after.at(backup) == *file_of(before, ACCOUNT_KEY);
        EXPECT_TRUE(kept) << "the previous key.pem has no backup";
        EXPECT_EQ(server.key_changes().size(), 1u);
    }

private:
    bool leftover_;
    std::string new_key_;
};

// `revoke` of a certificate file outside the configuration directory.
class revoke_certificate : public with_account {
public:
    std::vector<std::string> words(const run_dir &d) const override
    {
        return {"revoke", d / CERTFILE};
    }
    size_t min_requests() const override { return 4; }

    void prepare(run_dir &d) override
    {
        with_account::prepare(d);
        make_dir(d / "site", 0755);
        test_ca earlier;
        cert_ = earlier.issue_for(test_ca::new_key_pem(), NAMES);
        write_file(d / CERTFILE, cert_, 0444);
    }

    void check_killed(const snapshot &after, const acme_flow &) const override
    {
        expect_same(after, ACCOUNT_KEY, account_key_);
        std::vector<std::string> revoked = timestamped(after, "site", "revoked");
        EXPECT_LE(revoked.size(), 1u);
        for (const std::string &r : revoked) {
            EXPECT_EQ(after.at(r), cert_) << r << " is not the certificate";
        }
        if (std::optional<std::string> cert = file_of(after, CERTFILE)) {
            EXPECT_EQ(*cert, cert_) << "the certificate file changed";
        } else {
            EXPECT_EQ(revoked.size(), 1u) << "the certificate file is gone";
        }
    }

    bool run_again(const snapshot &after) const override
    {
        return file_of(after, CERTFILE).has_value();
    }

    void check_recovered(const snapshot &, const snapshot &after,
                         const acme_flow &server) const override
    {
        EXPECT_FALSE(file_of(after, CERTFILE)) << "the certificate file kept its name";
        std::vector<std::string> revoked = timestamped(after, "site", "revoked");
        ASSERT_GE(revoked.size(), 1u);
        for (const std::string &r : revoked) {
            EXPECT_EQ(after.at(r), cert_);
        }
        EXPECT_EQ(server.revocations().size(), 1u);
    }

private:
    std::string cert_;
};

template <typename T, typename... Args>
case_factory make(Args... args)
{
    return [=] { return std::make_unique<T>(args...); };
}

const std::vector<named_case> COMMANDS = {
    {"new_account", make<new_account>()},
    {"update", make<update_contact>()},
    {"first_issue", make<issue_certificate>(false)},
    {"renewal", make<issue_certificate>(true)},
    {"newkey", make<change_key>(false)},
    {"newkey_with_leftover", make<change_key>(true)},
    {"revoke", make<revoke_certificate>()},
};

struct calibration {
    size_t requests = 0;
    std::vector<std::string> steps;
};

// A run to the end, to learn its requests and (traced) its file steps.
calibration calibrate(const case_factory &make_case, bool traced)
{
    std::unique_ptr<command_case> c = make_case();
    run_dir d;
    c->prepare(d);
    acme_flow server(c->server_settings());
    spawned_process p(velko_binary(), velko_args(server, d, c->words(d)),
                      traced ? traced_options() : spawn_options{});
    trace_outcome t = traced ? p.trace_file_steps(d.root()) : trace_outcome{};
    const process_result &r = p.wait();
    EXPECT_EQ(r.status, 0) << describe(r);
    EXPECT_GE(server.request_count(), c->min_requests()) << describe(r);
    return {server.request_count(), t.steps};
}

// The run after a kill, against a fresh server. It starts at once, often in
// the second of the killed run, whose time-stamped names are then in its way.
void run_again(const command_case &c, const run_dir &d)
{
    snapshot before = take_snapshot(d.root());
    if (!c.run_again(before))
        return;
    acme_flow server(c.server_settings());
    spawned_process p(velko_binary(), velko_args(server, d, c.words(d)));
    const process_result &r = p.wait();
    ASSERT_EQ(r.status, 0) << "the run after the kill failed: " << describe(r);
    c.check_recovered(before, take_snapshot(d.root()), server);
}

class killed : public testing::TestWithParam<named_case> {};

TEST_P(killed, at_each_request)
{
    calibration cal = calibrate(GetParam().make, false);
    ASSERT_FALSE(HasFailure());
    for (size_t n = 1; n <= cal.requests; n++) {
        SCOPED_TRACE("killed while waiting for the reply to request " + std::to_string(n));
        std::unique_ptr<command_case> c = GetParam().make();
        run_dir d;
        c->prepare(d);
        acme_flow server(c->server_settings());
        server.hold_request(n);
        spawned_process p(velko_binary(), velko_args(server, d, c->words(d)));
        if (!server.wait_until_held(std::chrono::seconds(60))) {
            ADD_FAILURE() << "request " << n << " never came: " << describe(p.wait());
            continue;
        }
        p.kill_now();
        p.wait();
        server.release();
        EXPECT_TRUE(p.was_killed());
        c->check_killed(take_snapshot(d.root()), server);
        run_again(*c, d);
    }
}

TEST_P(killed, at_each_file_step)
{
    if (std::string why = why_children_cannot_be_traced(); !why.empty())
        GTEST_SKIP() << "velko cannot be stopped at its file steps here (" << why << ")";
    calibration cal = calibrate(GetParam().make, true);
    ASSERT_FALSE(HasFailure());
    std::vector<step_kill> points;
    for (size_t k = 1; k <= cal.steps.size(); k++)
        points.push_back({k, false});
    if (!cal.steps.empty())
        points.push_back({cal.steps.size(), true});
    for (const step_kill &point : points) {
        std::string where = (point.after ? "after " : "before ") + cal.steps[point.step - 1];
        SCOPED_TRACE("killed " + where);
        std::unique_ptr<command_case> c = GetParam().make();
        run_dir d;
        c->prepare(d);
        acme_flow server(c->server_settings());
        spawned_process p(velko_binary(), velko_args(server, d, c->words(d)), traced_options());
        trace_outcome t = p.trace_file_steps(d.root(), point);
        if (!t.killed) {
            ADD_FAILURE() << "the run ended before that step: " << describe(p.wait());
            continue;
        }
        EXPECT_EQ(call_of(t.steps.back()), call_of(cal.steps[point.step - 1])) << "the steps differ between runs";
        c->check_killed(take_snapshot(d.root()), server);
        run_again(*c, d);
    }
}

INSTANTIATE_TEST_SUITE_P(commands, killed, testing::ValuesIn(COMMANDS), case_name);

// A command whose one file write fails for want of room.
struct disk_case {
    std::string name;
    case_factory make;
    std::string file;    // the file that cannot be written, below the root
    bool key_file;       // written by key generation
    rlim_t size_limit;   // below the size of the file
};

void PrintTo(const disk_case &c, std::ostream *os)
{
    *os << c.name;
}

enum class medium { file_size_limit, full_tmpfs };

void PrintTo(medium m, std::ostream *os)
{
    *os << (m == medium::file_size_limit ? "file size limit" : "full tmpfs");
}

using disk_param = std::tuple<disk_case, medium>;

std::string disk_name(const testing::TestParamInfo<disk_param> &info)
{
    return std::get<0>(info.param).name +
           (std::get<1>(info.param) == medium::file_size_limit ? "_over_size_limit"
                                                               : "_on_full_tmpfs");
}

// Gives the test process a mount namespace of its own (once), so that a
// tmpfs mounted in it is seen by velko and by no one outside. As root the
// namespace alone does; otherwise a user namespace comes with it. Empty on
// success, else why not.
std::string private_mounts()
{
    static const std::string why_not = [] {
        if (unshare(CLONE_NEWNS) != 0) {
            uid_t uid = getuid();
            gid_t gid = getgid();
            if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
                return std::string("unshare: ") + strerror(errno);
            std::ofstream("/proc/self/setgroups") << "deny";
            std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
            std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
        }
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("mount --make-rprivate /: ") + strerror(errno);
        return std::string();
    }();
    return why_not;
}

// A tmpfs of a few pages over a directory, unmounted when it goes.
class small_tmpfs {
public:
    explicit small_tmpfs(std::string dir) : dir_(std::move(dir))
    {
        mounted_ = mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
                         "size=64k,mode=0755") == 0;
        if (!mounted_)
            why_not_ = std::string("mount tmpfs: ") + strerror(errno);
    }
    ~small_tmpfs()
    {
        if (mounted_)
            umount2(dir_.c_str(), MNT_DETACH);
    }
    small_tmpfs(const small_tmpfs &) = delete;
    small_tmpfs &operator=(const small_tmpfs &) = delete;
    bool mounted() const { return mounted_; }
    const std::string &why_not() const { return why_not_; }

    // Takes every free block with one file.
    void fill(const std::string &path)
    {
        std::ofstream out(path, std::ios::binary);
        std::string block(4096, 'x');
        while (out.write(block.data(), static_cast<std::streamsize>(block.size())))
            out.flush();
    }

private:
    std::string dir_;
    bool mounted_ = false;
    std::string why_not_;
};

class out_of_space : public testing::TestWithParam<disk_param> {};

TEST_P(out_of_space, fails_and_keeps_every_file)
{
    const auto &[dc, where] = GetParam();
    std::optional<small_tmpfs> tmpfs;
    std::unique_ptr<command_case> c = dc.make();
    run_dir d;
    spawn_options options;
    std::string reason;
    if (where == medium::full_tmpfs) {
        std::string why_not = private_mounts();
        if (!why_not.empty())
            GTEST_SKIP() << "no private mount namespace for a tmpfs (" << why_not << ")";
        tmpfs.emplace(d / "conf");
        if (!tmpfs->mounted())
            GTEST_SKIP() << "cannot mount a tmpfs (" << tmpfs->why_not() << ")";
        make_dir(d / "conf/private", 0700);
        c->prepare(d);
        tmpfs->fill(d / "conf/filler");
        reason = "No space left on device";
    } else {
        c->prepare(d);
        options.file_size_limit = dc.size_limit;
        reason = "File too large";
    }
    snapshot before = take_snapshot(d.root());

    acme_flow server(c->server_settings());
    spawned_process p(velko_binary(), velko_args(server, d, c->words(d)), options);
    const process_result &r = p.wait();
    std::vector<std::string> expected{
        (dc.key_file ? "key_gen: failed to write to " : "failed to write to ") + (d / dc.file) +
        ": " + reason};
    if (dc.key_file)
        expected.push_back("key_load: key_gen failed");
    std::string expected_err;
    for (const std::string &text : expected)
        expected_err += "velko: " + text + "\n";
    EXPECT_EQ(r.err, expected_err);
    EXPECT_EQ(r.status, 2);
    if (dc.key_file) {
        // The run stopped at the key: nothing was asked of the server with it.
        EXPECT_TRUE(server.key_changes().empty());
        EXPECT_FALSE(server.issued_chain());
    }

    // Nothing changed but a leftover temporary certificate, which the next
    // issue removes first.
    snapshot after = take_snapshot(d.root());
    after.erase(CERT_TMP);
    EXPECT_EQ(after, before);

    if (tmpfs)
        fs::remove(d / "conf/filler");
    run_again(*c, d);
}

const std::vector<disk_case> DISK_CASES = {
    {"new_account_key", make<new_account>(), ACCOUNT_KEY, true, 64},
    {"certificate_key", make<issue_certificate>(false), CERT_KEY, true, 64},
    {"certificate", make<issue_certificate>(true), CERT_TMP, false, 512},
    {"next_account_key", make<change_key>(false), NEW_ACCOUNT_KEY, true, 64},
};

INSTANTIATE_TEST_SUITE_P(commands, out_of_space,
                         testing::Combine(testing::ValuesIn(DISK_CASES),
                                          testing::Values(medium::file_size_limit,
                                                          medium::full_tmpfs)),
                         disk_name);

} // namespace
