#include "acme/order.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <err.h>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "acme/authorize.h"
#include "acme/request.h"
#include "crypto/cert.h"
#include "support/format.h"
#include "support/msg.h"
#include "support/printable.h"
#include "support/stamped_name.h"
#include "support/write_all.h"

namespace {

// Polls the order until it reaches `awaited`, sleeping between two polls
// while it says `waiting`, up to the policy's limit. The reply that reaches
// `awaited` becomes the state's order.
bool wait_for_order(acme_state &state, const std::string &order_url,
                    const char *awaited, const char *waiting, const poll_policy &policy)
{
    const char *url = order_url.c_str();
    const std::string shown = printable(order_url);
    status_wait wait(policy);
    for (;;) {
        msg(1, "polling order status at %s", shown.c_str());
        if (acme_post_as_get(state, url) != 200) {
            warnx("failed to poll order status at %s", shown.c_str());
            acme_error(state);
            return false;
        }
        const char *status = status_text(state.json.get());
        if (strcmp(status, awaited) == 0) {
            state.order = std::move(state.json);
            return true;
        }
        if (strcmp(status, waiting) != 0) {
            warnx("unexpected order status (%s) at %s", printable(status).c_str(),
                  shown.c_str());
            acme_error(state);
            return false;
        }
        if (!wait.wait_again("order", url, waiting)) {
            acme_error(state);
            return false;
        }
    }
}

// Creates the order; on success the order URL is returned and the reply is
// the state's order.
std::optional<std::string> create_order(acme_state &state)
{
    std::optional<std::string> payload = identifiers(state.names);
    if (!payload) {
        warnx("failed to process alternate names");
        return std::nullopt;
    }
    const std::string *new_order = json_find_string(state.directory.get(), "newOrder");
    if (new_order == nullptr) {
        warnx("failed to find newOrder URL in directory");
        return std::nullopt;
    }
    const char *url = new_order->c_str();
    std::string shown = printable(url);
    msg(1, "creating new order for %s at %s", state.cert_ident.c_str(), shown.c_str());
    if (acme_post(state, url, "%s", payload->c_str()) != 201) {
        warnx("failed to create new order at %s", shown.c_str());
        acme_error(state);
        return std::nullopt;
    }
    const char *status = status_text(state.json.get());
    if (strcmp(status, "pending") != 0 && strcmp(status, "ready") != 0) {
        warnx("invalid order status (%s)", printable(status).c_str());
        acme_error(state);
        return std::nullopt;
    }
    std::optional<std::string> order_url = location_header(state);
    if (!order_url) {
        warnx("order location not found");
        return std::nullopt;
    }
    msg(1, "order URL: %s", printable(*order_url).c_str());
    state.order = std::move(state.json);
    return order_url;
}

// Sends the certificate request to the order's finalize URL.
bool finalize_order(acme_state &state, bool must_staple)
{
    msg(1, "generating certificate request");
    std::optional<std::string> csr =
        csr_gen(state.names, must_staple, state.cert_key.get());
    if (!csr) {
        warnx("failed to generate certificate signing request");
        return false;
    }
    const std::string *finalize = json_find_string(state.order.get(), "finalize");
    if (finalize == nullptr) {
        warnx("failed to find finalize URL");
        return false;
    }
    const char *url = finalize->c_str();
    std::string shown = printable(url);
    msg(1, "finalizing order at %s", shown.c_str());
    int status = acme_post(state, url, "{\"csr\": \"%s\"}", csr->c_str());
    return acme_confirmed(state, status, 200, "failed to finalize order at %s",
                          shown.c_str());
}

// Downloads the chain of the valid order into state.body and makes sure it
// is a certificate for the certificate key before anything is written.
bool download_certificate(acme_state &state)
{
    const std::string *certificate =
        json_find_string(state.order.get(), "certificate");
    if (certificate == nullptr) {
        warnx("failed to parse certificate url");
        return false;
    }
    const char *url = certificate->c_str();
    std::string shown = printable(url);
    msg(1, "retrieving certificate at %s", shown.c_str());
    if (!acme_confirmed(state, acme_post_as_get(state, url), 200,
                        "failed to retrieve certificate at %s", shown.c_str()))
        return false;
    // Only the text up to a NUL is ever saved, so that is what must pass.
    if (!cert_chain_for_key(std::string_view(state.body.c_str()),
                            state.cert_key.get())) {
        warnx("no certificate for the certificate key in the reply from %s",
              shown.c_str());
        return false;
    }
    return true;
}

// Writes the chain to a fresh temporary file. A file left there by an
// earlier failure is removed first: it may be read-only or a planted link.
bool write_temporary(const char *tmp_path, std::string_view chain)
{
    if (unlink(tmp_path) != 0 && errno != ENOENT) {
        warn("failed to remove %s", tmp_path);
        return false;
    }
    int fd = open(tmp_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0444);
    if (fd < 0) {
        warn("failed to create %s", tmp_path);
        return false;
    }
    if (!write_durably(fd, chain)) {
        warn("failed to write to %s", tmp_path);
        close(fd);
        return false;
    }
    if (close(fd) != 0) {
        warn("failed to close %s", tmp_path);
        return false;
    }
    return true;
}

// Installs the chain as certdir/cert.pem; the previous cert.pem keeps a
// second name, cert-TIME.pem, of the second the issue began in or, when that
// name is taken, of a later one.
bool save_certificate(const acme_state &state, time_t started)
{
    const char *certdir = state.certdir.c_str();
    auto backup_name = [certdir](unsigned long long t) {
        return format("%s/cert-%llu.pem", certdir, t);
    };
    std::optional<std::string> cert_path = format("%s/cert.pem", certdir);
    std::optional<std::string> tmp_path = format("%s/cert.pem.tmp", certdir);
    std::optional<std::string> backup_path =
        backup_name(static_cast<unsigned long long>(started));
    if (!cert_path || !tmp_path || !backup_path) {
        warnx("cert_issue: vasprintf failed");
        return false;
    }
    const char *cert = cert_path->c_str();
    const char *tmp = tmp_path->c_str();

    msg(1, "saving certificate to %s", tmp);
    if (!write_temporary(tmp, std::string_view(state.body.c_str())))
        return false;

    stamped_name backup = claim_stamped_name(started, std::move(*backup_path), backup_name,
                                             hard_link_to(cert));
    if (backup.claimed) {
        msg(1, "backed up %s as %s", cert, backup.path.c_str());
    } else if (errno != ENOENT) {
        warn("failed to link %s to %s", backup.path.c_str(), cert);
        return false;
    }

    msg(1, "renaming %s to %s", tmp, cert);
    if (rename(tmp, cert) != 0) {
        warn("failed to rename %s to %s", tmp, cert);
        // A backup of that name from an earlier run is not this run's to remove.
        if (backup.claimed)
            unlink(backup.path.c_str());
        return false;
    }
    return true;
}

} // namespace

std::optional<std::string> identifiers(const std::vector<std::string> &names)
{
    std::string text = "{\"identifiers\":[";
    for (const std::string &name : names)
        text += "{\"type\":\"dns\",\"value\":\"" + name + "\"},";
    if (text.back() == ',')
        text.pop_back();
    text += "]}";
    return text;
}

bool cert_issue(acme_state &state, bool must_staple, const poll_policy &policy)
{
    time_t started = time(nullptr);

    std::optional<std::string> order_url = create_order(state);
    if (!order_url)
        return false;

    if (json_compare_string(state.order.get(), "status", "pending") == 0) {
        if (!authorize(state, policy)) {
            warnx("failed to authorize order at %s", printable(*order_url).c_str());
            return false;
        }
        if (!wait_for_order(state, *order_url, "ready", "pending", policy))
            return false;
    }

    if (!finalize_order(state, must_staple))
        return false;
    if (!wait_for_order(state, *order_url, "valid", "processing", policy))
        return false;
    if (!download_certificate(state))
        return false;
    return save_certificate(state, started);
}
