// Who crashed, the executable and the signature, from records filed
// through the intake.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crash_json.h"
#include "format.h"
#include "json.h"
#include "msg_builder.h"

namespace {

using mortix_test::Msg;

// A memory-map record: name, zero byte, 32-bit start; an empty name ends it.
std::vector<uint8_t> map_value(const std::vector<std::pair<std::string, uint32_t>> &entries)
{
    std::vector<uint8_t> v;
    for (const auto &e : entries) {
        v.insert(v.end(), e.first.begin(), e.first.end());
        v.push_back(0);
        const uint8_t *a = reinterpret_cast<const uint8_t *>(&e.second);
        v.insert(v.end(), a, a + 4);
    }
    v.push_back(0);
    return v;
}

const std::vector<std::pair<std::string, uint32_t>> kMap{
    {"/usr/bin/app", 0x400000},
    {"/usr/bin/app", 0x401000},
    {"[heap]", 0x600000},
    {"/lib/libc.so.6", 0x57da7000},
    {"/lib/libc.so.6", 0x57dcd000},
};

Msg x86_64_task(int32_t pid, int32_t status, uint64_t rip, std::vector<uint32_t> threads = {})
{
    std::vector<uint64_t> regs(21, 0);
    regs[16] = rip;
    Msg m(pid, status, MORTIX_ARCH_X86_64);
    if (!threads.empty())
        m.threads(threads);
    m.u32s(MORTIX_TLV_VM, {0x401000, 0x402000, 0, 0, 0, 0, 0, 0}).u64s(MORTIX_TLV_REGS, regs);
    m.tlv(MORTIX_TLV_MEMMAP, map_value(kMap));
    return m;
}

// A 32-bit register block of words words with pc at word pc_word, and a
// decoy at word 11 (where i386 keeps eip, unless pc_word is 11) so that a
// reader of the wrong word is caught.
Msg task32(int32_t pid, int32_t status, uint32_t arch, size_t words, size_t pc_word, uint32_t pc)
{
    std::vector<uint32_t> regs(words, 0);
    if (words > 11)
        regs[11] = 0x1234;
    if (pc_word < words)
        regs[pc_word] = pc;
    Msg m(pid, status, arch);
    m.u32s(MORTIX_TLV_VM, {0x401000, 0x402000, 0, 0, 0, 0, 0, 0}).u32s(MORTIX_TLV_REGS, regs);
    m.tlv(MORTIX_TLV_MEMMAP, map_value(kMap));
    return m;
}

void forget(mortix_entry_t *record)
{
    uint32_t n = 0;
    libmortix_database_remove_entry(&database, libmortix_get_pid_array(record, &n));
}

// Files the messages as one record, summarises it and takes it out of
// the store again.
mortix_tool::CrashSummary summary_of(const std::vector<Msg> &msgs)
{
    mortix_entry_t *record = nullptr;
    for (const Msg &m : msgs) {
        int32_t result = 0;
        if (mortix_entry_t *r = libmortix_process_msg(m.get(), &result))
            record = r;
    }
    if (record == nullptr)
        record = libmortix_database_get_pid_entry(database, msgs[0].get()->pid);
    EXPECT_NE(record, nullptr);
    if (record == nullptr)
        return {};
    mortix_tool::CrashSummary s = mortix_tool::summarize(record);
    mortix_tool::take_analysis(&s, mortix_tool::analyse_crash(record, nullptr));
    forget(record);
    return s;
}

TEST(CrashSignature, ExecutableSignalAndWhereThePcIs)
{
    struct Case {
        const char *name;
        std::vector<Msg> msgs;
        std::string signature;
        std::string end;
    } cases[] = {
        // The map's last mapping has no known end: the device map places it.
        {"pc inside libc", {x86_64_task(10, 0x8b, 0x57e2cf16)}, "app:11:libc.so.6+0x5ff16",
         "signal 11 (core dumped)"},
        {"64-bit pc by its low 32 bits", {x86_64_task(11, 0x8b, 0x7f1257e2cf16)},
         "app:11:libc.so.6+0x5ff16", "signal 11 (core dumped)"},
        // Offsets in a file run from its lowest mapping.
        {"pc at a mapping's start", {x86_64_task(12, 0x06, 0x401000)}, "app:6:app+0x1000", "signal 6"},
        {"pc below every mapping", {x86_64_task(13, 0x0b, 0x1234)}, "app:11:0x1234", "signal 11"},
        {"an exit", {x86_64_task(14, 3 << 8, 0x401130)}, "app:exit 3:app+0x1130", "exit status 3"},
        {"i386 eip", {task32(15, 0x0b, MORTIX_ARCH_I386, 16, 11, 0x600010)}, "app:11:[heap]+0x10", "signal 11"},
        // PowerPC: nip after gpr[32], byte 128; MIPS o32: cp0_epc, byte 172.
        {"PowerPC nip", {task32(16, 0x0b, MORTIX_ARCH_PPC, 44, 32, 0x57dcd004)},
         "app:11:libc.so.6+0x4", "signal 11"},
        {"MIPS cp0_epc", {task32(17, 0x0b, MORTIX_ARCH_MIPS, 44, 43, 0x600020)},
         "app:11:[heap]+0x20", "signal 11"},
        {"PowerPC block too short for nip", {task32(18, 0x0b, MORTIX_ARCH_PPC, 32, 32, 0)},
         "app:11:?", "signal 11"},
        {"MIPS block ending at cp0_cause", {task32(19, 0x0b, MORTIX_ARCH_MIPS, 43, 43, 0)},
         "app:11:?", "signal 11"},
        // The crashing task is the first with the core bit, not the first.
        {"core bit on the second task",
         {x86_64_task(20, 0x0b, 0x401010, {21}), x86_64_task(21, 0x8b, 0x57da7100)},
         "app:11:libc.so.6+0x100", "signal 11 (core dumped)"},
        {"no registers", {Msg(30, 0x0b).tlv(MORTIX_TLV_MEMMAP, map_value(kMap))}, "?:11:?",
         "signal 11"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const mortix_tool::CrashSummary s = summary_of(c.msgs);
        EXPECT_EQ(s.signature, c.signature);
        EXPECT_EQ(mortix_tool::describe_end(s), c.end);
    }
}

// Names that are not UTF-8 give a signature that is: the bad bytes as
// \xNN, made once, so the flood gate keys on what the JSON stores, and
// two such names stay apart.
TEST(CrashSignature, NotUtf8BytesAreEscaped)
{
    auto with_exe = [](int32_t pid, const std::string &exe) {
        std::vector<uint64_t> regs(21, 0);
        regs[16] = 0x401010;
        Msg m(pid, 0x0b, MORTIX_ARCH_X86_64);
        m.u32s(MORTIX_TLV_VM, {0x401000, 0x402000, 0, 0, 0, 0, 0, 0}).u64s(MORTIX_TLV_REGS, regs);
        m.tlv(MORTIX_TLV_MEMMAP, map_value({{exe, 0x400000}, {exe, 0x401000}, {"[heap]", 0x600000}}));
        return summary_of({m});
    };
    const mortix_tool::CrashSummary a = with_exe(70, "/bin/a\xff\xfe");
    const mortix_tool::CrashSummary b = with_exe(71, "/bin/a\xfe\xff");
    const mortix_tool::CrashSummary c = with_exe(72, "/bin/\xc3\xa9t\xc3\xa9\xed\xa0\x80");
    EXPECT_EQ(a.signature, "a\\xff\\xfe:11:a\\xff\\xfe+0x1010");
    EXPECT_EQ(b.signature, "a\\xfe\\xff:11:a\\xfe\\xff+0x1010");
    EXPECT_EQ(c.signature, "\xc3\xa9t\xc3\xa9\\xed\\xa0\\x80:11:\xc3\xa9t\xc3\xa9\\xed\\xa0\\x80+0x1010")
        << "a surrogate is no UTF-8";
    EXPECT_EQ(mortix_tool::json_line(nlohmann::ordered_json(a.signature)), "\"a\\\\xff\\\\xfe:11:a\\\\xff\\\\xfe+0x1010\"");
}

// exe is the mapping holding the code start, or nothing; the register
// block may come from a message without a map (then the address alone).
TEST(CrashSignature, ExecutableFromTheCodeStart)
{
    const mortix_tool::CrashSummary s = summary_of({x86_64_task(40, 0x0b, 0x401000)});
    EXPECT_TRUE(s.has_exe);
    EXPECT_EQ(s.exe, "/usr/bin/app");

    std::vector<uint64_t> regs(21, 0);
    regs[16] = 0xdead;
    const mortix_tool::CrashSummary bare =
        summary_of({Msg(41, 0x0b).u32s(MORTIX_TLV_VM, {0x401000, 0, 0, 0, 0, 0, 0, 0}).u64s(MORTIX_TLV_REGS, regs)});
    EXPECT_FALSE(bare.has_exe);
    EXPECT_EQ(bare.signature, "?:11:0xdead");
}

TEST(CrashSignature, MapEntriesStopAtOneThatDoesNotFit)
{
    std::vector<uint8_t> v = map_value({{"a", 1}, {"b", 2}});
    v.resize(v.size() - 3); // "b"'s start cut short, no end marker
    Msg m(50, 0x0b);
    m.tlv(MORTIX_TLV_MEMMAP, v);
    const std::vector<mortix_tool::MapEntry> map = mortix_tool::memory_map_of(m.get());
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map[0].name, "a");
    EXPECT_EQ(map[0].start, 1u);
}

// The stored document: the record's own JSON plus the collector's fields,
// a partial record naming the task that never reported.
TEST(CrashJson, CollectorFields)
{
    const Msg first = x86_64_task(60, 0x8b, 0x401010, {61});
    int32_t result = 0;
    libmortix_process_msg(first.get(), &result);
    mortix_entry_t *record = libmortix_database_get_pid_entry(database, 60);
    ASSERT_NE(record, nullptr);
    mortix_tool::CrashSummary s = mortix_tool::summarize(record);
    uint32_t n = 0;
    const int32_t *pids = libmortix_get_pid_array(record, &n);
    std::vector<const mortix_msg_t *> msgs;
    for (mortix_payload_t *p = libmortix_get_first_payload(record); p != nullptr; p = libmortix_get_next_payload(p))
        msgs.push_back(libmortix_get_msg(p));
    nlohmann::ordered_json doc = mortix_tool::crash_json(std::vector<int32_t>(pids, pids + n), msgs, s,
                                                         "20261222T101500Z-60-7", 1797934500);
    mortix_tool::CrashAnalysis analysis =
        mortix_tool::analyse_crash(record, nullptr, mortix_tool::index_analysis_options());
    mortix_tool::take_analysis(&s, analysis);
    mortix_tool::add_analysis(&doc, s, std::move(analysis));
    forget(record);

    EXPECT_EQ(doc["id"], "20261222T101500Z-60-7");
    EXPECT_EQ(doc["time"], "2026-12-22T10:15:00Z");
    EXPECT_EQ(doc["pid"], 60);
    EXPECT_EQ(doc["pids"], nlohmann::ordered_json::array({60, 61}));
    EXPECT_EQ(doc["status"], 0x8b);
    EXPECT_EQ(doc["signal"], 11);
    EXPECT_TRUE(doc["exit_code"].is_null());
    EXPECT_EQ(doc["core_dumped"], true);
    EXPECT_EQ(doc["exe"], "/usr/bin/app");
    EXPECT_EQ(doc["partial"], true);
    EXPECT_EQ(doc["missing_pids"], nlohmann::ordered_json::array({61}));
    EXPECT_EQ(doc["signature"], "app:11:app+0x1010");
    EXPECT_EQ(doc["release_ms"], 0);
    ASSERT_TRUE(doc["tasks"].is_array());
    ASSERT_EQ(doc["tasks"].size(), 1u);
    // The analysis from the device's map alone, as the report's JSON has it:
    // no file to read, so the pc as module + offset, which is no guess.
    EXPECT_EQ(doc["crash"]["signal"], "SIGSEGV");
    EXPECT_EQ(doc["crash"]["approximate"], false);
    EXPECT_EQ(doc["crash"]["signature"], "app+0x1010");
    const auto &top = doc["tasks"][0]["backtrace"].at(0);
    EXPECT_EQ(top["pc"], 0x401010);
    EXPECT_EQ(top["module"], "/usr/bin/app");
    EXPECT_EQ(top["offset"], 0x1010);
    EXPECT_TRUE(top["function"].is_null());
    EXPECT_TRUE(doc["tasks"][0].contains("backtrace_stopped"));
    // An index: what the .mcap holds stays there.
    for (const char *gone : {"registers", "stack", "memory_layout", "memory_map", "threads", "rlimit_as"})
        EXPECT_FALSE(doc["tasks"][0].contains(gone)) << gone;
    EXPECT_EQ(doc["tasks"][0]["arch_name"], "x86_64");
    EXPECT_FALSE(doc.contains("backtraces_left_out"));
}

// A synthetic crash of many tasks with long backtraces: the other tasks'
// backtraces go first, from the last back, then the other tasks, and the
// crashing task's backtrace last; the line never passes the cap.
TEST(CrashJson, FittedToTheCapCrashingTaskLast)
{
    using json = nlohmann::ordered_json;
    auto make = [](size_t tasks) {
        json frame = {{"approximate", true}, {"build_id", nullptr}, {"file", nullptr},
                      {"function", nullptr}, {"function_offset", nullptr}, {"line", nullptr},
                      {"module", "/usr/lib/x86_64-linux-gnu/libc.so.6"}, {"offset", 0x29d90}, {"pc", 0x7f0000029d90}};
        json doc = {{"id", "20261222T101500Z-60-7"}, {"pids", json::array()}, {"tasks", json::array()}};
        for (size_t i = 0; i < tasks; ++i) {
            doc["pids"].push_back(1000 + i);
            doc["tasks"].push_back({{"pid", 1000 + i}, {"backtrace", json::array()}, {"backtrace_stopped", nullptr}});
            for (int f = 0; f < 12; ++f)
                doc["tasks"].back()["backtrace"].push_back(frame);
        }
        return doc;
    };
    struct Case {
        size_t tasks, crashing;
        uint64_t max_bytes, limit;
        bool cut;
        bool others_kept; // some other task keeps its backtrace
        bool tasks_go;
    } cases[] = {
        {3, 1, 0, mortix_tool::kMaxCrashJsonBytes, false, true, false},
        {1401, 700, 0, mortix_tool::kMaxCrashJsonBytes, true, true, false},
        {1401, 700, 64 << 10, 64 << 10, true, false, true},
        {9000, 0, 4u << 20, mortix_tool::kMaxCrashJsonBytes, true, true, false},
        {20000, 0, 0, mortix_tool::kMaxCrashJsonBytes, true, false, true},
        {2, 1, 2000, 2000, true, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.tasks) + " tasks, cap " + std::to_string(c.max_bytes));
        json doc = make(c.tasks);
        const bool cut = mortix_tool::fit_crash_json(&doc, c.crashing, c.max_bytes);
        EXPECT_EQ(cut, c.cut);
        EXPECT_LE(mortix_tool::json_line(doc).size() + 1, c.limit - mortix_tool::kCrashJsonStoreKeys);
        EXPECT_EQ(doc["pids"].size(), c.tasks) << "pids still names every task";
        // The crashing task is the last to lose its backtrace, and stays.
        const json *crashing = nullptr;
        size_t with_backtrace = 0;
        for (const json &t : doc["tasks"]) {
            if (t["pid"] == 1000 + c.crashing)
                crashing = &t;
            else if (!t["backtrace"].empty())
                ++with_backtrace;
        }
        ASSERT_NE(crashing, nullptr);
        EXPECT_EQ(with_backtrace != 0, c.others_kept);
        EXPECT_EQ((*crashing)["backtrace"].size(), c.max_bytes == 2000 ? 0u : 12u);
        EXPECT_EQ(doc.contains("tasks_left_out"), c.tasks_go);
        if (c.tasks_go) {
            EXPECT_EQ(doc["tasks_left_out"].get<size_t>() + doc["tasks"].size(), c.tasks);
        }
        EXPECT_EQ(doc.contains("backtraces_left_out"), cut);
    }
}

// The analysis added within the cap as it goes leaves what fitting the
// whole document afterwards leaves: the same line, byte for byte, at
// every cap, also with tasks of no frames, long stop reasons and frames
// left out.
TEST(CrashJson, AddedWithinTheCapAsTheWholeFitted)
{
    using json = nlohmann::ordered_json;
    using mortix::analysis::Backtrace;
    using mortix::analysis::Frame;
    auto skeleton = [](size_t tasks) {
        json doc = {{"pid", 1000}, {"pids", json::array()}, {"tasks", json::array()}, {"signature", "?"}};
        for (size_t i = 0; i < tasks; ++i) {
            doc["pids"].push_back(1000 + i);
            doc["tasks"].push_back({{"pid", 1000 + i}, {"status", 0}, {"cwd", "/srv"}});
        }
        return doc;
    };
    auto analysis = [](size_t tasks) {
        mortix_tool::CrashAnalysis a;
        a.crash = {{"signal", "SIGSEGV"}, {"signature", "app!f"}};
        for (size_t i = 0; i < tasks; ++i) {
            Backtrace bt;
            bt.tid = static_cast<int32_t>(1000 + i);
            const size_t frames = i % 5 == 3 ? 0 : 1 + i % 12;
            for (size_t k = 0; k < frames; ++k) {
                Frame f;
                f.pc = 0x401000 + 0x10 * k + i;
                f.module = "/usr/lib/x86_64-linux-gnu/libc.so.6";
                f.offset = f.pc - 0x400000;
                if (k % 2 == 0)
                    f.function = "worker_" + std::to_string(k);
                bt.frames.push_back(f);
            }
            a.traces.push_back(bt);
            a.stop_reasons.push_back(i % 4 == 1 ? json(std::string(300, 'r')) : json(nullptr));
            a.frames_left_out.push_back(i % 3 == 0 ? 7 : 0);
        }
        return a;
    };
    // The same analysis as JSON, the way a report carries it, then fitted.
    auto reference = [](json doc, const mortix_tool::CrashAnalysis &a, size_t crashing, uint64_t cap) {
        doc["crash"] = a.crash;
        for (size_t i = 0; i < a.traces.size(); ++i) {
            json &t = doc["tasks"][i];
            t["backtrace"] = mortix::analysis::frames_json(a.traces[i]);
            t["backtrace_stopped"] = a.stop_reasons[i];
            if (a.frames_left_out[i] != 0)
                t["backtrace_left_out"] = a.frames_left_out[i];
        }
        doc["signature"] = "app:11:app!f";
        mortix_tool::fit_crash_json(&doc, crashing, cap);
        return doc;
    };
    for (size_t tasks : {1u, 2u, 40u, 600u})
        for (uint64_t cap : {0ull, 1ull << 20, 64ull << 10, 12000ull, 3000ull, 900ull}) {
            SCOPED_TRACE(std::to_string(tasks) + " tasks, cap " + std::to_string(cap));
            const size_t crashing = tasks / 2;
            const json want = reference(skeleton(tasks), analysis(tasks), crashing, cap);
            json got = skeleton(tasks);
            mortix_tool::CrashSummary s;
            s.crashing_index = crashing;
            s.signature = "app:11:app!f";
            mortix_tool::add_analysis(&got, s, analysis(tasks), cap);
            EXPECT_EQ(mortix_tool::json_line(got), mortix_tool::json_line(want));
            // Room left for what the store adds, however short the
            // backtraces that made way were.
            if (cap >= 3000 && tasks <= 40) {
                EXPECT_LE(mortix_tool::json_line(got).size() + 1, cap - mortix_tool::kCrashJsonStoreKeys);
            }
        }
}

// Straight from the messages, before any analysis: 6000 tasks stay
// within the hard cap.
TEST(CrashJson, ManyTasksStayWithinTheHardCap)
{
    std::vector<Msg> msgs;
    std::vector<int32_t> pids;
    for (int32_t i = 0; i < 6000; ++i) {
        msgs.push_back(x86_64_task(10000 + i, i == 0 ? 0x8b : 0, 0x401010));
        pids.push_back(10000 + i);
    }
    std::vector<const mortix_msg_t *> ptrs;
    for (const Msg &m : msgs)
        ptrs.push_back(m.get());
    mortix_tool::CrashSummary s;
    s.pid = 10000;
    const nlohmann::ordered_json doc = mortix_tool::crash_json(pids, ptrs, s, "20261222T101500Z-10000-1", 1797934500);
    EXPECT_LE(mortix_tool::json_line(doc).size(), mortix_tool::kMaxCrashJsonBytes);
    EXPECT_EQ(doc["pids"].size(), 6000u);
    EXPECT_EQ(doc["tasks"][0]["pid"], 10000);
}

} // namespace
