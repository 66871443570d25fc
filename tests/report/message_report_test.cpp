// Message report sections, compared byte for byte with texts written from
// the report formats.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memmap.h"
#include "msg_builder.h"
#include "report_output.h"
#include "mortix.h"

using mortix_test::memmap_value;
using mortix_test::Msg;
using mortix_test::total_kb;
using mortix_test::message_report;

namespace {

// Copies by the string's own length, so zero bytes inside it are kept and no terminator is added.
std::vector<uint8_t> bytes(const std::string &s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

// The size test must come first: with a tail longer than s the unsigned subtraction would wrap.
bool ends_with(const std::string &s, const std::string &tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

struct Case {
    const char *name;
    Msg msg;
    std::string expected;
};

// Compares whole reports, so a stray newline or a leaked padding byte fails the case as surely as
// a wrong value does.
void check_cases(const std::vector<Case> &cases)
{
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(message_report(c.msg), c.expected);
    }
}

// A PowerPC message whose 8-byte register record carries the stack
// pointer in its second word: short enough that its section is the one-line
// size message, long enough for the scan pass.
Msg ppc_with_sp(uint32_t sp)
{
    // Word 1 is where the stack pointer is looked up for PowerPC, so two words are the fewest that
    // can supply it.
    return Msg(1, 0x0b, MORTIX_ARCH_PPC).u32s(MORTIX_TLV_REGS, {0, sp});
}
// The complaint names the i386 record and its size of 64 even for a PowerPC message. It has no
// leading newline; the one that opens a report is added where this text is used.
const std::string kPpcRegs8 =
    "Corrupted register block with invalid size 8, pt_regs_i386_t, size = 64\n";

} // namespace

TEST(MessageReport, EmptyAndThreadLists)
{
    // Two whole ids and one byte left over, which must not become a third id.
    std::vector<uint8_t> nine = Msg::words_to_bytes({101, 102});
    nine.push_back(0x55);
    // A list without one whole id prints nothing at all, not even its heading, which leaves the
    // single newline that opens the report. Lists are printed wherever they stand, unlike
    // mortix_get_thread_ids, which accepts one only as the first record.
    check_cases({
        {"no records", Msg(), "\n"},
        {"empty thread list", Msg().tlv(MORTIX_TLV_THREADS, {}), "\n"},
        {"thread list of 1 byte", Msg().tlv(MORTIX_TLV_THREADS, {1}), "\n"},
        {"thread list of 3 bytes", Msg().tlv(MORTIX_TLV_THREADS, {1, 2, 3}, 0x11), "\n"},
        {"two ids", Msg().threads({101, 102}), "\nThreads: 101 102\n\n"},
        {"ninth byte ignored", Msg().tlv(MORTIX_TLV_THREADS, nine, 0x66), "\nThreads: 101 102\n\n"},
        {"ids unsigned", Msg().threads({0xFFFFFFFFu, 0}), "\nThreads: 4294967295 0\n\n"},
        {"not first, still printed", Msg().cwd("/a").threads({7}),
         "\nCWD: /a\n\nThreads: 7\n\n"},
    });
}

TEST(MessageReport, WorkingDirectory)
{
    // The text ends at the first zero byte or at the value's length, whichever comes first.
    // "/abcd" is followed by three 'X' padding bytes that must stay out, and "/abcdefg" fills its
    // record, so one byte further would already lie outside it. The string with a zero inside is
    // given its length of 5, as the literal alone would be cut there.
    check_cases({
        {"text", Msg().cwd("/home/user"), "\nCWD: /home/user\n\n"},
        {"empty record", Msg().cwd(""), "\nCWD: (deleted)\n\n"},
        // Padding bytes that are not zero must not leak into the line.
        {"no zero byte", Msg().tlv(MORTIX_TLV_CWD, bytes("/abcd"), 'X'), "\nCWD: /abcd\n\n"},
        {"no zero byte, value ends at record end",
         Msg().tlv(MORTIX_TLV_CWD, bytes("/abcdefg"), 'X'), "\nCWD: /abcdefg\n\n"},
        {"text stops at zero byte", Msg().tlv(MORTIX_TLV_CWD, bytes(std::string("/a\0zz", 5))),
         "\nCWD: /a\n\n"},
        {"twice", Msg().cwd("/a").cwd("/b"), "\nCWD: /a\n\nCWD: /b\n\n"},
    });
}

TEST(MessageReport, MemoryLayout)
{
    // Word order is code start and end, data start and end, break start and end, stack, then the
    // page count.
    const std::vector<uint32_t> words = {0x08048000, 0x08049ABC, 0x0804A000, 0x0804B000,
                                         0x0804C000, 0x0804D000, 0xBFFFF000, 256};
    // Stops before the total, which depends on the page size of the running system and is appended
    // per case.
    const std::string body = "Virtual Memory:\n\n"
                             "    CODE      08048000 - 08049ABC\n"
                             "    DATA      0804A000 - 0804B000\n"
                             "    BRK       0804C000 - 0804D000\n"
                             "    STACK     BFFFF000\n"
                             "    TOTAL     ";
    std::vector<uint32_t> longer = words;
    longer.push_back(0xDEADBEEF);
    std::vector<uint32_t> huge = words;
    // With 4 KiB pages this is 17179869180 KB, far more than a 32-bit byte count could hold.
    huge[7] = 0xFFFFFFFFu;

    // A layout needs all 32 bytes: a record of 28 or 31 bytes gives the complaint line in place of
    // the section, with no partly filled table. The 31-byte case supplies all eight words but
    // claims one byte fewer, so the length field decides. A complaint ends in one newline, a full
    // section in two.
    check_cases({
        {"eight words", Msg().u32s(MORTIX_TLV_VM, words), "\n" + body + total_kb(256) + " KB\n\n"},
        {"extra words ignored", Msg().u32s(MORTIX_TLV_VM, longer),
         "\n" + body + total_kb(256) + " KB\n\n"},
        // Pages times page size passes 4 GiB: the total does not wrap.
        {"total beyond 4 GiB", Msg().u32s(MORTIX_TLV_VM, huge),
         "\n" + body + total_kb(0xFFFFFFFFu) + " KB\n\n"},
        {"no pages", Msg().u32s(MORTIX_TLV_VM, {0, 0, 0, 0, 0, 0, 0, 0}),
         "\nVirtual Memory:\n\n"
         "    CODE      00000000 - 00000000\n"
         "    DATA      00000000 - 00000000\n"
         "    BRK       00000000 - 00000000\n"
         "    STACK     00000000\n"
         "    TOTAL     0 KB\n\n"},
        {"28 bytes", Msg().u32s(MORTIX_TLV_VM, {1, 2, 3, 4, 5, 6, 7}),
         "\nCorrupted memory layout block with invalid size 28, vm size = 32\n"},
        {"31 bytes", Msg().raw_tlv(MORTIX_TLV_VM, 31, Msg::words_to_bytes(words)),
         "\nCorrupted memory layout block with invalid size 31, vm size = 32\n"},
        {"empty", Msg().tlv(MORTIX_TLV_VM, {}),
         "\nCorrupted memory layout block with invalid size 0, vm size = 32\n"},
    });
}

TEST(MessageReport, MemoryLayoutTotalForPageCounts)
{
    // Pages of the running system's size, shown in KB and never wrapped.
    struct TotalCase {
        uint32_t pages;
        const char *kb_if_4k;
    } cases[] = {{256, "1024"}, {1, "4"}, {0x00100000, "4194304"}, {0xFFFFFFFFu, "17179869180"}};
    for (const TotalCase &c : cases) {
        SCOPED_TRACE(c.pages);
        // On 4 KiB pages the expected figure is a literal, so the report is checked against a
        // number that total_kb did not compute. For example, 0x00100000 pages times 4 KB is
        // 4194304 KB. Other page sizes fall back to the helper.
        const std::string kb = getpagesize() == 4096 ? c.kb_if_4k : total_kb(c.pages);
        const std::string out = message_report(Msg().u32s(MORTIX_TLV_VM, {0, 0, 0, 0, 0, 0, 0, c.pages}));
        // The newline before TOTAL ties the match to the start of the line, so no extra text can
        // precede the label.
        EXPECT_TRUE(ends_with(out, "\n    TOTAL     " + kb + " KB\n\n")) << out;
    }
}

TEST(MessageReport, AddressSpaceLimit)
{
    // The limit is printed as an unsigned number taken from word 0; all bits set gets no special
    // wording. Further words are ignored, and fewer than 4 bytes give the complaint.
    check_cases({
        {"all bits set", Msg().u32s(MORTIX_TLV_RLIMIT_AS, {0xFFFFFFFFu}), "\nRLIMIT_AS:\t4294967295\n\n"},
        {"zero", Msg().u32s(MORTIX_TLV_RLIMIT_AS, {0}), "\nRLIMIT_AS:\t0\n\n"},
        {"longer value, word 0", Msg().u32s(MORTIX_TLV_RLIMIT_AS, {1234, 99}), "\nRLIMIT_AS:\t1234\n\n"},
        {"3 bytes", Msg().tlv(MORTIX_TLV_RLIMIT_AS, {1, 2, 3}),
         "\nCorrupted address space limit block with invalid size 3, rlimit size = 4\n"},
        {"empty", Msg().tlv(MORTIX_TLV_RLIMIT_AS, {}),
         "\nCorrupted address space limit block with invalid size 0, rlimit size = 4\n"},
    });
}

TEST(MessageReport, MemoryMap)
{
    const std::string two = memmap_value({{"libc.so", 0xB7E00000}, {"[stack]", 0xBFFDF000}});
    // Short names put the addresses at odd offsets.
    const std::string odd = memmap_value({{"a", 0x01020304}, {"bc", 0xA0B0C0D0}});
    const std::string one = memmap_value({{"a", 0x01020304}}, false);
    // An entry is stored as name, zero byte and 4-byte address, but printed with the address
    // first. It appears only if both parts are complete: "xyz" with one address byte is dropped
    // whole, while the entry before it stays. The section ends in a single newline, so a following
    // section starts without a blank line between them.
    check_cases({
        {"empty map", Msg().tlv(MORTIX_TLV_MEMMAP, {0}), "\nMemory Map: \n"},
        {"two entries", Msg().tlv(MORTIX_TLV_MEMMAP, bytes(two)),
         "\nMemory Map: B7E00000 libc.so BFFDF000 [stack] \n"},
        {"unaligned addresses", Msg().tlv(MORTIX_TLV_MEMMAP, bytes(odd)),
         "\nMemory Map: 01020304 a A0B0C0D0 bc \n"},
        // Malformed maps: padding is filled with 'A' so a read past the
        // value would show.
        {"empty record", Msg().tlv(MORTIX_TLV_MEMMAP, {}, 'A'), "\nMemory Map: \n"},
        {"name without zero byte", Msg().tlv(MORTIX_TLV_MEMMAP, bytes("abc"), 'A'),
         "\nMemory Map: \n"},
        {"address cut short", Msg().tlv(MORTIX_TLV_MEMMAP, bytes(std::string("a\0\1\2", 4)), 'A'),
         "\nMemory Map: \n"},
        {"no end marker", Msg().tlv(MORTIX_TLV_MEMMAP, bytes(one), 'A'),
         "\nMemory Map: 01020304 a \n"},
        {"second entry cut short",
         Msg().tlv(MORTIX_TLV_MEMMAP, bytes(one + "xyz" + std::string(1, '\0') + "\1"), 'A'),
         "\nMemory Map: 01020304 a \n"},
        {"followed by another section", Msg().tlv(MORTIX_TLV_MEMMAP, {0}).cwd("/x"),
         "\nMemory Map: \nCWD: /x\n\n"},
    });
}

TEST(MessageReport, UnknownTypesPrintNothing)
{
    // Unknown records add no text and no blank line, yet their full padded size must be stepped
    // over for the next record to be found. The 5-byte value, for instance, takes 8 bytes after
    // its header.
    check_cases({
        {"type 8 between two", Msg().cwd("/a").tlv(8, bytes("junk")).u32s(MORTIX_TLV_RLIMIT_AS, {5}),
         "\nCWD: /a\n\nRLIMIT_AS:\t5\n\n"},
        {"type 0xFFFF and an empty type 9", Msg().tlv(0xFFFF, {1, 2, 3, 4, 5}).tlv(9, {}).cwd("/b"),
         "\nCWD: /b\n\n"},
    });
}

TEST(MessageReport, StackDumpLines)
{
    // 32 different characters, enough for two full dump lines, so a misplaced byte is visible.
    const std::string abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345";
    // Each missing word leaves 9 blanks, 8 digits and a separator, so three missing words make 27
    // and keep the character column aligned.
    const std::string blanks3 = std::string(27, ' ');
    // The hex column shows words and the character column shows bytes: 41 42 43 44 in memory print
    // as 44434241 but read as ABCD.
    const std::string line0 = "0x00000000: 44434241 48474645 4C4B4A49 504F4E4D ABCDEFGHIJKLMNOP\n";
    // Architecture 77 is not a known code, so the pointer stays 0 and the dump addresses start at
    // 0. The default padding of 0xEE is easy to spot in the hex column.
    auto stack = [&](size_t n, uint8_t pad = 0xEE) {
        return Msg(1, 0x0b, 77).tlv(MORTIX_TLV_STACK, bytes(abc.substr(0, n)), pad);
    };
    // The character column stops at the real length even where the hex word runs on into padding.
    // At length 17 the last word is EEEEEE51, but only Q is shown beside it. The x86-64 message
    // gets the RSP label, while the other architectures here, the unknown one included, get ESP.
    check_cases({
        {"length 0", stack(0), "\nStack: 0 bytes. ESP 00000000, TOP 00000000\n\n"},
        {"length 4", stack(4),
         "\nStack: 4 bytes. ESP 00000000, TOP 00000000\n\n0x00000000: 44434241 " + blanks3 + "ABCD\n"},
        {"length 16", stack(16), "\nStack: 16 bytes. ESP 00000000, TOP 00000000\n\n" + line0},
        {"length 20", stack(20),
         "\nStack: 20 bytes. ESP 00000000, TOP 00000000\n\n" + line0 + "0x00000010: 54535251 " +
             blanks3 + "QRST\n"},
        // The last word takes its missing bytes from the record's padding.
        {"length 17", stack(17),
         "\nStack: 17 bytes. ESP 00000000, TOP 00000000\n\n" + line0 + "0x00000010: EEEEEE51 " +
             blanks3 + "Q\n"},
        {"length 18", stack(18),
         "\nStack: 18 bytes. ESP 00000000, TOP 00000000\n\n" + line0 + "0x00000010: EEEE5251 " +
             blanks3 + "QR\n"},
        {"length 19", stack(19, 0x00),
         "\nStack: 19 bytes. ESP 00000000, TOP 00000000\n\n" + line0 + "0x00000010: 00535251 " +
             blanks3 + "QRS\n"},
        {"length 24", stack(24),
         "\nStack: 24 bytes. ESP 00000000, TOP 00000000\n\n" + line0 +
             "0x00000010: 54535251 58575655                   QRSTUVWX\n"},
        {"length 32", stack(32),
         "\nStack: 32 bytes. ESP 00000000, TOP 00000000\n\n" + line0 +
             "0x00000010: 54535251 58575655 31305A59 35343332 QRSTUVWXYZ012345\n"},
        {"x86-64 label, no register record",
         Msg(1, 0x0b, MORTIX_ARCH_X86_64).tlv(MORTIX_TLV_STACK, {}),
         "\nStack: 0 bytes. RSP 00000000, TOP 00000000\n\n"},
        {"PowerPC label", Msg(1, 0x0b, MORTIX_ARCH_PPC).tlv(MORTIX_TLV_STACK, {}),
         "\nStack: 0 bytes. ESP 00000000, TOP 00000000\n\n"},
        {"MIPS label", Msg(1, 0x0b, MORTIX_ARCH_MIPS).tlv(MORTIX_TLV_STACK, {}),
         "\nStack: 0 bytes. ESP 00000000, TOP 00000000\n\n"},
    });
}

TEST(MessageReport, StackCharacterColumn)
{
    // Bytes above 0x7F are tested as unsigned char (plain char is signed
    // on x86 and unsigned on ARM); none of them prints in the C locale.
    const std::vector<uint8_t> v = {0x41, 0x00, 0x7F, 0x80, 0x20, 0x7E, 0x09, 0xFF};
    // Space (0x20) and tilde (0x7E) are the edges of the printable range and appear as themselves.
    // The bytes 00, 7F, 80, 09 and FF become dots. Eight bytes fill two words, so 18 blanks stand
    // in for the other two.
    EXPECT_EQ(message_report(Msg(1, 0x0b, 0).tlv(MORTIX_TLV_STACK, v)),
              "\nStack: 8 bytes. ESP 00000000, TOP 00000000\n\n"
              "0x00000000: 807F0041 FF097E20                   A... ~..\n");
}

TEST(MessageReport, StackAddressesWrapAt32Bits)
{
    // Two lines of 16 bytes are needed: the second address is FFFFFFF0 + 10 hex, which wraps to
    // 00000000 in 32 bits.
    const std::string s(32, 'z');
    EXPECT_EQ(message_report(ppc_with_sp(0xFFFFFFF0u).tlv(MORTIX_TLV_STACK, bytes(s))),
              "\n" + kPpcRegs8 +
                  "Stack: 32 bytes. ESP FFFFFFF0, TOP 00000000\n\n"
                  "0xFFFFFFF0: 7A7A7A7A 7A7A7A7A 7A7A7A7A 7A7A7A7A zzzzzzzzzzzzzzzz\n"
                  "0x00000000: 7A7A7A7A 7A7A7A7A 7A7A7A7A 7A7A7A7A zzzzzzzzzzzzzzzz\n");
}

TEST(MessageReport, StackPointerByArchitecture)
{
    // Each block has a nonzero mark in the word its architecture uses for the stack pointer: 14
    // for i386, 1 for PowerPC, 35 for MIPS and 19 for x86-64. The shortened copies end just after
    // or just before that word.
    std::vector<uint32_t> i386(16, 0);
    i386[14] = 0x12345678;
    std::vector<uint32_t> i386_short(i386.begin(), i386.begin() + 15); // 60 bytes: ESP fits
    // 14 words end at byte 56, exactly where the pointer would begin, so it must be reported as 0.
    std::vector<uint32_t> i386_too_short(i386.begin(), i386.begin() + 14);
    std::vector<uint32_t> ppc(16, 0);
    ppc[1] = 0x0BADF00D;
    // The pointer is register 29 after a pad of 6 words, hence word 35. It occupies bytes 140 to
    // 143, so 36 words are just enough.
    std::vector<uint32_t> mips(36, 0);
    mips[35] = 0x7FFF1234;
    // Filled with a nonzero pattern, so a pointer read from any wrong word inside the block would
    // show up instead of 0.
    std::vector<uint32_t> mips64(16, 0x11111111);
    std::vector<uint64_t> x64(21, 0);
    // The high half differs from the low half, so the expected 12345678 proves that the low 32
    // bits are the ones printed.
    x64[19] = 0xAAAAAAAA12345678ull;
    std::vector<uint64_t> x64_short(x64.begin(), x64.begin() + 19); // 152 bytes: no RSP

    // The unknown codes carry the same block as the i386 case but yield 0, so the architecture
    // code, not the block's size, selects the word.
    struct SpCase {
        const char *name;
        Msg msg;
        std::string stack_line;
    } cases[] = {
        {"i386", Msg(1, 0x0b, MORTIX_ARCH_I386).u32s(MORTIX_TLV_REGS, i386),
         "Stack: 0 bytes. ESP 12345678, TOP 00000000\n\n"},
        {"i386, 60 bytes", Msg(1, 0x0b, MORTIX_ARCH_I386).u32s(MORTIX_TLV_REGS, i386_short),
         "Stack: 0 bytes. ESP 12345678, TOP 00000000\n\n"},
        {"i386, 56 bytes", Msg(1, 0x0b, MORTIX_ARCH_I386).u32s(MORTIX_TLV_REGS, i386_too_short),
         "Stack: 0 bytes. ESP 00000000, TOP 00000000\n\n"},
        {"PowerPC", Msg(1, 0x0b, MORTIX_ARCH_PPC).u32s(MORTIX_TLV_REGS, ppc),
         "Stack: 0 bytes. ESP 0BADF00D, TOP 00000000\n\n"},
        {"MIPS, 144 bytes", Msg(1, 0x0b, MORTIX_ARCH_MIPS).u32s(MORTIX_TLV_REGS, mips),
         "Stack: 0 bytes. ESP 7FFF1234, TOP 00000000\n\n"},
        // Register 29 lies beyond a 64-byte block.
        {"MIPS, 64 bytes", Msg(1, 0x0b, MORTIX_ARCH_MIPS).u32s(MORTIX_TLV_REGS, mips64),
         "Stack: 0 bytes. ESP 00000000, TOP 00000000\n\n"},
        {"x86-64, low half", Msg(1, 0x0b, MORTIX_ARCH_X86_64).u64s(MORTIX_TLV_REGS, x64),
         "Stack: 0 bytes. RSP 12345678, TOP 00000000\n\n"},
        {"x86-64, 152 bytes", Msg(1, 0x0b, MORTIX_ARCH_X86_64).u64s(MORTIX_TLV_REGS, x64_short),
         "Stack: 0 bytes. RSP 00000000, TOP 00000000\n\n"},
        {"unknown code 0", Msg(1, 0x0b, 0).u32s(MORTIX_TLV_REGS, i386),
         "Stack: 0 bytes. ESP 00000000, TOP 00000000\n\n"},
        {"unknown code 5", Msg(1, 0x0b, 5).u32s(MORTIX_TLV_REGS, i386),
         "Stack: 0 bytes. ESP 00000000, TOP 00000000\n\n"},
    };
    for (SpCase &c : cases) {
        SCOPED_TRACE(c.name);
        // An empty stack record is enough, as its heading already shows the pointer. It is added
        // last so that its heading ends the report.
        c.msg.tlv(MORTIX_TLV_STACK, {});
        const std::string out = message_report(c.msg);
        // Only the end is compared, because the register section printed before it differs by
        // architecture and is not the subject here.
        EXPECT_TRUE(ends_with(out, c.stack_line)) << out;
    }
}

TEST(MessageReport, LastRecordsSetStackPointerAndTop)
{
    // Only word 6, the stack top, differs between the two layouts, so the TOP value tells which
    // one was used.
    const std::vector<uint32_t> vm1 = {0, 0, 0, 0, 0, 0, 0x11110000, 0};
    const std::vector<uint32_t> vm2 = {0, 0, 0, 0, 0, 0, 0x22220000, 0};
    // The pointer and top come from the last usable record in the whole message, even one after
    // the stack: TOP is 22220000 although that layout is printed later. Usable differs by kind. An
    // 8-byte register record is reported as corrupted yet still supplies the pointer, since word 1
    // is present. A 28-byte layout contains word 6 but is ignored, as it lacks the full 32 bytes,
    // so the earlier top of 11110000 stays.
    check_cases({
        {"second register record wins",
         ppc_with_sp(0x1000).u32s(MORTIX_TLV_REGS, {0, 0x2000}).tlv(MORTIX_TLV_STACK, {}),
         "\n" + kPpcRegs8 + kPpcRegs8 + "Stack: 0 bytes. ESP 00002000, TOP 00000000\n\n"},
        {"short later register record leaves the pointer",
         ppc_with_sp(0x1000).u32s(MORTIX_TLV_REGS, {0}).tlv(MORTIX_TLV_STACK, {}),
         "\n" + kPpcRegs8 +
             "Corrupted register block with invalid size 4, pt_regs_i386_t, size = 64\n"
             "Stack: 0 bytes. ESP 00001000, TOP 00000000\n\n"},
        {"short later memory layout leaves the top",
         Msg(1, 0x0b, 0).u32s(MORTIX_TLV_VM, vm1).tlv(MORTIX_TLV_STACK, {}).u32s(
             MORTIX_TLV_VM, {0, 0, 0, 0, 0, 0, 0x22220000}),
         "\nVirtual Memory:\n\n"
         "    CODE      00000000 - 00000000\n"
         "    DATA      00000000 - 00000000\n"
         "    BRK       00000000 - 00000000\n"
         "    STACK     11110000\n"
         "    TOTAL     0 KB\n\n"
         "Stack: 0 bytes. ESP 00000000, TOP 11110000\n\n"
         "Corrupted memory layout block with invalid size 28, vm size = 32\n"},
        {"last memory layout counts, stack between the two",
         Msg(1, 0x0b, 0).u32s(MORTIX_TLV_VM, vm1).tlv(MORTIX_TLV_STACK, {}).u32s(MORTIX_TLV_VM, vm2),
         "\nVirtual Memory:\n\n"
         "    CODE      00000000 - 00000000\n"
         "    DATA      00000000 - 00000000\n"
         "    BRK       00000000 - 00000000\n"
         "    STACK     11110000\n"
         "    TOTAL     0 KB\n\n"
         "Stack: 0 bytes. ESP 00000000, TOP 22220000\n\n"
         "Virtual Memory:\n\n"
         "    CODE      00000000 - 00000000\n"
         "    DATA      00000000 - 00000000\n"
         "    BRK       00000000 - 00000000\n"
         "    STACK     22220000\n"
         "    TOTAL     0 KB\n\n"},
    });
}
