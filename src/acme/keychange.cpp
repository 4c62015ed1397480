#include "acme/keychange.h"

#include <ctime>
#include <err.h>
#include <optional>
#include <string>
#include <unistd.h>

#include "acme/request.h"
#include "crypto/jws.h"
#include "crypto/key.h"
#include "support/format.h"
#include "support/msg.h"
#include "support/printable.h"
#include "support/stamped_name.h"

namespace {

// The three names of the swap in keydir.
struct key_files {
    std::string current; // key.pem
    std::string backup;  // key-TIME.pem, of the second the command began in
    std::string next;    // newkey.pem
    time_t began;        // that second
};

std::optional<std::string> backup_name(const std::string &keydir, unsigned long long t)
{
    return format("%s/key-%llu.pem", keydir.c_str(), t);
}

std::optional<key_files> key_file_names(const std::string &keydir)
{
    std::optional<std::string> current = format("%s/key.pem", keydir.c_str());
    if (!current)
        return std::nullopt;
    time_t now = time(nullptr);
    std::optional<std::string> backup =
        backup_name(keydir, static_cast<unsigned long long>(now));
    if (!backup)
        return std::nullopt;
    std::optional<std::string> next = format("%s/newkey.pem", keydir.c_str());
    if (!next)
        return std::nullopt;
    return key_files{std::move(*current), std::move(*backup), std::move(*next), now};
}

// The request body for keyChange: a JWS signed by the new key whose payload
// names the account and the old key.
std::optional<std::string> inner_jws(const acme_state &state, const char *url,
                                     gnutls_privkey_t new_key)
{
    std::optional<std::string> protected_header =
        jws_protected_jwk(nullptr, url, new_key);
    if (!protected_header) {
        warnx("account_keychange: jws_protected_jwk failed");
        return std::nullopt;
    }
    std::optional<std::string> old_jwk =
        jws_jwk(state.account_key.get(), nullptr, nullptr);
    if (!old_jwk) {
        warnx("account_keychange: jws_jwk failed");
        return std::nullopt;
    }
    std::optional<std::string> payload =
        format("{\"account\":\"%s\",\"oldKey\":%s}", state.account_url.c_str(),
               old_jwk->c_str());
    if (!payload) {
        warnx("account_keychange: asprintf failed");
        return std::nullopt;
    }
    std::optional<std::string> jws =
        jws_encode(protected_header->c_str(), payload->c_str(), new_key);
    if (!jws) {
        warnx("account_keychange: jws_encode failed");
        return std::nullopt;
    }
    // The URL comes from the directory and is inside the protected header.
    if (verbosity >= 3)
        warnx("account_keychange: url=%s payload=%s protected=%s jws=%s",
              printable(url).c_str(), printable(*payload).c_str(),
              printable(*protected_header).c_str(), jws->c_str());
    else if (verbosity == 2)
        warnx("account_keychange: url=%s payload=%s", printable(url).c_str(),
              printable(*payload).c_str());
    return jws;
}

void warn_key_not_replaced(const key_files &files)
{
    warnx("WARNING: account key changed but %s NOT replaced by %s",
          files.current.c_str(), files.next.c_str());
}

// Gives key.pem a second name, key-TIME.pem (of a later second when that
// one is taken); returns that name.
std::optional<std::string> back_up_current_key(const std::string &keydir,
                                               const key_files &files)
{
    stamped_name backup = claim_stamped_name(
        files.began, files.backup,
        [&keydir](unsigned long long t) { return backup_name(keydir, t); },
        hard_link_to(files.current));
    msg(1, "backing up %s as %s", files.current.c_str(), backup.path.c_str());
    if (!backup.claimed) {
        warn("failed to link %s to %s", backup.path.c_str(), files.current.c_str());
        return std::nullopt;
    }
    return backup.path;
}

// Moves newkey.pem over key.pem, whose file lives on as backup.
bool replace_current_key(const key_files &files, const std::string &backup)
{
    msg(1, "renaming %s to %s", files.next.c_str(), files.current.c_str());
    if (rename(files.next.c_str(), files.current.c_str()) != 0) {
        warn("failed to rename %s to %s", files.next.c_str(),
             files.current.c_str());
        unlink(backup.c_str());
        warn_key_not_replaced(files);
        return false;
    }
    return true;
}

} // namespace

bool account_keychange(acme_state &state, bool never_create, key_type type,
                       int bits)
{
    const std::string *found = json_find_string(state.directory.get(), "keyChange");
    if (found == nullptr) {
        warnx("account_keychange: failed to find keyChange URL in directory");
        return false;
    }
    const char *url = found->c_str();

    std::optional<key_files> files = key_file_names(state.keydir);
    if (!files) {
        warnx("account_keychange: asprintf failed");
        return false;
    }

    privkey_ptr new_key = key_load(never_create ? KEY_TYPE_NONE : type, bits,
                                   "%s", files->next.c_str());
    if (!new_key)
        return false;

    std::optional<std::string> jws = inner_jws(state, url, new_key.get());
    if (!jws)
        return false;

    // The backup name is made before the request: a name that cannot be
    // made must stop the change while the account still answers to key.pem.
    std::optional<std::string> backup = back_up_current_key(state.keydir, *files);
    if (!backup)
        return false;

    std::string shown = printable(url);
    msg(1, "changing account key at %s", shown.c_str());
    if (!acme_confirmed(state, acme_post(state, url, "%s", jws->c_str()), 200,
                        "failed to change account key at %s", shown.c_str())) {
        unlink(backup->c_str());
        return false;
    }

    // The server now knows the account by the new key only.
    if (!replace_current_key(*files, *backup))
        return false;
    msg(1, "account key changed");
    return true;
}
