// Version-2 capture files: the facts frame beside the messages, read by
// the capture reader; and the names the crash summary gives signals.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "capture_file.h"
#include "msg_builder.h"
#include "summary.h"

namespace {

using Bytes = std::vector<uint8_t>;
using mortix_tool::CapturedMessage;
using mortix_tool::CaptureReader;
using mortix_tool::ProcessFacts;
using mortix_tool::put_le;

void str(Bytes &b, const std::string &s)
{
    put_le(b, s.size(), 4);
    b.insert(b.end(), s.begin(), s.end());
}

constexpr uint64_t kCrashNs = 1797934500ull * 1000000000ull; // 2026-12-22T10:15:00Z

// A facts body written field by field from the format's description.
Bytes facts_body()
{
    Bytes b;
    put_le(b, 4660, 4);     // pid
    put_le(b, 4662, 4);     // task that received the signal
    put_le(b, kCrashNs, 8); // crash time
    put_le(b, 11, 4);       // si_signo
    put_le(b, 1, 4);        // si_code
    put_le(b, 1, 1);        // has a fault address
    put_le(b, 0x10, 8);     // the address
    str(b, "/usr/bin/app");
    put_le(b, 2, 4);
    str(b, "app");
    str(b, "--serve");
    put_le(b, 2, 4); // tasks
    put_le(b, 4660, 4);
    put_le(b, 0, 8);
    put_le(b, 0, 1);
    str(b, "app");
    put_le(b, 4662, 4);
    put_le(b, 0x1f00, 8); // bytes cut
    put_le(b, 1, 1);      // by --stack-bytes
    str(b, "worker");
    put_le(b, 2, 4); // mappings
    put_le(b, 0x555555554000, 8);
    put_le(b, 0x555555556000, 8);
    put_le(b, 0, 8);
    str(b, "r-xp");
    str(b, "/usr/bin/app");
    put_le(b, 3, 1);
    b.insert(b.end(), {0xab, 0xcd, 0xef});
    put_le(b, 0x7ffff7ff0000, 8);
    put_le(b, 0x7ffff7ff4000, 8);
    put_le(b, 0, 8);
    str(b, "rw-p");
    str(b, ""); // unnamed
    put_le(b, 0, 1);
    put_le(b, 1, 4); // memory images
    put_le(b, 0x7ffff7fc1000, 8);
    str(b, "[vdso]");
    str(b, std::string("\x7f" "ELF", 4));
    return b;
}

Bytes v2_file(const Bytes &body, const Bytes &msg)
{
    Bytes f = {'M', 'C', 'A', 'P', 2, 0, 0, 0};
    put_le(f, body.size() | 1u << 28, 4); // kind 1: facts
    put_le(f, kCrashNs, 8);
    f.insert(f.end(), body.begin(), body.end());
    put_le(f, msg.size(), 4); // kind 0: a message, framed as in version 1
    put_le(f, 7, 8);
    f.insert(f.end(), msg.begin(), msg.end());
    return f;
}

struct Read {
    std::vector<CapturedMessage> msgs;
    std::vector<ProcessFacts> facts;
    bool clean_end = false;
    std::string error;
};

Read read_all(const Bytes &bytes)
{
    FILE *f = tmpfile();
    fwrite(bytes.data(), 1, bytes.size(), f);
    rewind(f);
    CaptureReader reader(f);
    Read r;
    for (;;) {
        CapturedMessage m;
        const auto res = reader.next(m);
        for (ProcessFacts &pf : reader.take_facts())
            r.facts.push_back(std::move(pf));
        if (res != CaptureReader::Result::Message) {
            r.clean_end = res == CaptureReader::Result::End;
            r.error = reader.error();
            break;
        }
        r.msgs.push_back(m);
    }
    fclose(f);
    return r;
}

TEST(CaptureFacts, FactsFrameBesideTheMessages)
{
    const Bytes msg = mortix_test::Msg(4660, 0x0b).cwd("/").bytes();
    const Read r = read_all(v2_file(facts_body(), msg));
    ASSERT_TRUE(r.clean_end) << r.error;
    ASSERT_EQ(r.msgs.size(), 1u);
    EXPECT_EQ(r.msgs[0].index, 0u);
    EXPECT_EQ(r.msgs[0].timestamp_ns, 7u);
    EXPECT_EQ(Bytes(reinterpret_cast<const uint8_t *>(r.msgs[0].words.data()),
                    reinterpret_cast<const uint8_t *>(r.msgs[0].words.data()) + r.msgs[0].size),
              msg);
    ASSERT_EQ(r.facts.size(), 1u);
    const ProcessFacts &f = r.facts[0];
    EXPECT_EQ(f.pid, 4660);
    EXPECT_EQ(f.fault_tid, 4662);
    EXPECT_EQ(f.time_ns, kCrashNs);
    EXPECT_EQ(f.signo, 11);
    EXPECT_EQ(f.code, 1);
    EXPECT_TRUE(f.has_addr);
    EXPECT_EQ(f.addr, 0x10u);
    EXPECT_EQ(f.exe, "/usr/bin/app");
    EXPECT_EQ(f.cmdline, (std::vector<std::string>{"app", "--serve"}));
    ASSERT_EQ(f.tasks.size(), 2u);
    ASSERT_NE(f.task(4662), nullptr);
    EXPECT_EQ(f.task(4662)->comm, "worker");
    EXPECT_EQ(f.task(4662)->stack_cut, 0x1f00u);
    EXPECT_EQ(f.task(4662)->cut, mortix_tool::StackCut::Requested);
    EXPECT_EQ(f.task(4660)->cut, mortix_tool::StackCut::None);
    ASSERT_EQ(f.maps.size(), 2u);
    EXPECT_EQ(f.maps[0].start, 0x555555554000u); // all 64 bits
    EXPECT_EQ(f.maps[0].end, 0x555555556000u);
    EXPECT_EQ(f.maps[0].perms, "r-xp");
    EXPECT_EQ(f.maps[0].build_id, (Bytes{0xab, 0xcd, 0xef}));
    EXPECT_EQ(f.maps[1].path, "");
    EXPECT_TRUE(f.maps[1].build_id.empty());
    ASSERT_EQ(f.images.size(), 1u);
    EXPECT_EQ(f.images[0].start, 0x7ffff7fc1000u);
    EXPECT_EQ(f.images[0].name, "[vdso]");
    EXPECT_EQ(f.images[0].bytes, (Bytes{0x7f, 'E', 'L', 'F'}));
}

// A facts frame cut anywhere, or with bytes after its fields, is refused
// by name and offset; the message before it still comes out.
TEST(CaptureFacts, DamagedFactsFrameIsNamedAfterWhatCameBefore)
{
    const Bytes msg = mortix_test::Msg(4660, 0x0b).cwd("/").bytes();
    const Bytes body = facts_body();
    for (size_t cut = 0; cut < body.size(); ++cut) {
        Bytes file = {'M', 'C', 'A', 'P', 2, 0, 0, 0};
        put_le(file, msg.size(), 4);
        put_le(file, 0, 8);
        file.insert(file.end(), msg.begin(), msg.end());
        const size_t at = file.size();
        put_le(file, cut | 1u << 28, 4);
        put_le(file, 0, 8);
        file.insert(file.end(), body.begin(), body.begin() + static_cast<std::ptrdiff_t>(cut));
        const Read r = read_all(file);
        ASSERT_FALSE(r.clean_end) << cut;
        EXPECT_EQ(r.msgs.size(), 1u);
        EXPECT_EQ(r.error, "facts frame at byte offset " + std::to_string(at) +
                               " (before message 1): its fields run past its end")
            << cut;
    }
    // After the images only an abort message may follow.
    Bytes longer = body;
    put_le(longer, 1, 4);
    longer.push_back('m');
    longer.push_back(0);
    EXPECT_EQ(read_all(v2_file(longer, msg)).error,
              "facts frame at byte offset 8 (before message 0): 1 bytes after its last field");
    Bytes bad_cut = body;
    // The second task's cut reason, after the fields before it.
    bad_cut[4 + 4 + 8 + 4 + 4 + 1 + 8 + 4 + 12 + 4 + 4 + 3 + 4 + 7 + 4 + 4 + 8 + 1 + 4 + 3 + 4 + 8] = 9;
    EXPECT_EQ(read_all(v2_file(bad_cut, msg)).error,
              "facts frame at byte offset 8 (before message 0): unknown stack cut reason 9");
    // Kinds beyond those defined are refused; a version-1 file has none.
    Bytes kind = v2_file(body, msg);
    kind[11] = 0x20;
    EXPECT_EQ(read_all(kind).error, "message 0 at byte offset 8: unknown frame kind 2");
    Bytes v1 = v2_file(body, msg);
    v1[4] = 1;
    EXPECT_EQ(read_all(v1).error, "message 0 at byte offset 8: bad message length " +
                                      std::to_string(body.size() | 1u << 28));
}

TEST(CrashNames, SignalsAndCodes)
{
    struct Case {
        int signo, code;
        const char *signal, *code_name;
    } cases[] = {
        {SIGSEGV, 1, "SIGSEGV", "SEGV_MAPERR"}, {SIGSEGV, 2, "SIGSEGV", "SEGV_ACCERR"},
        {SIGBUS, 2, "SIGBUS", "BUS_ADRERR"},    {SIGFPE, 1, "SIGFPE", "FPE_INTDIV"},
        {SIGILL, 2, "SIGILL", "ILL_ILLOPN"},    {SIGABRT, -6, "SIGABRT", "SI_TKILL"},
        {SIGKILL, 0, "SIGKILL", "SI_USER"},     {SIGSEGV, 0x80, "SIGSEGV", "SI_KERNEL"},
        {SIGTERM, 5, "SIGTERM", "code 5"},      {99, 1, "signal 99", "code 1"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(mortix_tool::signal_text(c.signo), c.signal);
        // The bare name, as the index's signal_name, has no stand-in text.
        EXPECT_EQ(mortix_tool::signal_name(c.signo), c.signo == 99 ? "" : c.signal);
        EXPECT_EQ(mortix_tool::signal_code_name(c.signo, c.code), c.code_name) << c.signo;
    }
    EXPECT_EQ(mortix_tool::rfc3339_utc(kCrashNs + 999999999), "2026-12-22T10:15:00Z");
    EXPECT_EQ(mortix_tool::rfc3339_utc(uint64_t{0}), "1970-01-01T00:00:00Z");
}

// A signature is valid UTF-8: each byte outside a well-formed sequence is
// written as \xNN, once.
TEST(CrashNames, SignatureTextIsValidUtf8)
{
    const std::pair<std::string, std::string> cases[] = {
        {"app+0x10", "app+0x10"},
        {"caf\xc3\xa9!run", "caf\xc3\xa9!run"},
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"a\xff" "b", "a\\xff" "b"},
        {"end\xc3", "end\\xc3"},                           // cut short
        {"\xc0\xaf", "\\xc0\\xaf"},                         // overlong
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                 // a surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},         // past U+10FFFF
        {"\xe2\x82", "\\xe2\\x82"},
    };
    for (const auto &[in, want] : cases)
        EXPECT_EQ(mortix_tool::valid_utf8(in), want) << in;
}

} // namespace
