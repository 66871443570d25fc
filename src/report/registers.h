// Printers shared inside the report, not part of the library's interface.
#pragma once

#include <cstdio>

#include "mortix.h"

extern "C" {

// PowerPC special-register and TLB section of one record of type
// MORTIX_TLV_PPC_SPR_TLB.  A length other than sizeof(ppc_spr_tlb_t) gets
// the one-line size message instead.
__attribute__((visibility("hidden"))) void dump_ppc_spr_tlb(FILE *stream,
                                                            const mortix_tlv_t *tlv);

} // extern "C"
