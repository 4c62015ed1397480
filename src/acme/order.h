// Orders: creation, authorization, finalization, the certificate download
// and its installation as certdir/cert.pem.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "acme/poll.h"
#include "acme/state.h"

// The new-order payload {"identifiers":[{"type":"dns","value":NAME},...]}.
std::optional<std::string> identifiers(const std::vector<std::string> &names);

// Obtains a certificate for state.names and installs it; true when the new
// cert.pem is in place. The policy paces the waits for the challenges and
// the order.
bool cert_issue(acme_state &state, bool must_staple, const poll_policy &policy = {});
