// Printers shared inside the report, not part of the library's interface.
#pragma once

#include <cstdio>

#include "mortix.h"
#include "report/out.h"

extern "C" {

// PowerPC special-register and TLB section of one record of type
// MORTIX_TLV_PPC_SPR_TLB.  A length other than sizeof(ppc_spr_tlb_t) gets
// the one-line size message instead.
__attribute__((visibility("hidden"))) void dump_ppc_spr_tlb(FILE *stream,
                                                            const mortix_tlv_t *tlv);

} // extern "C"

namespace mortix {

// The same sections into a report's buffer.  format_registers gives the
// number of characters of its text.
size_t format_registers(Out &out, const mortix_msg_t *msg, const mortix_tlv_t *tlv);
void format_ppc_spr_tlb(Out &out, const mortix_tlv_t *tlv);

// One message's report into out, with the character column already taken
// from the locale.
void format_message(Out &out, const mortix_msg_t *msg, const CharColumn &col);

} // namespace mortix
