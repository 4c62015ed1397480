// The account of the account key: creation, look-up, contact update and
// deactivation.
#pragma once

#include "acme/state.h"

// Creates the account; yes accepts the terms of service without asking.
bool account_new(acme_state &state, bool yes);

// Looks the account up by its key and sets account_url and account.
bool account_retrieve(acme_state &state);

// Brings the account's contact in line with the EMAIL of the command.
bool account_update(acme_state &state);

bool account_deactivate(acme_state &state);
