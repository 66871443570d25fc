// Runs a report into a memory stream and hands back its exact bytes.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "msg_builder.h"
#include "mortix.h"

namespace report_test {

template <typename F>
std::string capture(F &&print)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *stream = open_memstream(&buf, &len);
    EXPECT_NE(stream, nullptr);
    if (stream == nullptr)
        return {};
    print(stream);
    std::fclose(stream);
    std::string out(buf, len);
    std::free(buf);
    return out;
}

// The report of one message.
inline std::string report(const mortix_test::Msg &m)
{
    const mortix_msg_t *msg = m.get();
    return capture([msg](FILE *s) { mortix_dump_logs(s, msg); });
}

// Bytes of a little-endian 32-bit word, for values built by hand.
inline std::string le32(uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
}

// Total in KB that a memory-layout section shows for this many pages.
inline std::string total_kb(uint32_t pages)
{
    const unsigned long long page = static_cast<unsigned>(getpagesize());
    return std::to_string(static_cast<unsigned long long>(pages) * page / 1024u);
}

} // namespace report_test

namespace report_test {

// The PowerPC section's fixed texts, as the format gives them.
inline const std::string kSprHeading = "\n\n\n********** SPR DUMP **************\n";
inline const std::string kTlbHeading = "\n\n\n********* TLB  DUMP **************\n"
                                       "               MAS0     MAS1     MAS2     MAS3     MAS7     \n";

// The 30 TLB lines for a block whose entries hold tlb[0..150) (TLB0 entries
// first, five words each), written from the line format.
inline std::string tlb_lines(const uint32_t *tlb)
{
    std::string out;
    char line[64];
    for (int t = 0; t < 2; ++t) {
        for (int i = 0; i < 15; ++i) {
            const uint32_t *e = tlb + 75 * t + 5 * i;
            std::snprintf(line, sizeof line, "TLB%d:ENTRY%02d::%08X %08X %08X %08X %08X\n", t, i,
                          static_cast<unsigned>(e[0]), static_cast<unsigned>(e[1]),
                          static_cast<unsigned>(e[2]), static_cast<unsigned>(e[3]),
                          static_cast<unsigned>(e[4]));
            out += line;
        }
    }
    return out;
}

} // namespace report_test
