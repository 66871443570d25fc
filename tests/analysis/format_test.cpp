// The text and JSON forms of a backtrace, on hand-made frames.
#include <gtest/gtest.h>

#include "format.h"
#include "unwind.h"

namespace {

using mortix::analysis::Backtrace;
using mortix::analysis::Frame;

// Compares the text and JSON made from Backtrace values with literal results, without unwinding
// anything. sample() supplies three degrees of knowledge: a frame with symbols and source line,
// one with a module but a problem instead of symbols, and one with nothing but a pc. The text test
// and the JSON test share it, so a change to a frame here has to be carried into both
// expectations. The other tests build their own frames for name clean-up, folding, 32-bit
// addresses and approximate frames.
Backtrace sample()
{
    Backtrace bt;
    bt.address_bits = 64;
    Frame full;
    full.pc = 0x555555555189;
    full.module = "/usr/bin/levels";
    full.build_id = "ab12";
    full.offset = 0x1189;
    full.function = "crash_here";
    full.function_offset = 0x14;
    full.file = "/src/levels.c";
    full.line = 12;
    Frame bare;
    bare.pc = 0x7f0000001000;
    bare.module = "/lib/libfoo.so";
    bare.offset = 0x1000;
    bare.problem = "build-id mismatch: /lib/libfoo.so has 01, the map 02";
    Frame nowhere;
    nowhere.pc = 0x10;
    bt.frames = {full, bare, nowhere};
    bt.stop_reason = "pc 0x10 is in no file mapping";
    return bt;
}

TEST(FormatTest, TextHasOneLinePerFrameThenTheReason)
{
    // With address_bits 64 a pc is padded to 16 digits. The source file is shown by its last path
    // component, while the module keeps its full path.
    EXPECT_EQ(mortix::analysis::format_backtrace(sample()),
              "#0  0x0000555555555189 in crash_here+0x14 (levels.c:12) [/usr/bin/levels+0x1189]\n"
              "#1  0x00007f0000001000 in ?? [/lib/libfoo.so+0x1000] (no symbols: build-id "
              "mismatch: /lib/libfoo.so has 01, the map 02)\n"
              "#2  0x0000000000000010 in ?? [?]\n"
              "Backtrace stopped: pc 0x10 is in no file mapping\n");
}

// Names as a reader wants them: demangled (clones included), without
// symbol versions, and no "+0x0" at a function's first byte.
TEST(FormatTest, NamesDemangledUnversionedAndNoZeroOffset)
{
    // Version and mangling can occur together: the push_back symbol loses @@V1 and is still
    // demangled. A lone "@" stays whole, as cutting there would leave an empty name.
    const std::pair<const char *, const char *> names[] = {
        {"_ZN4shop5priceERKNS_5OrderE.cold", "shop::price(shop::Order const&) [clone .cold]"},
        {"__libc_start_main@@GLIBC_2.34", "__libc_start_main"},
        {"pthread_create@GLIBC_2.2.5", "pthread_create"},
        {"_ZNSt6vectorIiSaIiEE9push_backEOi@@V1", "std::vector<int, std::allocator<int> >::push_back(int&&)"},
        {"main", "main"},
        {"_Z", "_Z"}, // not a mangled name after all
        {"@", "@"},
    };
    for (const auto &[symbol, shown] : names)
        EXPECT_EQ(mortix::analysis::display_name(symbol), shown) << symbol;

    Frame f;
    f.pc = 0x1000;
    f.module = "/bin/app";
    f.offset = 0x1000;
    f.function = "entry";
    f.function_offset = 0;
    // The frame has no source file, so no parentheses follow the name, and the width of 32 bits
    // pads the pc to 8 digits.
    EXPECT_EQ(mortix::analysis::format_frame(f, 0, 32), "#0  0x00001000 in entry [/bin/app+0x1000]");
}

// A recursion is one line; a run of two is not folded, nor are frames
// without a name.
TEST(FormatTest, RecursionIsFolded)
{
    Backtrace bt;
    bt.address_bits = 32;
    auto frame = [](const char *function, uint64_t pc) {
        Frame f;
        f.pc = pc;
        f.module = "/bin/app";
        f.offset = pc - 0x1000;
        f.function = function;
        return f;
    };
    // Eleven frames. Of the four in down(), the first has pc 0x1200 and keeps its own line; the
    // three at 0x1210 become #2 to #4. Numbering counts the folded frames, so main is still #5.
    bt.frames = {frame("crash", 0x1100), frame("down", 0x1200), frame("down", 0x1210),
                 frame("down", 0x1210), frame("down", 0x1210), frame("main", 0x1300),
                 frame("pair", 0x1400), frame("pair", 0x1410), frame("", 0x1500), frame("", 0x1500),
                 frame("", 0x1500)};
    // The recursion's innermost frame has a pc of its own.
    EXPECT_EQ(mortix::analysis::format_backtrace(bt),
              "#0  0x00001100 in crash [/bin/app+0x100]\n"
              "#1  0x00001200 in down [/bin/app+0x200]\n"
              "#2\u2013#4 down (\u00d73)\n"
              "#5  0x00001300 in main [/bin/app+0x300]\n"
              "#6  0x00001400 in pair [/bin/app+0x400]\n"
              "#7  0x00001410 in pair [/bin/app+0x410]\n"
              "#8  0x00001500 in ?? [/bin/app+0x500]\n"
              "#9  0x00001500 in ?? [/bin/app+0x500]\n"
              "#10 0x00001500 in ?? [/bin/app+0x500]\n");
    // The JSON folds the same run into one frame that counts it.
    const nlohmann::json frames = mortix::analysis::frames_json(bt);
    // Eleven frames less the two folded away. Array indices therefore fall behind the frame
    // numbers of the text: main is #5 there and index 3 here.
    ASSERT_EQ(frames.size(), 9u);
    EXPECT_EQ(frames[1]["pc"], 0x1200);
    EXPECT_EQ(frames[1]["repeat"], 1);
    EXPECT_EQ(frames[2]["pc"], 0x1210);
    EXPECT_EQ(frames[2]["repeat"], 3);
    EXPECT_EQ(frames[3]["function"], "main");
}

TEST(FormatTest, ThirtyTwoBitAndApproximateFrames)
{
    Backtrace bt;
    bt.address_bits = 32;
    Frame f;
    f.pc = 0x40100010;
    f.module = "/lib/libc.so";
    f.offset = 0x100010;
    f.approximate = true;
    f.origin = "sp+0x1c";
    // An origin without the approximate flag, to show that the two are printed independently:
    // "<lr>" here, "<sp+0x1c, approximate>" above.
    Frame lr;
    lr.pc = 0x8000;
    lr.origin = "lr";
    bt.frames = {f, lr};
    // Nine more make eleven frames, enough to reach #10, where the number takes two digits and one
    // space fewer follows it. Being nameless, these equal frames are not folded.
    for (size_t i = 0; i < 9; ++i)
        bt.frames.push_back(lr);
    const std::string text = mortix::analysis::format_backtrace(bt);
    EXPECT_EQ(text.substr(0, text.find('\n') + 1),
              "#0  0x40100010 in ?? [/lib/libc.so+0x100010] <sp+0x1c, approximate>\n");
    EXPECT_NE(text.find("\n#1  0x00008000 in ?? [?] <lr>\n"), std::string::npos);
    EXPECT_NE(text.find("\n#10 0x00008000 in ?? [?] <lr>\n"), std::string::npos);
    // stop_reason was left empty, and then the closing line is omitted altogether.
    EXPECT_EQ(text.find("Backtrace stopped"), std::string::npos);
}

TEST(FormatTest, JsonHasEveryFieldWithNullWhereUnknown)
{
    const nlohmann::json frames = mortix::analysis::frames_json(sample());
    ASSERT_EQ(frames.size(), 3u);
    // JSON numbers are decimal: offset 0x1189 is 4489 and function_offset 0x14 is 20. Unlike the
    // text, the file keeps its full path.
    EXPECT_EQ(frames[0], nlohmann::json::parse(R"({"pc": 93824992235913, "module": "/usr/bin/levels",
        "build_id": "ab12", "offset": 4489, "function": "crash_here", "function_offset": 20,
        "file": "/src/levels.c", "line": 12, "approximate": false, "inline": false,
        "signal_frame": false, "repeat": 1})"));
    EXPECT_EQ(frames[2], nlohmann::json::parse(R"({"pc": 16, "module": null, "build_id": null,
        "offset": null, "function": null, "function_offset": null, "file": null, "line": null,
        "approximate": false, "inline": false, "signal_frame": false, "repeat": 1})"));
    // A default-constructed nlohmann::json is null, so a backtrace without frames must still give
    // an empty array for readers that iterate over it.
    EXPECT_TRUE(mortix::analysis::frames_json(Backtrace{}).is_array());
}

} // namespace
