// Access lists as the commands build them: the steps every list command
// shares. The packet path's matchers are base/acls.h.
#pragma once

#include "base/acls.h"
#include "commands/family.h"

namespace vexel {

// The steps of every list command of the system, whatever owns the list:
// word 2 names the owner (a port record, or the family's VRF record), found
// or created also on "del"; the list is created on first use; the rule is
// `rule` (a zero record carrying the command's extra fields) filled from the
// rule words whose sequence number is word `seqWord`; "del" removes the rule
// with that seq, anything else inserts it or replaces it whole (counters
// restart at zero). Returns the rule as built. `seqWord` + 17 must be a word
// slot of the line (at most 127).
template <class F, class Owner>
typename F::acl listCommand(char **words, bool del, table_head Owner::*list, int seqWord,
                            typename F::acl rule = {});

} // namespace vexel
