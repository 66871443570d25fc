// Store internals shared with the release path.
#pragma once

#include "mortix.h"

namespace mortix {

// Unlinks the node that holds entry, frees the node and the entry's
// messages, and leaves the entry's own block to the caller.  False when
// the store behind head does not hold entry.
bool detach_entry(mortix_db_t *head, mortix_entry_t *entry);

} // namespace mortix
