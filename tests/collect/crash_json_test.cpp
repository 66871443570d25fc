// Who crashed, the executable and the signature, from records filed
// through the intake.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crash_json.h"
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
    const mortix_tool::CrashAnalysis analysis = mortix_tool::analyse_crash(record, nullptr);
    mortix_tool::take_analysis(&s, analysis);
    mortix_tool::add_analysis(&doc, s, analysis);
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
}

} // namespace
