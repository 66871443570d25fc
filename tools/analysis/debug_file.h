// Debug files as distributions ship them: their DWARF sections compressed
// (SHF_COMPRESSED, zlib).  libdw inflates every such section, one after
// the other, when it first reads a file's DWARF, and keeps the compressed
// bytes mapped beside them; for the C library's debug file that is most of
// an analysis's time and 14 MB of its memory.  inflated_copy() inflates
// them into an anonymous file that libdw then reads as it is: at once, a
// thread per section, where the address space allows (64-bit hosts), and
// only the sections the analysis reads, from the file a piece at a time.
#ifndef MORTIX_ANALYSIS_DEBUG_FILE_H
#define MORTIX_ANALYSIS_DEBUG_FILE_H

#include <libelf.h>

namespace mortix::analysis {

// A descriptor of a copy of elf, read from the regular file fd, with its
// compressed sections inflated and their headers saying so, and those
// nothing reads (variables' locations, macros, name indexes) left out as
// SHT_NOBITS; -1 when it has none, or anything in it is not as expected:
// then the file is read as it is.
int inflated_copy(Elf *elf, int fd);

} // namespace mortix::analysis

#endif
