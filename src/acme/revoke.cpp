/*
 * Revokes a certificate at the ACME server and then moves its file out of the way. The certificate
 * is loaded and the revokeCert URL looked up before anything is sent, so state.directory must
 * already be filled. The rename comes after the server's confirmation; a refusal leaves the file
 * under its old name.
 */
#include "acme/revoke.h"

#include <ctime>
#include <err.h>
#include <libgen.h>
#include <optional>
#include <vector>

#include "acme/request.h"
#include "crypto/cert.h"
#include "support/format.h"
#include "support/msg.h"
#include "support/printable.h"
#include "support/rename_noreplace.h"
#include "support/stamped_name.h"

namespace {

// The directory part of certfile, as dirname gives it.
std::string directory_of(const std::string &certfile)
{
    // dirname may write into its argument.
    std::vector<char> copy(certfile.begin(), certfile.end());
    copy.push_back('\0');
    // The result may point into copy, so it has to become a std::string before copy goes away. A
    // bare "cert.pem" gives ".".
    return dirname(copy.data());
}

} // namespace

bool cert_revoke(acme_state &state, const std::string &certfile, int reason)
{
    const char *path = certfile.c_str();
    std::optional<std::string> cert = cert_der_base64url(certfile);
    if (!cert) {
        warnx("failed to load %s", path);
        return false;
    }
    const std::string *found = json_find_string(state.directory.get(), "revokeCert");
    if (found == nullptr) {
        warnx("failed to find revokeCert URL in directory");
        return false;
    }
    const char *url = found->c_str();
    // This form is for messages only; the request uses the URL as the directory gave it.
    std::string shown = printable(url);

    msg(1, "revoking %s at %s", path, shown.c_str());
    int status = acme_post(state, url, "{\"certificate\":\"%s\",\"reason\":%d}",
                           cert->c_str(), reason);
    if (!acme_confirmed(state, status, 200, "failed to revoke %s at %s", path,
                        shown.c_str()))
        return false;
    msg(1, "revoked %s", path);

    std::string dir = directory_of(certfile);
    // Takes dir by reference, so it must not outlive this call.
    auto revoked_name = [&dir](unsigned long long t) {
        return format("%s/revoked-%llu.pem", dir.c_str(), t);
    };
    time_t now = time(nullptr);
    std::optional<std::string> target = revoked_name(static_cast<unsigned long long>(now));
    if (!target) {
        warnx("asprintf failed");
        return false;
    }
    // The certificate is revoked whatever happens to its file. A name taken
    // by a file revoked earlier gives way to one of a later second.
    stamped_name renamed = claim_stamped_name(
        now, std::move(*target), revoked_name,
        [path](const std::string &name) { return rename_noreplace(path, name.c_str()); });
    msg(1, "renaming %s to %s", path, renamed.path.c_str());
    // A failed rename is only a warning, because the revocation cannot be undone.
    if (!renamed.claimed)
        warn("failed to rename %s to %s", path, renamed.path.c_str());
    return true;
}
