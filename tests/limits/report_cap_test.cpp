// A stored report over MaxReportSize is cut after a whole line and says
// how many bytes were left out.
#include "report_cap.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "msg_builder.h"
#include "records.h"
#include "report_output.h"

using mortix_tool::cap_report;

namespace {

TEST(ReportCap, CutsAtALineBoundaryAndSaysHowMuchWasLeftOut)
{
    struct Case {
        const char *what;
        std::string text;
        uint64_t max;
        std::string expect;
    };
    // The closing line is 38 bytes for a two-digit count, 39 for three.
    const std::string ten = std::string(10, 'a') + "\n";
    std::string lines; // 88 bytes
    for (int i = 0; i < 8; i++)
        lines += ten;
    const Case cases[] = {
        {"under the cap", "one\ntwo\n", 8, "one\ntwo\n"},
        {"no cap", lines, 0, lines},
        {"exactly at the cap", lines, 88, lines},
        {"room for one line and the note", lines, 50, ten + "[report truncated: 77 bytes left out]\n"},
        {"room for two lines", lines, 60, ten + ten + "[report truncated: 66 bytes left out]\n"},
        {"one byte short of two lines", lines, 59, ten + "[report truncated: 77 bytes left out]\n"},
        {"a last line without newline goes", "keep\n" + std::string(50, 'p'), 45,
         "keep\n[report truncated: 50 bytes left out]\n"},
        {"one huge line", std::string(100, 'x') + "\n", 50, "[report truncated: 101 bytes left out]\n"},
        {"cap smaller than the note", lines + lines, 10, "[report truncated: 176 bytes left out]\n"},
    };
    for (const Case &c : cases) {
        std::string text = c.text;
        const bool cut = cap_report(&text, c.max);
        EXPECT_EQ(text, c.expect) << c.what;
        EXPECT_EQ(cut, c.expect != c.text) << c.what;
        if (cut && c.max >= 40) {
            EXPECT_LE(text.size(), c.max) << c.what;
        }
        // Written through the stream that keeps only what the cap keeps,
        // in pieces of every size, it comes out the same.
        // Packed, it is the same text's zstd frame.
        for (const bool packed : {false, true}) {
            if (packed && !mortix_tool::have_zstd())
                continue;
            for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}}) {
                mortix_tool::ReportBuffer buf(c.max, packed);
                ASSERT_NE(buf.stream(), nullptr);
                for (size_t at = 0; at < c.text.size(); at += piece)
                    std::fwrite(c.text.data() + at, 1, std::min(piece, c.text.size() - at), buf.stream());
                std::string streamed, err;
                bool ok = false;
                EXPECT_EQ(buf.finish(&streamed, &ok), cut) << c.what;
                EXPECT_TRUE(ok);
                if (packed) {
                    std::string plain;
                    ASSERT_TRUE(mortix_tool::zstd_decompress(streamed.data(), streamed.size(), 1 << 20, &plain, &err))
                        << err;
                    streamed = plain;
                }
                EXPECT_EQ(streamed, c.expect) << c.what << ", pieces of " << piece << (packed ? ", packed" : "");
                EXPECT_EQ(buf.text_bytes(), c.expect.size()) << c.what;
            }
        }
    }
}

TEST(ReportCap, NoteCountChangingWidthStillFits)
{
    // 200 lines of 9 bytes: the count shrinks from four digits to three
    // as the cut moves, and the result must still fit the cap.
    std::string text;
    for (int i = 0; i < 200; i++)
        text += "12345678\n";
    for (uint64_t max = 40; max < text.size(); max += 7) {
        std::string t = text;
        ASSERT_TRUE(cap_report(&t, max));
        EXPECT_LE(t.size(), max) << max;
        const size_t kept = t.rfind('[');
        EXPECT_EQ(kept % 9, 0u) << "whole lines only, cap " << max;
        EXPECT_EQ(t.substr(kept), "[report truncated: " + std::to_string(text.size() - kept) + " bytes left out]\n")
            << max;
        const std::string longer_note =
            "[report truncated: " + std::to_string(text.size() - kept - 9) + " bytes left out]\n";
        EXPECT_GT(kept + 9 + longer_note.size(), max) << "one more line would not have fit, cap " << max;

        // The stream that hands on what is surely kept before the end
        // (plain or packed) cuts at the same line.
        for (const bool packed : {false, true}) {
            if (packed && !mortix_tool::have_zstd())
                continue;
            mortix_tool::ReportBuffer buf(max, packed);
            ASSERT_NE(buf.stream(), nullptr);
            for (size_t at = 0; at < text.size(); at += 5)
                std::fwrite(text.data() + at, 1, std::min<size_t>(5, text.size() - at), buf.stream());
            std::string got, err;
            bool ok = false;
            EXPECT_TRUE(buf.finish(&got, &ok));
            ASSERT_TRUE(ok);
            if (packed) {
                std::string plain;
                ASSERT_TRUE(mortix_tool::zstd_decompress(got.data(), got.size(), 1 << 20, &plain, &err)) << err;
                got = plain;
            }
            EXPECT_EQ(got, t) << "cap " << max << (packed ? ", packed" : "");
        }
    }
}

} // namespace

namespace {

// What the store makes of the copies is the library's record report of
// the record they were copied from, for every class of wait status a
// record holds (a stopped task's message is never filed).
TEST(StoredReport, CopiesReportAsTheirRecord)
{
    using mortix_test::Msg;
    const std::vector<uint32_t> others = {501, 502, 504, 505};
    const std::vector<Msg> msgs = {
        Msg(500, 0x8b).threads(others).cwd("/srv"),   // signalled, core
        Msg(501, 0x0b).cwd("/srv"),                   // signalled
        Msg(502, 0x100).cwd("/srv"),                  // exited with 1: the whole word
        Msg(504, 0x80).cwd(""),                       // exited, bit 7 plays no part
        Msg(505, static_cast<int32_t>(0x80000000u)), // exited, a negative word
    };
    mortix_entry_t *record = nullptr;
    std::vector<const mortix_msg_t *> copies;
    for (const Msg &m : msgs) {
        int32_t result = 0;
        record = libmortix_process_msg(m, &result);
        copies.push_back(m);
    }
    ASSERT_NE(record, nullptr);
    const std::string want = mortix_test::record_report(record);
    const std::string got = mortix_test::stream_text([&](FILE *f) { mortix_tool::report_copies(f, copies); });
    libmortix_drop(-1, record); // freed whatever the (absent) device says
    EXPECT_EQ(got, want);
    for (const char *line : {"\nPID: 500 \nExit code: signal 11 (core dumped)\n", "\nPID: 501 \nExit code: signal 11 (no core)\n",
                             "\nPID: 502 \nExit code: exit 256\n", "\nPID: 504 \nExit code: exit 128\n",
                             "\nPID: 505 \nExit code: exit -2147483648\n"})
        EXPECT_NE(got.find(line), std::string::npos) << line;
}

} // namespace
