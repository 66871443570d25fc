// zstd round trips and reading a crash file in either form.
#include "compress.h"
#include "spool.h"

#include <algorithm>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "limits_test.h"

using namespace mortix_tool;
using limits_test::SpoolDir;
using limits_test::write_file;

namespace {

// The seed is fixed, so a failing run can be repeated with the same bytes. Each character is the
// low byte of one generator word, and data like this hardly shrinks under zstd.
std::string random_bytes(size_t n)
{
    std::mt19937 gen(11);
    std::string s(n, '\0');
    for (char &c : s)
        c = static_cast<char>(gen());
    return s;
}

// EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
// value: after a failure the test goes on with whatever is in out.
std::string packed(const std::string &plain)
{
    std::string out, err;
    EXPECT_TRUE(zstd_compress(plain.data(), plain.size(), &out, &err)) << err;
    return out;
}

TEST(Compress, RoundTripsGiveTheSameBytes)
{
    if (!have_zstd())
        GTEST_SKIP() << "built without zstd";
    std::string report;
    for (int i = 0; i < 5000; i++)
        report += "  #" + std::to_string(i) + " 0x0000aaaa in frame () from /usr/lib/libc.so.6\n";
    for (const std::string &plain : {std::string(), std::string("x"), report, random_bytes(300000)}) {
        const std::string z = packed(plain);
        // The leading blank is there to pick out the report, about 270000 bytes of near-identical
        // lines. Random bytes also pass the size check but could not shrink tenfold.
        if (plain.size() > 100000 && plain[0] == ' ') {
            EXPECT_LT(z.size(), plain.size() / 10) << "text compresses well";
        }
        std::string back, err;
        // The cap is one more than the expected size, so it is 1 and not 0 for the empty string.
        ASSERT_TRUE(zstd_decompress(z.data(), z.size(), plain.size() + 1, &back, &err)) << err;
        EXPECT_EQ(back, plain);

        // Made as the input comes, in uneven pieces, and read back a piece
        // at a time: the same bytes.
        ZstdWriter w;
        // 300000 bytes go in as 300 pieces of 999 and a last one of 300. For the empty string
        // nothing is appended, and finish must still give data that inflates to nothing.
        for (size_t at = 0; at < plain.size(); at += 999)
            ASSERT_TRUE(w.append(plain.data() + at, std::min<size_t>(999, plain.size() - at)));
        std::string streamed, pieces;
        ASSERT_TRUE(w.finish(&streamed));
        ASSERT_TRUE(zstd_decompress_to(
            streamed.data(), streamed.size(),
            [&](const char *p, size_t n) {
                pieces.append(p, n);
                return true;
            },
            &err))
            << err;
        EXPECT_EQ(pieces, plain);
    }
    // Two frames back to back read as one file.
    const std::string two = packed("first ") + packed("second");
    std::string back, err;
    ASSERT_TRUE(zstd_decompress(two.data(), two.size(), 100, &back, &err)) << err;
    EXPECT_EQ(back, "first second");
}

TEST(Compress, BadDataIsAnErrorAndGivesNothing)
{
    if (!have_zstd())
        GTEST_SKIP() << "built without zstd";
    const std::string z = packed(random_bytes(200000));
    struct Case {
        const char *what;
        std::string data;
        size_t max_out;
    };
    // A cap of 1 << 20 is well above the 200000 bytes packed in z, so in those cases only the
    // damage can cause the failure. The last case is the reverse: an intact frame and a cap of
    // 1000.
    const Case cases[] = {
        {"empty", std::string(), 1000},
        {"not zstd", std::string("plain text, not a frame"), 1000},
        {"cut short", z.substr(0, z.size() / 2), 1 << 20},
        {"garbage after the frame", z + "junk", 1 << 20},
        {"more than allowed", z, 1000},
    };
    for (const Case &c : cases) {
        // Starts out non-empty so that the check below proves a failure clears it, including
        // output already inflated before the damage was met.
        std::string out = "stale", err;
        EXPECT_FALSE(zstd_decompress(c.data.data(), c.data.size(), c.max_out, &out, &err)) << c.what;
        EXPECT_EQ(out, "") << c.what;
        EXPECT_EQ(err.rfind("zstd: ", 0), 0u) << c.what << ": " << err;
    }
    // A sink that refuses (a full disk, say) ends the inflating at once.
    size_t calls = 0;
    std::string err;
    EXPECT_FALSE(zstd_decompress_to(
        z.data(), z.size(),
        [&](const char *, size_t) {
            ++calls;
            return false;
        },
        &err));
    // More than one call would mean that inflating went on after the sink had returned false.
    EXPECT_EQ(calls, 1u);
}

TEST(Compress, CrashFileReadsInEitherForm)
{
    SpoolDir spool;
    write_file(spool / "a.txt", "plain report\n");
    std::string out, err;
    // The caller gives the name without .zst whichever form is on disk.
    ASSERT_TRUE(read_crash_file(spool.fd(), "a.txt", &out, &err)) << err;
    EXPECT_EQ(out, "plain report\n");

    EXPECT_FALSE(read_crash_file(spool.fd(), "none.txt", &out, &err));
    EXPECT_EQ(err, "none.txt: No such file or directory");

    // A plain return and not a skip: the checks above hold without zstd and should count as
    // passed.
    if (!have_zstd())
        return;
    // The length is given because the text has a NUL after its fourth byte; without it the string
    // would end at "MCAP".
    write_file(spool / "b.mcap.zst", packed(std::string("MCAP\0\1\2", 7)));
    ASSERT_TRUE(read_crash_file(spool.fd(), "b.mcap", &out, &err)) << err;
    EXPECT_EQ(out, std::string("MCAP\0\1\2", 7));

    write_file(spool / "c.txt.zst", "damaged");
    EXPECT_FALSE(read_crash_file(spool.fd(), "c.txt", &out, &err));
    // The error names the .zst file that was read, not the c.txt that was asked for.
    EXPECT_EQ(err.rfind("c.txt.zst: zstd: ", 0), 0u) << err;

    // Links are not followed.
    ASSERT_EQ(symlink((spool / "a.txt").c_str(), (spool / "d.txt").c_str()), 0);
    // The target, a.txt, was read without trouble above, so the refusal can only come from the
    // link.
    EXPECT_FALSE(read_crash_file(spool.fd(), "d.txt", &out, &err));
    EXPECT_EQ(err, "d.txt is a symbolic link; refusing it");
}

} // namespace
