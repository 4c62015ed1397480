// The authorizations of an order: challenges offered to the hook program
// (or to the operator at the terminal), started and polled until valid.
#pragma once

#include <optional>
#include <string>

#include "acme/poll.h"
#include "acme/state.h"

// "TOKEN.THUMBPRINT"; for "dns-01" and "tls-alpn-01" the unpadded base64url
// SHA-256 digest of that text instead. None after a line.
std::optional<std::string> key_authorization(const std::string &type,
                                             const std::string &token,
                                             const std::string &thumbprint);

// Works through every authorization of state.order; true when all are
// valid. Prints why not.
bool authorize(acme_state &state, const poll_policy &policy = {});
