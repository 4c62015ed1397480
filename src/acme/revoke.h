// Certificate revocation.
#pragma once

#include <string>

#include "acme/state.h"

// Revokes the first certificate of certfile with the reason code, then
// renames the file to revoked-TIME.pem in its directory. True when the
// server confirmed the revocation, whether or not the rename worked.
bool cert_revoke(acme_state &state, const std::string &certfile, int reason);
