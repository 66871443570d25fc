// Readers of the /proc files a capture needs.  The parsers take the text,
// so they work on any copy of such a file; none uses sscanf or streams,
// because a process with many threads has long maps files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mortix_capture {

// One line of /proc/PID/maps.  path is empty for an unnamed mapping.
struct MapEntry {
    uint64_t start = 0;
    uint64_t end = 0;
    uint64_t offset = 0;
    std::string perms; // "r-xp" and the like
    std::string path;  // with the kernel's " (deleted)" kept, trailing blanks cut
};

// The whole of a (small, unseekable) file.  false when it cannot be read.
bool read_file(const std::string &path, std::string &out);

// Where a symbolic link points; false when it cannot be read or the target
// is max_bytes long or longer.
bool read_link(const std::string &path, std::string &out, size_t max_bytes = 65534);

// Lines that do not start with "START-END" are skipped.
std::vector<MapEntry> parse_maps(const std::string &text);

// The fields of /proc/PID/stat after the command name: out[k] is field
// k + 3 (as proc(5) counts), 0 where a field is not a number.  false when
// the text has no closing parenthesis.
bool parse_stat(const std::string &text, std::vector<uint64_t> &out);

// The soft "Max address space" of /proc/PID/limits; UINT64_MAX for
// "unlimited".  false when the line is missing.
bool parse_rlimit_as(const std::string &text, uint64_t &out);

// A hexadecimal mask line of /proc/PID/status, such as "SigCgt"; false
// when the line is missing or not a 64-bit mask.
bool parse_status_mask(const std::string &text, const char *key, uint64_t &out);

// /proc/PID/cmdline split at its NULs.
std::vector<std::string> parse_cmdline(const std::string &text);

} // namespace mortix_capture
