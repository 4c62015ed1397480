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

namespace {

// revoked-TIME.pem in the directory of certfile, or none.
std::optional<std::string> revoked_name(const std::string &certfile)
{
    // dirname may write into its argument.
    std::vector<char> copy(certfile.begin(), certfile.end());
    copy.push_back('\0');
    auto now = static_cast<unsigned long long>(time(nullptr));
    return format("%s/revoked-%llu.pem", dirname(copy.data()), now);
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
    std::string shown = printable(url);

    msg(1, "revoking %s at %s", path, shown.c_str());
    int status = acme_post(state, url, "{\"certificate\":\"%s\",\"reason\":%d}",
                           cert->c_str(), reason);
    if (!acme_confirmed(state, status, 200, "failed to revoke %s at %s", path,
                        shown.c_str()))
        return false;
    msg(1, "revoked %s", path);

    std::optional<std::string> target = revoked_name(certfile);
    if (!target) {
        warnx("asprintf failed");
        return false;
    }
    // The certificate is revoked whatever happens to its file. A file revoked
    // earlier in the same second keeps its name.
    msg(1, "renaming %s to %s", path, target->c_str());
    if (!rename_noreplace(path, target->c_str()))
        warn("failed to rename %s to %s", path, target->c_str());
    return true;
}
