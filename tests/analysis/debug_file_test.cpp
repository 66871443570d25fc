// The inflated copy of a compressed debug file: what libdw is handed
// instead of the file.  The fixture is levels_O2's debug file with its
// DWARF compressed by objcopy, as distributions ship them; at -O2 it has
// location lists, which the analysis never reads.
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <gelf.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "debug_file.h"
#include "files.h"

namespace {

using mortix::analysis::inflated_copy;

struct Section {
    GElf_Shdr header;
    std::string bytes; // inflated, for a compressed one
};

// Every named section of the ELF file fd, its compressed ones inflated by
// libelf itself.
std::map<std::string, Section> sections_of(int fd)
{
    std::map<std::string, Section> out;
    Elf *elf = elf_begin(fd, ELF_C_READ, nullptr);
    size_t shstrndx = 0;
    if (elf == nullptr || elf_getshdrstrndx(elf, &shstrndx) != 0)
        return out;
    for (Elf_Scn *scn = elf_nextscn(elf, nullptr); scn != nullptr; scn = elf_nextscn(elf, scn)) {
        Section s;
        gelf_getshdr(scn, &s.header);
        const char *name = elf_strptr(elf, shstrndx, s.header.sh_name);
        if (name == nullptr)
            continue;
        if ((s.header.sh_flags & SHF_COMPRESSED) != 0)
            elf_compress(scn, 0, 0);
        if (s.header.sh_type != SHT_NOBITS)
            if (Elf_Data *d = elf_getdata(scn, nullptr); d != nullptr && d->d_buf != nullptr)
                s.bytes.assign(static_cast<const char *>(d->d_buf), d->d_size);
        out[name] = s;
    }
    elf_end(elf);
    return out;
}

// The source lines libdw finds in each compile unit of a DWARF file.
std::vector<size_t> lines_per_unit(int fd)
{
    std::vector<size_t> out;
    Dwarf *dw = dwarf_begin(fd, DWARF_C_READ);
    if (dw == nullptr)
        return out;
    Dwarf_Off off = 0, next = 0;
    size_t header = 0;
    while (dwarf_nextcu(dw, off, &next, &header, nullptr, nullptr, nullptr) == 0) {
        Dwarf_Die cu;
        Dwarf_Lines *lines = nullptr;
        size_t n = 0;
        if (dwarf_offdie(dw, off + header, &cu) != nullptr && dwarf_getsrclines(&cu, &lines, &n) == 0)
            out.push_back(n);
        off = next;
    }
    dwarf_end(dw);
    return out;
}

size_t open_descriptors()
{
    size_t n = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

class DebugFileCopy : public ::testing::Test {
protected:
    void SetUp() override { elf_version(EV_CURRENT); }
};

TEST_F(DebugFileCopy, InflatesWhatIsReadAndLeavesOutTheRest)
{
    const int fd = open(LEVELS_O2_ZLIB_DEBUG, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << LEVELS_O2_ZLIB_DEBUG;
    const std::map<std::string, Section> original = sections_of(fd);
    ASSERT_TRUE(original.count(".debug_loclists")) << "the fixture lost its location lists";
    ASSERT_NE(original.at(".debug_info").header.sh_flags & SHF_COMPRESSED, 0u);

    Elf *elf = elf_begin(fd, ELF_C_READ_MMAP, nullptr);
    ASSERT_NE(elf, nullptr);
    const int copy = inflated_copy(elf, fd);
    elf_end(elf);
    ASSERT_GE(copy, 0);

    const std::map<std::string, Section> got = sections_of(copy);
    ASSERT_EQ(got.size(), original.size());
    for (const auto &[name, want] : original) {
        const Section &s = got.at(name);
        EXPECT_EQ(s.header.sh_flags & SHF_COMPRESSED, 0u) << name;
        if (name == ".debug_loclists") {
            EXPECT_EQ(s.header.sh_type, static_cast<GElf_Word>(SHT_NOBITS)) << name;
            continue;
        }
        EXPECT_EQ(s.header.sh_type, want.header.sh_type) << name;
        EXPECT_EQ(s.bytes, want.bytes) << name;
    }
    // libdw reads the copy as the file it came from.
    EXPECT_EQ(lines_per_unit(copy), lines_per_unit(fd));
    EXPECT_FALSE(lines_per_unit(copy).empty());
    close(copy);
    close(fd);
}

TEST_F(DebugFileCopy, ADamagedFileIsReadAsItIsWithNothingLeftOpen)
{
    const std::string whole = mortix_test::read_file(LEVELS_O2_ZLIB_DEBUG);
    ASSERT_FALSE(whole.empty());
    Elf *probe = elf_memory(const_cast<char *>(whole.data()), whole.size());
    ASSERT_NE(probe, nullptr);
    size_t shstrndx = 0;
    ASSERT_EQ(elf_getshdrstrndx(probe, &shstrndx), 0);
    GElf_Shdr info{};
    for (Elf_Scn *scn = elf_nextscn(probe, nullptr); scn != nullptr; scn = elf_nextscn(probe, scn)) {
        GElf_Shdr sh;
        gelf_getshdr(scn, &sh);
        const char *name = elf_strptr(probe, shstrndx, sh.sh_name);
        if (name != nullptr && std::strcmp(name, ".debug_info") == 0)
            info = sh;
    }
    elf_end(probe);
    ASSERT_GT(info.sh_size, 32u);

    // The compressed bytes of .debug_info scrambled past its header, and
    // cut short: neither inflates to the size its header promises.
    std::string scrambled = whole;
    for (size_t i = 24; i < info.sh_size; ++i)
        scrambled[info.sh_offset + i] = static_cast<char>(0x55);
    std::string zeroed = whole;
    std::memset(&zeroed[info.sh_offset + info.sh_size / 2], 0, info.sh_size - info.sh_size / 2);
    for (const std::string &bytes : {scrambled, zeroed}) {
        const size_t before = open_descriptors();
        const int fd = memfd_create("damaged", MFD_CLOEXEC);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        Elf *elf = elf_begin(fd, ELF_C_READ_MMAP, nullptr);
        ASSERT_NE(elf, nullptr);
        EXPECT_EQ(inflated_copy(elf, fd), -1);
        elf_end(elf);
        close(fd);
        EXPECT_EQ(open_descriptors(), before);
    }
}

} // namespace
