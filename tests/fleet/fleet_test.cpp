// The journal entry of a stored crash, its export format, the fleet's
// grouping and the time arguments, from hand-written documents.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "crash_doc.h"
#include "fleet.h"
#include "journal.h"
#include "time_arg.h"

namespace {

using json = nlohmann::ordered_json;
using namespace mortix_tool;

// A stored crash document with the keys the entry is built from.
json crash_doc()
{
    // The offsets are decimal here and hex in the expected lines: 4489 is 0x1189, function_offset
    // 20 is 0x14, pc 99 is 0x63 and fault_address 16 is 0x10. The faulting task, 1236, stands
    // second on purpose, so a reader that takes the first task's backtrace gets libc instead of
    // app.
    return json::parse(R"({
      "id": "20261224T044000Z-1234-7", "time": "2026-12-24T04:40:00Z", "pid": 1234,
      "exe": "/usr/bin/app", "signal": 11, "exit_code": null, "partial": false,
      "signature": "app:11:app+0x1189", "repeats": 2, "pids": [1234, 1236],
      "tasks": [
        {"pid": 1234, "core": false, "backtrace": [{"pc": 1, "module": "/usr/lib/libc.so.6", "offset": 5}]},
        {"pid": 1236, "core": true, "backtrace": [
          {"pc": 4096, "module": "/usr/bin/app", "offset": 4489, "build_id": "9f0c",
           "function": "crash_here", "function_offset": 20},
          {"pc": 99, "module": null, "offset": null, "function": null}]}],
      "crash": {"pid": 1234, "signal": "SIGSEGV", "code": "SEGV_MAPERR", "fault_address": 16,
                "task": 1236, "task_name": "worker", "exe": "/usr/bin/app"}})");
}

// The summary object of a document stored under its own id.
json summary_of(const json &doc, uint64_t size = 0)
{
    // The id is parsed from the document itself, so a test that changes other keys still gets a
    // valid id. A failed parse marks the test as failed but does not stop it.
    CrashId id;
    EXPECT_TRUE(parse_crash_id(doc["id"].get<std::string>(), &id));
    // The qualified name picks the library function; the builder above has the same name but takes
    // no arguments.
    return crash_summary(mortix_tool::crash_doc(id, doc, nullptr), size);
}

// Gives the value of the first field with this key. A missing key also gives "", so a test that
// must tell an absent field from an empty one passes found.
std::string value_of(const std::vector<JournalField> &fields, JournalKey key, bool *found = nullptr)
{
    for (const JournalField &f : fields)
        if (f.key == key) {
            if (found != nullptr)
                *found = true;
            return f.value;
        }
    if (found != nullptr)
        *found = false;
    return "";
}

TEST(JournalEntry, FieldsOfAStoredCrash)
{
    const json doc = crash_doc();
    // The size of 4096 goes into the summary but has no counterpart in the expected fields, so the
    // exact count below also shows that it stays out of the entry.
    const std::vector<JournalField> f = journal_fields(summary_of(doc, 4096), doc);
    // The order is part of the expectation, since the loop compares by index. Tasks is 2 for the
    // two pids, Version is the build_id of the top frame of task 1236, and the last frame, which
    // has no module, is printed as its bare pc.
    const std::vector<std::pair<JournalKey, std::string>> want = {
        {JournalKey::MessageId, "0679e2526df6496eac8373b7488566a7"},
        {JournalKey::Message,
         "pid 1234 (app) killed by SIGSEGV (SEGV_MAPERR, fault address 0x10) in task 1236 \"worker\""},
        {JournalKey::Priority, "2"},
        {JournalKey::Id, "20261224T044000Z-1234-7"},
        {JournalKey::Signature, "app:11:app+0x1189"},
        {JournalKey::Exe, "/usr/bin/app"},
        {JournalKey::Pid, "1234"},
        {JournalKey::Signal, "11"},
        {JournalKey::SignalName, "SIGSEGV"},
        {JournalKey::Tasks, "2"},
        {JournalKey::Partial, "0"},
        {JournalKey::Repeats, "2"},
        {JournalKey::Backtrace, "#0 app+0x1189 crash_here+0x14\n#1 0x63"},
        {JournalKey::Version, "9f0c"},
    };
    // This has to be an ASSERT: the loop indexes f by want's size and would read past the end of a
    // shorter list.
    ASSERT_EQ(f.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(f[i].key, want[i].first) << i;
        EXPECT_EQ(f[i].value, want[i].second) << journal_key_name(want[i].first);
    }
}

TEST(JournalEntry, WronglyTypedFieldsAreLeftOut)
{
    json doc = crash_doc();
    // Each value has the wrong type except repeats, which is a number but negative. The id, exe
    // and signal stay good, so the message can still name the app and the signal.
    doc["pid"] = "1234";
    doc["partial"] = "no";
    doc["repeats"] = -1;
    doc["signature"] = 5;
    doc["tasks"] = "many";
    doc["pids"] = "many";
    doc["crash"] = "x";
    const json s = summary_of(doc);
    // The summary keeps these keys with a null value instead of dropping them. The lookup relies
    // on that, because operator[] on a const json object requires the key to exist.
    for (const char *k : {"pid", "partial", "repeats", "signature", "tasks"})
        EXPECT_TRUE(s[k].is_null()) << k;
    const std::vector<JournalField> f = journal_fields(s, doc);
    for (JournalKey k : {JournalKey::Pid, JournalKey::Partial, JournalKey::Repeats, JournalKey::Signature,
                         JournalKey::Tasks, JournalKey::Backtrace}) {
        // Starting from true means that the check passes only if value_of searched the list and
        // cleared the flag.
        bool found = true;
        value_of(f, k, &found);
        EXPECT_FALSE(found) << journal_key_name(k);
    }
    // The fault line falls back on the document's own signal.
    EXPECT_EQ(value_of(f, JournalKey::Message), "pid ? (app) killed by SIGSEGV");
}

// The journal entry and export take the summary `list --json` gives: the
// tasks are the record's (a document over its cap leaves tasks out of
// "tasks", never out of "pids"), a signal without a name has none, and
// the time is UTC.
TEST(JournalEntry, SummaryIsTheListingOne)
{
    json doc = crash_doc();
    // Four pids against two entries in "tasks" makes the two possible counts differ, so the 4
    // expected below can't come from the length of "tasks".
    doc["pids"] = {1234, 1236, 1237, 1238};
    doc["tasks_left_out"] = 2;
    // The crash object still says SIGSEGV, so the null signal_name expected below shows that the
    // name follows the top-level number and is not copied from there.
    doc["signal"] = 40;
    doc["time"] = "2026-12-24T05:40:00+01:00";
    const json s = summary_of(doc);
    EXPECT_EQ(s["tasks"], 4);
    EXPECT_TRUE(s["signal_name"].is_null()) << s.dump();
    EXPECT_EQ(s["time"], "2026-12-24T04:40:00Z");
    const std::vector<JournalField> f = journal_fields(s, doc);
    EXPECT_EQ(value_of(f, JournalKey::Tasks), "4");
    EXPECT_EQ(value_of(f, JournalKey::Signal), "40");
    bool found = true;
    value_of(f, JournalKey::SignalName, &found);
    EXPECT_FALSE(found);
}

TEST(JournalEntry, FaultLines)
{
    // One case for each ending: an exit status when the signal is null, a signal with null code
    // and task, whose parts are then left out, and plain "stopped" when neither is known. Without
    // an exe the name in parentheses disappears too.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"pid":7,"exe":"/bin/x","exit_code":3,"crash":{"pid":7,"signal":null,"exit_code":3}})",
         "pid 7 (x) exited with status 3"},
        {R"({"pid":7,"signal":6,"crash":{"pid":7,"signal":"SIGABRT","code":null,"task":null}})",
         "pid 7 killed by SIGABRT"},
        {R"({"pid":7})", "pid 7 stopped"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(fault_line(json::parse(c.first)), c.second) << c.first;
}

TEST(JournalEntry, BacktraceKeepsThirtyTwoFramesOnALineEach)
{
    json doc = crash_doc();
    json frames = json::array();
    // Forty frames exceed the limit of 32. Offset i equals the frame number, so the last kept
    // line, #31, must show 0x1f. The newline in the function name has to become a space, or one
    // frame would take up two lines.
    for (int i = 0; i < 40; ++i)
        frames.push_back({{"pc", 16 + i}, {"module", "/lib/a.so"}, {"offset", i}, {"function", "f\nx"}});
    // Index 1 is the task marked as core, the one whose frames are printed.
    doc["tasks"][1]["backtrace"] = frames;
    const std::vector<std::string> lines = backtrace_lines(doc);
    ASSERT_EQ(lines.size(), 32u);
    EXPECT_EQ(lines[0], "#0 a.so+0x0 f x");
    EXPECT_EQ(lines[31], "#31 a.so+0x1f f x");
}

// A stack overflow's recursion, folded into one frame, keeps the frame
// numbers of the frames below it.
TEST(JournalEntry, FoldedRecursionIsOneLineNumberedByItsFrames)
{
    json doc = crash_doc();
    // The folded frame starts at number 1 and stands for 74312 frames, so it ends at 1 + 74312 - 1
    // = 74312 and the next one is #74313. A repeat of 1 prints no range, and a repeat that is not
    // a number counts as one frame, which makes the last line #74314.
    doc["tasks"][1]["backtrace"] = json::parse(R"([
      {"pc": 16, "module": "/bin/app", "offset": 16, "function": "down", "function_offset": 8, "repeat": 1},
      {"pc": 32, "module": "/bin/app", "offset": 32, "function": "down", "function_offset": 24, "repeat": 74312},
      {"pc": 48, "module": "/bin/app", "offset": 48, "function": "main", "function_offset": 4, "repeat": 1},
      {"pc": 64, "module": "/bin/app", "offset": 64, "function": "start", "repeat": "many"}])");
    const std::vector<std::string> want = {
        "#0 app+0x10 down+0x8",
        "#1\u2013#74312 app+0x20 down+0x18 (\u00d774312)",
        "#74313 app+0x30 main+0x4",
        "#74314 app+0x40 start",
    };
    EXPECT_EQ(backtrace_lines(doc), want);
}

TEST(JournalEntry, RepeatIsAShortEntry)
{
    const json doc = crash_doc();
    // The repeat entry is built from the summary alone, without the document. It points at the
    // stored crash through RepeatOf and keeps the signature and message id, so a reader can still
    // recognise and group it.
    const std::vector<JournalField> f = journal_repeat_fields(summary_of(doc));
    EXPECT_EQ(value_of(f, JournalKey::RepeatOf), "20261224T044000Z-1234-7");
    EXPECT_EQ(value_of(f, JournalKey::Signature), "app:11:app+0x1189");
    EXPECT_EQ(value_of(f, JournalKey::MessageId), kCrashMessageId);
    bool found = true;
    value_of(f, JournalKey::Backtrace, &found);
    EXPECT_FALSE(found);
}

TEST(JournalExport, TextAndBinaryFields)
{
    // The second value contains a newline, which the NAME=value form can't carry, so it must be
    // written in the binary form of the journal export format.
    const std::string got = journal_export_entry(
        {{"__REALTIME_TIMESTAMP", "1798087200000000"}, {"_HOSTNAME", "dev-1"}},
        {{JournalKey::MessageId, "0679e2526df6496eac8373b7488566a7"}, {JournalKey::Backtrace, "#0 a\n#1 b"}});
    // The binary form is the name, a newline, the length as 64 bits little-endian, the data and a
    // newline. "#0 a\n#1 b" has 4 + 1 + 4 = 9 bytes, hence \x09. The explicit size of 8 keeps the
    // zero bytes, at which a plain C string would end. The final newline closes the entry.
    const std::string want = std::string("__REALTIME_TIMESTAMP=1798087200000000\n"
                                         "_HOSTNAME=dev-1\n"
                                         "MESSAGE_ID=0679e2526df6496eac8373b7488566a7\n"
                                         "MORTIX_BACKTRACE\n") +
                             std::string("\x09\0\0\0\0\0\0\0", 8) + "#0 a\n#1 b\n\n";
    EXPECT_EQ(got, want);
}

// Outcome of one read: the entries delivered before any failure, and the error text if ok is
// false.
struct Collected {
    std::vector<ExportReader::Entry> entries;
    bool ok = true;
    std::string err;
};

// Feeds the bytes in pieces of at most chunk bytes and stops at the first error. chunk must not be
// 0, or the loop would never advance.
Collected read_export(const std::string &bytes, size_t chunk)
{
    Collected c;
    ExportReader r;
    // The callback holds a reference to c, which is declared before the reader and so outlives it.
    r.on_entry([&c](const ExportReader::Entry &e) { c.entries.push_back(e); });
    for (size_t at = 0; c.ok && at < bytes.size(); at += chunk)
        c.ok = r.feed(bytes.data() + at, std::min(chunk, bytes.size() - at), &c.err);
    // finish is what reports input that stops in the middle of a field. It is skipped after a
    // failed feed, so the first error text is kept.
    if (c.ok)
        c.ok = r.finish(&c.err);
    return c;
}

TEST(JournalExport, ReadsBackWhatItWritesInAnyPieces)
{
    const std::string one = journal_export_entry({{"_HOSTNAME", "a"}}, {{JournalKey::Backtrace, "x\ny"}});
    const std::string two = journal_export_entry({}, {{JournalKey::Signature, "s=t"}});
    // Pieces of 1 and 3 bytes cut through names, the 8-byte length and the data, so the reader has
    // to carry its state from one feed to the next; 4096 takes both entries at once.
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{4096}}) {
        const Collected c = read_export(one + two, chunk);
        ASSERT_TRUE(c.ok) << c.err;
        ASSERT_EQ(c.entries.size(), 2u) << chunk;
        EXPECT_EQ(c.entries[0][1], std::make_pair(std::string("MORTIX_BACKTRACE"), std::string("x\ny")));
        // The value itself contains '=', so the line must be split at the first one:
        // "MORTIX_SIGNATURE=s=t" gives the value "s=t".
        EXPECT_EQ(c.entries[1][0], std::make_pair(std::string("MORTIX_SIGNATURE"), std::string("s=t")));
    }
}

TEST(JournalExport, DamageStopsTheReadAndKeepsWhatCameBefore)
{
    const std::string good = journal_export_entry({}, {{JournalKey::Id, "a"}});
    // In order: 5 bytes are announced and "abcde" is followed by X; a length of 0xffffffff is
    // refused for its claim, not as a truncated field; 9 bytes are announced and 3 arrive; a text
    // line lacks its newline.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"MORTIX_BACKTRACE\n" + std::string("\x05\0\0\0\0\0\0\0", 8) + "abcdeX\n\n", "not followed by a newline"},
        {"MORTIX_BACKTRACE\n" + std::string("\xff\xff\xff\xff\0\0\0\0", 8) + "abc\n", "claims"},
        {"MORTIX_BACKTRACE\n" + std::string("\x09\0\0\0\0\0\0\0", 8) + "abc", "ends inside a field"},
        {"MORTIX_ID=b", "ends inside a field"},
    };
    for (const auto &c : cases) {
        const Collected got = read_export(good + c.first, 7);
        EXPECT_FALSE(got.ok) << c.second;
        EXPECT_NE(got.err.find(c.second), std::string::npos) << got.err;
        // The good entry in front was complete, so it must have been delivered even though the
        // read failed later.
        ASSERT_EQ(got.entries.size(), 1u) << c.second;
        EXPECT_EQ(got.entries[0][0].second, "a");
    }
}

// An export entry of one crash on one device.
std::string entry(const std::string &sig, const std::string &machine, int64_t secs,
                  const std::string &repeats = "0", const std::string &repeat_of = "")
{
    // The exe is taken from the signature up to its first colon, so "a:11:x" gives /usr/bin/a.
    std::vector<JournalField> f = {{JournalKey::MessageId, kCrashMessageId},
                                   {JournalKey::Signature, sig},
                                   {JournalKey::Exe, "/usr/bin/" + sig.substr(0, sig.find(':'))}};
    // An entry carries either a repeat count or the id it repeats, not both, which is how the
    // journal distinguishes a stored crash from a later repeat.
    if (repeat_of.empty())
        f.push_back({JournalKey::Repeats, repeats});
    else
        f.push_back({JournalKey::RepeatOf, repeat_of});
    f.push_back({JournalKey::Backtrace, "#0 " + sig + "\n#1 main"});
    // The realtime field is in microseconds, so 1798087200 seconds become 1798087200000000.
    return journal_export_entry({{kFieldRealtime, std::to_string(secs * 1000000)},
                                 {kFieldHostname, "host-" + machine},
                                 {kFieldMachineId, machine}},
                                f);
}

TEST(Fleet, GroupsBySignatureMostDevicesFirst)
{
    const int64_t t0 = 1798087200; // 2026-12-24T04:40:00Z
    std::string in = entry("a:11:x", "m1", t0, "3") +      // 4 crashes on m1
                     entry("b:6:y", "m1", t0 + 10) +       // b on three devices
                     entry("b:6:y", "m2", t0 + 3600) +     //
                     entry("b:6:y", "m3", t0 + 7200) +     //
                     entry("a:11:x", "m1", t0 + 20, "", "20261224T044000Z-1-1") + // a repeat: 1 more
                     journal_export_entry({}, {{JournalKey::MessageId, "ffff"}}); // not ours
    Fleet fleet;
    fleet.read_export_text(in, "in");
    // Devices outrank crashes in the order: b, with 3 crashes on three devices, comes before a,
    // with 5 crashes on one. The 5 are the stored crash, its 3 repeats and the one repeat entry.
    const auto gs = fleet.groups();
    ASSERT_EQ(gs.size(), 2u);
    EXPECT_EQ(gs[0]->signature, "b:6:y");
    EXPECT_EQ(gs[0]->devices.size(), 3u);
    EXPECT_EQ(gs[0]->crashes, 3u);
    EXPECT_EQ(fleet_time(gs[0]->first_us), "2026-12-24T04:40:10Z");
    EXPECT_EQ(fleet_time(gs[0]->last_us), "2026-12-24T06:40:00Z");
    // The three b crashes fall at 04:40:10, 05:40 and 06:40, each in an hour of its own.
    EXPECT_EQ(gs[0]->per_hour.size(), 3u);
    EXPECT_EQ(gs[1]->signature, "a:11:x");
    EXPECT_EQ(gs[1]->crashes, 5u);
    EXPECT_EQ(gs[1]->devices.size(), 1u);
    EXPECT_EQ(gs[1]->frames, (std::vector<std::string>{"#0 a:11:x", "#1 main"}));
    EXPECT_EQ(gs[1]->exes, (std::set<std::string>{"/usr/bin/a"}));
    // Six entries were read, but the one with a foreign message id is skipped without being
    // counted as bad.
    EXPECT_EQ(fleet.entries(), 5u);
    EXPECT_EQ(fleet.bad(), 0u);
    const auto ds = fleet.devices();
    ASSERT_EQ(ds.size(), 3u);
    EXPECT_EQ(ds[0]->machine_id, "m1");
    EXPECT_EQ(ds[0]->hostname, "host-m1");
    // For m1 that is 4 + 1 crashes of a and 1 of b.
    EXPECT_EQ(ds[0]->crashes, 6u);

    // The lower bound is inclusive: the entry at exactly t0 + 3600 counts, as does the one at t0 +
    // 7200, while the four earlier ones are dropped.
    Fleet later(int64_t{t0 + 3600} * 1000000);
    later.read_export_text(in, "in");
    EXPECT_EQ(later.entries(), 2u);
    EXPECT_EQ(later.crashes(), 2u);
}

TEST(Fleet, BadEntriesAreCountedAndNamed)
{
    const int64_t t0 = 1798087200;
    // Entries 1, 4 and 6 are good; 4 has an empty machine id and is still accepted through its
    // hostname. Entry 2 lacks a time, 3 has an empty signature, which is reported like a missing
    // one, and 5 has a repeat count that is not a number.
    std::string in = entry("a:11:x", "m1", t0) +
                     journal_export_entry({{kFieldMachineId, "m1"}},
                                          {{JournalKey::MessageId, kCrashMessageId}, {JournalKey::Signature, "a"}}) +
                     entry("", "m1", t0) + entry("a:11:x", "", t0).substr(0) + entry("a:11:x", "m2", t0, "lots") +
                     entry("a:11:x", "m3", t0);
    Fleet fleet;
    fleet.read_export_text(in, "f.export");
    EXPECT_EQ(fleet.entries(), 3u); // m1, the one with only a hostname, m3
    EXPECT_EQ(fleet.bad(), 3u);
    const auto &bad = fleet.bad_examples();
    ASSERT_EQ(bad.size(), 3u);
    // Names count from 1 and include the good entries, so the third bad one is entry 5.
    EXPECT_EQ(bad[0], std::make_pair(std::string("f.export entry 2"), std::string("no __REALTIME_TIMESTAMP")));
    EXPECT_EQ(bad[1], std::make_pair(std::string("f.export entry 3"), std::string("no MORTIX_SIGNATURE")));
    EXPECT_EQ(bad[2].first, "f.export entry 5");
    EXPECT_NE(bad[2].second.find("MORTIX_REPEATS is not a whole number"), std::string::npos);

    // A damaged tail is one more bad entry; what came before it stays.
    Fleet cut;
    // The tail holds one of the eight length bytes and then ends.
    cut.read_export_text(entry("a:11:x", "m1", t0) + "MORTIX_BACKTRACE\n\x01", "cut");
    EXPECT_EQ(cut.entries(), 1u);
    EXPECT_EQ(cut.bad(), 1u);
}

TEST(Fleet, JsonLinesTakeEachFieldByItsType)
{
    Fleet fleet;
    fleet.read_jsonl_text(
        R"({"id":"X","time":"2026-12-24T04:40:00Z","signature":"a:11:x","exe":"/bin/a","repeats":1,"backtrace":["#0 f","#1 g"],"build_id":"ab","hostname":"h1","machine_id":"m1"})"
        "\n"
        R"({"repeat_of":"X","time":"2026-12-24T05:40:00Z","signature":"a:11:x","hostname":"h1","machine_id":"m1"})"
        "\n\n"
        R"({"time":"2026-12-24T04:40:00Z","signature":"a:11:x","repeats":"1","machine_id":"m2"})"
        "\n"
        R"({"time":5,"signature":"a:11:x","machine_id":"m2"})"
        "\n"
        "not json\n"
        R"([1,2])",
        "f.jsonl");
    const auto gs = fleet.groups();
    ASSERT_EQ(gs.size(), 1u);
    EXPECT_EQ(gs[0]->crashes, 3u);
    EXPECT_EQ(gs[0]->build_ids, (std::set<std::string>{"ab"}));
    EXPECT_EQ(gs[0]->frames, (std::vector<std::string>{"#0 f", "#1 g"}));
    EXPECT_EQ(fleet.bad(), 4u);
    ASSERT_EQ(fleet.bad_examples().size(), 4u);
    EXPECT_EQ(fleet.bad_examples()[0].first, "f.jsonl:4");
    EXPECT_EQ(fleet.bad_examples()[1], std::make_pair(std::string("f.jsonl:5"), std::string("no __REALTIME_TIMESTAMP")));
    EXPECT_EQ(fleet.bad_examples()[3].first, "f.jsonl:7");
}

TEST(Fleet, PageIsSelfContainedAndEscaped)
{
    Fleet fleet;
    // The markup reaches the page through the signature and also through the exe that entry()
    // derives from it; the ampersand comes in through the machine id and the hostname.
    fleet.read_export_text(entry("<script>alert(1)</script>:11:x", "m&1", 1798087200), "in");
    const std::string page = fleet.html();
    // No "<script" may appear at all, so the page can't contain a script of its own either.
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;:11:x"), std::string::npos);
    EXPECT_NE(page.find("m&amp;1"), std::string::npos);
    // These substrings would mark something loaded from or linked to elsewhere. The "http:" check
    // also rules out a namespace URL on the svg element, which inline SVG in HTML doesn't need.
    for (const char *outside : {"http:", "https:", "src=", "href=", "@import", "url("})
        EXPECT_EQ(page.find(outside), std::string::npos) << outside;
    EXPECT_NE(page.find("<svg"), std::string::npos);
    EXPECT_NE(page.find("name=\"viewport\""), std::string::npos);
}

// Runs each test in a fixed time zone, because dates without an offset are read as local time, and
// puts the caller's zone back afterwards.
class TimeArg : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char *tz = std::getenv("TZ");
        // The value is copied, since the pointer from getenv may not survive the setenv below.
        saved_ = tz != nullptr ? tz : "";
        had_ = tz != nullptr;
        setenv("TZ", "EST5", 1); // UTC-5, no daylight saving
        // Makes the C library take up the changed TZ at once; TearDown needs the same call after
        // restoring it.
        tzset();
    }
    void TearDown() override
    {
        if (had_)
            setenv("TZ", saved_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    std::string saved_;
    // Tells an unset TZ from an empty one, which saved_ alone can't, as both leave it "".
    bool had_ = false;
};

TEST_F(TimeArg, EveryForm)
{
    const time_t now = 1798087200; // 2026-12-24T04:40:00Z, 2026-12-23 23:40 local
    // 23 hours 40 minutes, or 85200 seconds, before now. The local date is still the 23rd while
    // UTC has the 24th, so "today" worked out in UTC would give a wrong result.
    const time_t local_midnight = 1798002000; // 2026-12-23T00:00:00-05:00
    // A form with Z or an offset is absolute, and one without is local. Fractions of a second are
    // dropped, so .250 still gives now. "yesterday" is exactly 86400 seconds before today's
    // midnight because this zone has no clock changes.
    const std::vector<std::pair<std::string, time_t>> cases = {
        {"2026-12-24T04:40:00Z", now},
        {"2026-12-24t04:40:00z", now},
        {"2026-12-23T23:40:00-05:00", now},
        {"2026-12-24T05:40:00.250+01:00", now},
        {"2026-12-24 04:40:00Z", now},
        {"2026-12-23 23:40", now},
        {"2026-12-23 23:40:30", now + 30},
        {"2026-12-23", local_midnight},
        {"today", local_midnight},
        {"yesterday", local_midnight - 86400},
        {"now", now},
        {"-30min", now - 1800},
        {"-2h", now - 7200},
        {"-3d", now - 3 * 86400},
        {"-10s", now - 10},
        {"-1w", now - 7 * 86400},
        {"@1766551200", 1766551200},
    };
    for (const auto &c : cases) {
        time_t got = 0;
        std::string err;
        EXPECT_TRUE(parse_time_arg(c.first, now, &got, &err)) << c.first << ": " << err;
        EXPECT_EQ(got, c.second) << c.first;
    }
}

TEST_F(TimeArg, ErrorsGiveAnExampleOfEachForm)
{
    // The near misses matter most: a day that doesn't exist, a T form without a zone, a one-digit
    // hour, an offset without minutes, a count without a unit, a unit without a count, and a count
    // too large for 64 bits.
    for (const char *text : {"", "2026-02-30", "2026-12-24T04:40", "2026-12-24 4:40", "2026-12-24T04:40:00",
                             "2026-12-24T04:40:00+5", "yesterdays", "-5", "-5y", "-min", "@", "@12x",
                             "-99999999999999999999d", "tomorrow"}) {
        time_t got = 0;
        std::string err;
        EXPECT_FALSE(parse_time_arg(text, 0, &got, &err)) << text;
        // Each error has to list all the accepted forms, whichever form the text resembled.
        for (const char *example : {"2026-12-24T04:40:00Z", "2026-12-24 04:40", "today", "yesterday", "now",
                                    "-30min", "-2h", "-3d", "@1766551200"})
            EXPECT_NE(err.find(example), std::string::npos) << text << ": " << err;
    }
}

} // namespace
