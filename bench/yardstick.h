// The plain formatter the library's report is measured against: one
// fprintf per field and one fputc per character, written from the report
// formats.
#pragma once

#include <cstdio>

#include "mortix.h"

namespace bench {

void yardstick_message(FILE *stream, const mortix_msg_t *msg);
void yardstick_record(FILE *stream, const mortix_entry_t *entry);

} // namespace bench
