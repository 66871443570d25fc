// Module + offset from the device's memory map alone, and the two-frame
// backtraces of PowerPC and MIPS tasks.
#include <gtest/gtest.h>

#include <elf.h>

#include <cstring>

#include "format.h"
#include "mortix.h"
#include "registers.h"
#include "unwind.h"

namespace {

using mortix::analysis::DeviceMap;
using mortix::analysis::Task;

// A memory-map record value: name, zero, 32-bit start; a zero ends it.
std::vector<uint8_t> map_record(const std::vector<std::pair<std::string, uint32_t>> &entries)
{
    std::vector<uint8_t> v;
    for (const auto &[name, start] : entries) {
        v.insert(v.end(), name.begin(), name.end());
        v.push_back(0);
        const size_t at = v.size();
        v.resize(at + 4);
        std::memcpy(v.data() + at, &start, 4);
    }
    v.push_back(0);
    return v;
}

void put32(std::vector<uint8_t> &b, size_t at, uint32_t v)
{
    std::memcpy(b.data() + at, &v, 4);
}

Task i386_task(uint32_t eip, const std::vector<uint32_t> &stack_words)
{
    Task t;
    t.tid = 7;
    t.arch = MORTIX_ARCH_I386;
    t.regs.assign(sizeof(pt_regs_i386_t), 0);
    put32(t.regs, offsetof(pt_regs_i386_t, eip), eip);
    put32(t.regs, offsetof(pt_regs_i386_t, esp), 0xbf800000);
    t.stack_start = 0xbf800000;
    t.stack.resize(4 * stack_words.size());
    if (!stack_words.empty())
        std::memcpy(t.stack.data(), stack_words.data(), t.stack.size());
    return t;
}

// Listed out of address order, as nothing promises an order.
const std::vector<uint8_t> kMap = map_record({{"/lib/libc.so", 0x40100000},
                                              {"/bin/app", 0x00400000},
                                              {"/lib/libc.so", 0x40000000},
                                              {"[heap]", 0x50000000},
                                              {"/dev/zero", 0x60000000},
                                              {"[stack]", 0xbf000000}});

TEST(DeviceMapTest, ParsesEntriesUpToTheEndMarker)
{
    const DeviceMap map = mortix::analysis::parse_device_map(kMap.data(), kMap.size());
    ASSERT_EQ(map.size(), 6u);
    EXPECT_EQ(map[0].name, "/lib/libc.so");
    EXPECT_EQ(map[0].start, 0x40100000u);
    EXPECT_EQ(map[4].name, "/dev/zero");
    EXPECT_EQ(map[5].start, 0xbf000000u);
    // An entry cut inside its address ends the list after the whole ones.
    const DeviceMap cut = mortix::analysis::parse_device_map(kMap.data(), 17 + 13 + 15);
    ASSERT_EQ(cut.size(), 2u);
    EXPECT_EQ(cut[1].name, "/bin/app");
    EXPECT_TRUE(mortix::analysis::parse_device_map(kMap.data(), 0).empty());
}

// Without the files (a build without libdw) only the pc is placed, by
// the map's spans; stack words never are, since nothing tells a return
// address from a number that happens to fall in a span.
TEST(DeviceMapTest, PcInAFileMappingBecomesModuleOffsetAndStackWordsAreNotScanned)
{
    const DeviceMap map = mortix::analysis::parse_device_map(kMap.data(), kMap.size());
    struct Want {
        uint64_t pc;
        const char *module; // "" for none
        uint64_t offset;
    };
    const Want want[] = {
        {0x40100010, "/lib/libc.so", 0x100010},
        {0x00400123, "/bin/app", 0x123},
        {0x60000010, "/dev/zero", 0x10},  // a file, though no ELF: kept
        {0x4fffffff, "/lib/libc.so", 0xfffffff}, // libc's second entry, up to the heap
        {0x50000010, "", 0},  // heap
        {0x00000012, "", 0},  // below every mapping
        {0xbf000100, "", 0},  // above the highest entry: end unknown
        {0x003fffff, "", 0},  // just below app
    };
    for (const Want &w : want) {
        SCOPED_TRACE(w.pc);
        const auto bt = mortix::analysis::approximate(i386_task(static_cast<uint32_t>(w.pc),
                                                                {0x00400123, 0x40100010}),
                                                      map);
        EXPECT_EQ(bt.tid, 7);
        EXPECT_EQ(bt.address_bits, 32u);
        EXPECT_NE(bt.stop_reason, "");
        ASSERT_EQ(bt.frames.size(), 1u);
        const auto &f = bt.frames[0];
        EXPECT_EQ(f.pc, w.pc);
        EXPECT_EQ(f.module, w.module);
        EXPECT_EQ(f.origin, "pc");
        if (*w.module != 0)
            EXPECT_EQ(f.offset, w.offset);
        else
            EXPECT_FALSE(f.offset.has_value());
        EXPECT_TRUE(f.approximate);
        EXPECT_EQ(f.function, "");
    }
}

TEST(DeviceMapTest, PcOutsideEveryMappingIsKeptWithoutModule)
{
    const auto bt = mortix::analysis::approximate(i386_task(0x10, {}), DeviceMap{});
    ASSERT_EQ(bt.frames.size(), 1u);
    EXPECT_EQ(bt.frames[0].module, "");
    EXPECT_FALSE(bt.frames[0].offset.has_value());
}

// The kernel's pt_regs.  PowerPC: gpr[1] at byte 4, nip at 128, link at
// 144.  MIPS o32: 24-byte pad, regs[29] at 140, regs[31] at 148, then
// cp0_status, hi, lo, cp0_badvaddr, cp0_cause and cp0_epc at 172.  The
// stack pointers are where the message report reads them.
struct PcLrCase {
    uint32_t arch;
    size_t size, pc_at, lr_at, sp_at;
};

class PcLrTest : public ::testing::TestWithParam<PcLrCase> {};

TEST_P(PcLrTest, PcAndLinkRegisterAsModuleOffset)
{
    const PcLrCase c = GetParam();
    Task t;
    t.arch = c.arch;
    t.regs.assign(c.size, 0);
    put32(t.regs, c.pc_at, 0x40000200);
    put32(t.regs, c.lr_at, 0x00400444);
    put32(t.regs, c.sp_at, 0x7fff0000);
    const auto regs = mortix::analysis::read_entry_regs(c.arch, t.regs);
    EXPECT_EQ(regs.sp, 0x7fff0000u);
    EXPECT_EQ(regs.pc, 0x40000200u);
    const auto from_device =
        mortix::analysis::approximate(t, mortix::analysis::parse_device_map(kMap.data(), kMap.size()));
    ASSERT_EQ(from_device.frames.size(), 2u);
    EXPECT_EQ(from_device.frames[0].origin, "pc");
    EXPECT_EQ(from_device.frames[0].offset, 0x200u);
    EXPECT_EQ(from_device.frames[1].origin, "lr");
    EXPECT_EQ(from_device.frames[1].module, "/bin/app");
    EXPECT_EQ(from_device.frames[1].offset, 0x444u);

    // With a full map (files absent here, listed in no order) the same
    // two frames, exact.
    mortix::analysis::Process p;
    p.maps = {{0x40000000, 0x40100000, 0, "r-xp", "/nonexistent/libc.so", {}, ""},
              {0x00400000, 0x00410000, 0, "r-xp", "/nonexistent/app", {}, ""}};
    p.tasks = {t};
    const auto bts = mortix::analysis::unwind(p);
    ASSERT_EQ(bts.size(), 1u);
    ASSERT_EQ(bts[0].frames.size(), 2u);
    EXPECT_EQ(bts[0].frames[0].module, "/nonexistent/libc.so");
    EXPECT_EQ(bts[0].frames[0].offset, 0x200u);
    EXPECT_FALSE(bts[0].frames[0].approximate);
    EXPECT_EQ(bts[0].frames[1].module, "/nonexistent/app");
    EXPECT_EQ(bts[0].frames[1].offset, 0x444u);
    EXPECT_EQ(bts[0].frames[1].problem, "file not found: /nonexistent/app");
    EXPECT_NE(bts[0].stop_reason, "");

    // A block too short to hold them is refused with a reason.
    t.regs.resize(c.pc_at);
    const auto short_block = mortix::analysis::approximate(t, DeviceMap{});
    EXPECT_TRUE(short_block.frames.empty());
    EXPECT_NE(short_block.stop_reason.find("register block of"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Arches, PcLrTest,
                         ::testing::Values(PcLrCase{MORTIX_ARCH_PPC, 192, 128, 144, 4},
                                           PcLrCase{MORTIX_ARCH_MIPS, 184, 172, 148, 140}));

// The exact unwinder refuses a register block of the wrong size.
// A vDSO image whose loadable segments lie at p_vaddr 2^64 - 4096 and at
// 0: a read near the image's end must not wrap round to the bytes before
// it.  (The fuzz corpus has the same case as a capture:
// json_vdso_wrapped_segments.)
std::vector<uint8_t> wrapped_vdso()
{
    std::vector<uint8_t> img(0x1000, 0);
    Elf64_Ehdr eh{};
    std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
    eh.e_ident[EI_CLASS] = ELFCLASS64;
    eh.e_ident[EI_DATA] = ELFDATA2LSB;
    eh.e_ident[EI_VERSION] = EV_CURRENT;
    eh.e_type = ET_DYN;
    eh.e_machine = EM_X86_64;
    eh.e_version = EV_CURRENT;
    eh.e_phoff = sizeof eh;
    eh.e_ehsize = sizeof eh;
    eh.e_phentsize = sizeof(Elf64_Phdr);
    eh.e_phnum = 2;
    std::memcpy(img.data(), &eh, sizeof eh);
    Elf64_Phdr ph[2]{};
    ph[0].p_type = PT_LOAD;
    ph[0].p_flags = PF_R | PF_X;
    ph[0].p_vaddr = 0xfffffffffffff000u;
    ph[0].p_filesz = ph[0].p_memsz = 0x100;
    ph[0].p_align = 0x1000;
    ph[1].p_type = PT_LOAD;
    ph[1].p_flags = PF_R;
    ph[1].p_vaddr = 0;
    ph[1].p_filesz = ph[1].p_memsz = 0x100;
    ph[1].p_align = 0x1000;
    std::memcpy(img.data() + sizeof eh, ph, sizeof ph);
    return img;
}

TEST(UnwindInputTest, ImageSegmentsThatWrapAreNotReadBeforeTheImage)
{
    const uint64_t start = 0x7fff00000000;
    mortix::analysis::Process p;
    p.images = {{start, "[vdso]", wrapped_vdso()}};
    pt_regs_x86_64_t regs{};
    regs.rip = start + 0x10;
    regs.rsp = 0x7ffe00000000;
    regs.rbp = start + 0xff8; // the frame-pointer step reads here
    Task t;
    t.tid = 1;
    t.arch = MORTIX_ARCH_X86_64;
    t.regs.resize(sizeof regs);
    std::memcpy(t.regs.data(), &regs, sizeof regs);
    t.stack_start = regs.rsp;
    p.tasks = {t};
    const auto bts = mortix::analysis::unwind(p);
    ASSERT_EQ(bts.size(), 1u);
    SCOPED_TRACE(mortix::analysis::format_backtrace(bts[0]));
    // The saved frame pointer's word lies at p_vaddr 2^64 - 8 of the
    // second segment: not readable, where it once read 8 bytes before the
    // image (which the sanitizer build catches).  The return address
    // after it is the image's own first bytes.
    ASSERT_FALSE(bts[0].frames.empty());
    EXPECT_EQ(bts[0].frames[0].pc, start + 0x10);
    EXPECT_EQ(bts[0].stop_reason, "return address 0x10102464c457f is in no mapping");
}

TEST(UnwindInputTest, WrongSizeRegisterBlockIsReported)
{
    mortix::analysis::Process p;
    Task t;
    t.arch = MORTIX_ARCH_X86_64;
    t.regs.assign(64, 0);
    p.tasks = {t};
    const auto bts = mortix::analysis::unwind(p);
    ASSERT_EQ(bts.size(), 1u);
    EXPECT_TRUE(bts[0].frames.empty());
    EXPECT_EQ(bts[0].stop_reason, "register block of 64 bytes, x86-64 needs 168");
}

} // namespace
