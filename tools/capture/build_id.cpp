#include "build_id.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "little_endian.h"

namespace mortix_capture {

namespace {

constexpr uint32_t kNtGnuBuildId = 3;
constexpr uint32_t kPtNote = 4;

using mortix_tool::get_le;

bool pread_all(int fd, void *buf, size_t n, uint64_t at)
{
    size_t got = 0;
    while (got < n) {
        const ssize_t r = pread(fd, static_cast<char *>(buf) + got, n - got,
                                static_cast<off_t>(at + got));
        if (r <= 0)
            return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// The build-id among the notes of one segment.
std::vector<uint8_t> from_notes(const std::vector<uint8_t> &notes)
{
    size_t at = 0;
    while (notes.size() - at >= 12) {
        const uint64_t namesz = get_le(&notes[at], 4), descsz = get_le(&notes[at + 4], 4);
        const uint64_t type = get_le(&notes[at + 8], 4);
        const uint64_t name_at = at + 12, desc_at = name_at + ((namesz + 3) & ~uint64_t{3});
        const uint64_t next = desc_at + ((descsz + 3) & ~uint64_t{3});
        if (next > notes.size())
            break;
        if (type == kNtGnuBuildId && namesz == 4 && std::memcmp(&notes[name_at], "GNU", 4) == 0)
            return std::vector<uint8_t>(notes.begin() + static_cast<std::ptrdiff_t>(desc_at),
                                        notes.begin() + static_cast<std::ptrdiff_t>(desc_at + descsz));
        at = next;
    }
    return {};
}

} // namespace

std::vector<uint8_t> read_build_id(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::vector<uint8_t> id;
    uint8_t eh[64];
    if (pread_all(fd, eh, sizeof eh, 0) && std::memcmp(eh, "\177ELF", 4) == 0 && eh[5] == 1) {
        const bool is64 = eh[4] == 2;
        const uint64_t phoff = is64 ? get_le(eh + 32, 8) : get_le(eh + 28, 4);
        const size_t phentsize = get_le(is64 ? eh + 54 : eh + 42, 2);
        const size_t phnum = get_le(is64 ? eh + 56 : eh + 44, 2);
        for (size_t i = 0; i < phnum && id.empty() && phentsize >= (is64 ? 56u : 32u); ++i) {
            uint8_t ph[56];
            if (!pread_all(fd, ph, is64 ? 56 : 32, phoff + i * phentsize))
                break;
            if (get_le(ph, 4) != kPtNote)
                continue;
            const uint64_t off = is64 ? get_le(ph + 8, 8) : get_le(ph + 4, 4);
            const uint64_t size = is64 ? get_le(ph + 32, 8) : get_le(ph + 16, 4);
            if (size > (1u << 20))
                continue;
            std::vector<uint8_t> notes(size);
            if (pread_all(fd, notes.data(), notes.size(), off))
                id = from_notes(notes);
        }
    }
    close(fd);
    return id;
}

} // namespace mortix_capture
