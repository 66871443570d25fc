// The text and JSON forms of a backtrace, on hand-made frames.
#include <gtest/gtest.h>

#include "format.h"

namespace {

using mortix::analysis::Backtrace;
using mortix::analysis::Frame;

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
    EXPECT_EQ(mortix::analysis::format_backtrace(sample()),
              "#0  0x0000555555555189 in crash_here+0x14 (levels.c:12) [/usr/bin/levels+0x1189]\n"
              "#1  0x00007f0000001000 in ?? [/lib/libfoo.so+0x1000] (no symbols: build-id "
              "mismatch: /lib/libfoo.so has 01, the map 02)\n"
              "#2  0x0000000000000010 in ?? [?]\n"
              "Backtrace stopped: pc 0x10 is in no file mapping\n");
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
    Frame lr;
    lr.pc = 0x8000;
    lr.origin = "lr";
    bt.frames = {f, lr};
    for (size_t i = 0; i < 9; ++i)
        bt.frames.push_back(lr);
    const std::string text = mortix::analysis::format_backtrace(bt);
    EXPECT_EQ(text.substr(0, text.find('\n') + 1),
              "#0  0x40100010 in ?? [/lib/libc.so+0x100010] <sp+0x1c, approximate>\n");
    EXPECT_NE(text.find("\n#1  0x00008000 in ?? [?] <lr>\n"), std::string::npos);
    EXPECT_NE(text.find("\n#10 0x00008000 in ?? [?] <lr>\n"), std::string::npos);
    EXPECT_EQ(text.find("Backtrace stopped"), std::string::npos);
}

TEST(FormatTest, JsonHasEveryFieldWithNullWhereUnknown)
{
    const nlohmann::json frames = mortix::analysis::frames_json(sample());
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], nlohmann::json::parse(R"({"pc": 93824992235913, "module": "/usr/bin/levels",
        "build_id": "ab12", "offset": 4489, "function": "crash_here", "function_offset": 20,
        "file": "/src/levels.c", "line": 12, "approximate": false})"));
    EXPECT_EQ(frames[2], nlohmann::json::parse(R"({"pc": 16, "module": null, "build_id": null,
        "offset": null, "function": null, "function_offset": null, "file": null, "line": null,
        "approximate": false})"));
    EXPECT_TRUE(mortix::analysis::frames_json(Backtrace{}).is_array());
}

} // namespace
