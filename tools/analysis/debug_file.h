// Debug files as distributions ship them: their DWARF sections compressed
// (SHF_COMPRESSED, zlib).  libdw inflates every such section, one after
// the other, when it first reads a file's DWARF; for the C library's debug
// file that is most of an analysis's time.  inflated_copy() inflates them
// at once, a thread per section, into an anonymous file that libdw then
// reads as it is (on 64-bit hosts: the workstation's report).
#ifndef MORTIX_ANALYSIS_DEBUG_FILE_H
#define MORTIX_ANALYSIS_DEBUG_FILE_H

#include <libelf.h>

namespace mortix::analysis {

// A descriptor of a copy of elf (a whole ELF file read from memory or a
// file) with its compressed sections inflated and their headers saying
// so; -1 when it has none, or anything in it is not as expected: then the
// file is read as it is.
int inflated_copy(Elf *elf);

} // namespace mortix::analysis

#endif
