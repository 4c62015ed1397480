// Account key rollover.
#pragma once

#include "acme/state.h"
#include "crypto/key_params.h"

// Moves the account to keydir/newkey.pem (loaded, or created as type/bits
// unless never_create), then makes it keydir/key.pem, keeping the old key as
// keydir/key-TIME.pem. True when both the server and the files changed.
bool account_keychange(acme_state &state, bool never_create, key_type type,
                       int bits);
