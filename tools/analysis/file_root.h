// Opening the files a capture names.  A capture is outside input: with a
// root (--sysroot) every path, its "..", and its symbolic links are
// resolved inside that root; anything but a regular file is refused, and
// nothing is opened in a way that could block (a FIFO).
#ifndef MORTIX_ANALYSIS_FILE_ROOT_H
#define MORTIX_ANALYSIS_FILE_ROOT_H

#include <string>

namespace mortix::analysis {

// Opens path read-only.  With an empty root it is the host's own path, as
// given; else it is resolved inside root as if root were "/".  A
// descriptor of a regular file, or -1 with *problem saying why: "file not
// found: ...", "not an ELF file: ..." for anything not a regular file
// and for the files of /proc and /sys.
int open_in_root(const std::string &root, const std::string &path, std::string *problem);

// The same resolution without openat2 (for kernels before 5.6): one
// component at a time with O_NOFOLLOW, links read and followed inside
// root.  -1 with errno on failure.
int open_in_root_walk(int root_fd, const std::string &path);

} // namespace mortix::analysis

#endif
