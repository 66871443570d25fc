// Register and PowerPC section texts, written by hand from the report
// formats, for the register blocks named beside each.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace mortix_test {

// i386 block whose word k is 0xA0000000 + k.
inline const std::string kI386SetA0 = "Register Set:\n\n"
                                      "    EBX A0000000         ECX A0000001         EDX A0000002\n"
                                      "    ESI A0000003         EDI A0000004         EBP A0000005\n"
                                      "    EAX A0000006         XDS A0000007         XES A0000008\n"
                                      "    EAX A000000A (orig)  EIP A000000B         XCS A000000C\n"
                                      "    EFL A000000D         ESP A000000E         XSS A000000F\n"
                                      "    XFS A0000009\n\n";

// i386 block whose word k is k, but ESP (word 14) 0xBFFF0000.
inline const std::string kI386SetCountingEspBfff0000 =
    "Register Set:\n\n"
    "    EBX 00000000         ECX 00000001         EDX 00000002\n"
    "    ESI 00000003         EDI 00000004         EBP 00000005\n"
    "    EAX 00000006         XDS 00000007         XES 00000008\n"
    "    EAX 0000000A (orig)  EIP 0000000B         XCS 0000000C\n"
    "    EFL 0000000D         ESP BFFF0000         XSS 0000000F\n"
    "    XFS 00000009\n\n";

// x86-64 block whose word k is 0x8000000000000000 + k.
inline const std::string kX8664Set80 = "Register Set: \n\n"
                                       "    R15 8000000000000000       R14 8000000000000001\n"
                                       "    R13 8000000000000002       R12 8000000000000003\n"
                                       "    RBP 8000000000000004       RBX 8000000000000005\n"
                                       "    R11 8000000000000007       R10 8000000000000006\n"
                                       "    R9  8000000000000008       R8  8000000000000009\n"
                                       "    RAX 800000000000000A       RCX 800000000000000B\n"
                                       "    RDX 800000000000000C       RSI 800000000000000D\n"
                                       "    RDI 800000000000000E       RDX 800000000000000F (orig)\n"
                                       "    RIP 8000000000000010       CS  8000000000000011\n"
                                       "    EFL 8000000000000012       RSP 8000000000000013\n"
                                       "    SS  8000000000000014\n\n";

// x86-64 block whose word k is 0x100 + k, but RSP (word 19)
// 0x00007FFDDEADBEE0.
inline const std::string kX8664Set100RspDeadbee0 = "Register Set: \n\n"
                                                   "    R15 0000000000000100       R14 0000000000000101\n"
                                                   "    R13 0000000000000102       R12 0000000000000103\n"
                                                   "    RBP 0000000000000104       RBX 0000000000000105\n"
                                                   "    R11 0000000000000107       R10 0000000000000106\n"
                                                   "    R9  0000000000000108       R8  0000000000000109\n"
                                                   "    RAX 000000000000010A       RCX 000000000000010B\n"
                                                   "    RDX 000000000000010C       RSI 000000000000010D\n"
                                                   "    RDI 000000000000010E       RDX 000000000000010F (orig)\n"
                                                   "    RIP 0000000000000110       CS  0000000000000111\n"
                                                   "    EFL 0000000000000112       RSP 00007FFDDEADBEE0\n"
                                                   "    SS  0000000000000114\n\n";

// The PowerPC section's fixed texts.
inline const std::string kSprHeading = "\n\n\n********** SPR DUMP **************\n";
// The column titles repeat every nine characters, the width of one %08X word and the blank after
// it in the rows of tlb_lines. The five blanks after MAS7 are part of the text, so an editor that
// trims trailing blanks inside strings would change what an exact comparison expects.
inline const std::string kTlbHeading = "\n\n\n********* TLB  DUMP **************\n"
                                       "               MAS0     MAS1     MAS2     MAS3     MAS7     \n";

// The 30 TLB lines for a block whose entries hold tlb[0..150) (TLB0 entries
// first, five words each), written from the line format.
inline std::string tlb_lines(const uint32_t *tlb)
{
    // Holds the rows only; kTlbHeading is a separate string and has to be put in front by whoever
    // wants the whole section. The pointer carries no length, so the caller must supply at least
    // 150 readable words.
    std::string out;
    // A row is always 59 characters: 14 up to the second "::", five 8-digit words, four blanks and
    // the newline. With the zero byte that makes 60, so 64 is enough; a wider format needs a
    // bigger buffer, or snprintf cuts the row and its newline goes first.
    char line[64];
    // The table is the outer loop, so rows come out in the same order as the words lie in the
    // block.
    for (int t = 0; t < 2; ++t) {
        for (int i = 0; i < 15; ++i) {
            // One table takes 15 entries of 5 words, hence the step of 75. Entry 3 of TLB1 starts
            // at 75 + 15 = word 90, and the last row, entry 14 of TLB1, starts at 145 and reads up
            // to word 149.
            const uint32_t *e = tlb + 75 * t + 5 * i;
            // The entry number is decimal with two digits, so entry 3 prints as ENTRY03. The casts
            // give %X the unsigned int it requires, whatever type uint32_t stands for.
            std::snprintf(line, sizeof line, "TLB%d:ENTRY%02d::%08X %08X %08X %08X %08X\n", t, i,
                          static_cast<unsigned>(e[0]), static_cast<unsigned>(e[1]),
                          static_cast<unsigned>(e[2]), static_cast<unsigned>(e[3]),
                          static_cast<unsigned>(e[4]));
            out += line;
        }
    }
    // Thirty rows of 59 characters, 1770 in all, ending in a single newline with no blank line
    // after the last row.
    return out;
}

} // namespace mortix_test
