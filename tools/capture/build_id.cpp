/*
 * Reads ELF files directly through pread-style calls, without mapping them or using an ELF
 * library. Both entry points check the file header, then pick field offsets by 32- or 64-bit class
 * and decode the fields as little-endian. One walks the program headers and hands note segments to
 * a parser until an id turns up. The other takes the load base from the program headers, then
 * searches the dynamic symbol table found through the section headers. They share no state, and
 * each closes its descriptor after its search.
 */
#include "build_id.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "little_endian.h"
#include "read_at.h"

namespace mortix_capture {

namespace {

constexpr uint32_t kNtGnuBuildId = 3;
constexpr uint32_t kPtNote = 4;
constexpr uint32_t kPtLoad = 1;
constexpr uint32_t kShtDynsym = 11;

using mortix_tool::get_le;
using mortix_tool::pread_all;

// The build-id among the notes of one segment.
std::vector<uint8_t> from_notes(const std::vector<uint8_t> &notes)
{
    size_t at = 0;
    // Holds at <= notes.size(), so the unsigned subtraction cannot wrap; 12 bytes is one note
    // header.
    while (notes.size() - at >= 12) {
        const uint64_t namesz = get_le(&notes[at], 4), descsz = get_le(&notes[at + 4], 4);
        const uint64_t type = get_le(&notes[at + 8], 4);
        // Name and descriptor are each padded to 4 bytes. With namesz 4 and descsz 20, the
        // descriptor starts at at + 16 and the next note at at + 36. The 64-bit sums cannot
        // overflow from 32-bit sizes.
        const uint64_t name_at = at + 12, desc_at = name_at + ((namesz + 3) & ~uint64_t{3});
        const uint64_t next = desc_at + ((descsz + 3) & ~uint64_t{3});
        if (next > notes.size())
            break;
        // The name length of 4 counts the terminating zero, which memcmp compares too.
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
            // The size comes from the file and sets the allocation, so a segment over 1 MiB is
            // passed over; later ones are still tried.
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

// Depends on section headers: a file without them gives nullopt even if its dynamic segment has
// symbols.
std::optional<uint64_t> dynamic_symbol(const std::string &path, const std::string &name)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::optional<uint64_t> found;
    uint8_t eh[64];
    if (pread_all(fd, eh, sizeof eh, 0) && std::memcmp(eh, "\177ELF", 4) == 0 && eh[5] == 1) {
        const bool is64 = eh[4] == 2;
        const uint64_t phoff = is64 ? get_le(eh + 32, 8) : get_le(eh + 28, 4);
        const uint64_t shoff = is64 ? get_le(eh + 40, 8) : get_le(eh + 32, 4);
        const size_t phentsize = get_le(is64 ? eh + 54 : eh + 42, 2);
        const size_t phnum = get_le(is64 ? eh + 56 : eh + 44, 2);
        const size_t shentsize = get_le(is64 ? eh + 58 : eh + 46, 2);
        const size_t shnum = get_le(is64 ? eh + 60 : eh + 48, 2);
        const size_t phsize = is64 ? 56 : 32, shsize = is64 ? 64 : 40, symsize = is64 ? 24 : 16;
        // The lowest loaded page: a shared library's is mostly 0.
        uint64_t low = UINT64_MAX;
        for (size_t i = 0; i < phnum && phentsize >= phsize; ++i) {
            uint8_t ph[56];
            if (!pread_all(fd, ph, phsize, phoff + i * phentsize))
                break;
            if (get_le(ph, 4) == kPtLoad)
                low = std::min(low, (is64 ? get_le(ph + 16, 8) : get_le(ph + 8, 4)) & ~uint64_t{4095});
        }
        auto section = [&](size_t i, uint8_t *sh) {
            return i < shnum && shentsize >= shsize && pread_all(fd, sh, shsize, shoff + i * shentsize);
        };
        auto contents = [&](const uint8_t *sh, std::vector<uint8_t> &out) {
            const uint64_t off = is64 ? get_le(sh + 24, 8) : get_le(sh + 16, 4);
            const uint64_t size = is64 ? get_le(sh + 32, 8) : get_le(sh + 20, 4);
            if (size > (16u << 20))
                return false;
            out.resize(size);
            return pread_all(fd, out.data(), out.size(), off);
        };
        uint8_t sh[64], strsh[64];
        std::vector<uint8_t> syms, strs;
        for (size_t i = 0; i < shnum && low != UINT64_MAX && !found; ++i) {
            if (!section(i, sh) || get_le(sh + 4, 4) != kShtDynsym)
                continue;
            // The symbol table's link field is the section index of its string table; section()
            // rejects an index out of range.
            if (!section(get_le(sh + (is64 ? 40 : 24), 4), strsh) || !contents(sh, syms) || !contents(strsh, strs))
                break;
            for (size_t at = 0; at + symsize <= syms.size(); at += symsize) {
                const uint8_t *sym = &syms[at];
                const uint64_t name_at = get_le(sym, 4);
                const uint64_t value = is64 ? get_le(sym + 8, 8) : get_le(sym + 4, 4);
                const uint64_t shndx = get_le(sym + (is64 ? 6 : 14), 2);
                // Skips undefined symbols, and values below low, whose subtraction would wrap. The
                // size test leaves room for the terminating zero, so "foo" cannot match "foobar".
                if (shndx == 0 || name_at >= strs.size() || value < low ||
                    strs.size() - name_at <= name.size() ||
                    std::memcmp(&strs[name_at], name.c_str(), name.size() + 1) != 0)
                    continue;
                // For example, value 0x401136 with low 0x400000 gives 0x1136.
                found = value - low;
                break;
            }
        }
    }
    close(fd);
    return found;
}

} // namespace mortix_capture
