// Each crash against gdb's backtrace of a core of the very same crash:
// the core is written by the kernel (core limit raised in the crash's own
// subshell) while the crash is captured by `mortix capture`, or held by
// the device stand-in and stored by the collector.  (A held process is
// traced, so gcore cannot attach to it.)  On the faulting task
// our frames carry gdb's function names, frame for frame.
#include <fcntl.h>
#include <gelf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "m32_skip.h"
#include "skip.h"
#include "tool_run.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using mortix_test::run_command;
using mortix_test::run_tool;

enum class Path { Capture, Device };

struct Case {
    const char *name;
    std::vector<std::string> argv;
    // Symbols only from the debug file, found by build-id: 1 as it is,
    // 2 with its DWARF compressed.
    int stripped = 0;
    // Deeper than a message's stack bytes (at most 64 KiB) reach: our
    // frames are gdb's innermost ones, and the backtrace says where it
    // stopped.
    bool cut_short = false;
    // A capture's stack bytes per task (--stack-bytes); the device's stay
    // at their default, and are cut short where these are needed.
    const char *stack_bytes = nullptr;
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

// gdb prints a function with debug info without its parameters and a
// C++ symbol with them, and a compiler's split-off part or clone (.cold,
// .part.0, .constprop.0) by its function's name: the name up to its
// parameter list or clone suffix.
std::string bare(std::string name)
{
    const size_t paren = name.find('(');
    if (paren != std::string::npos && paren > 0)
        name.erase(paren);
    const size_t part = name.find('.');
    if (part != std::string::npos && part > 0)
        name.erase(part);
    while (!name.empty() && name.back() == ' ')
        name.pop_back();
    return name;
}

// The addresses each function symbol of an ELF file names.
void add_symbols(const std::string &file, std::map<std::string, std::set<GElf_Addr>> &out)
{
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    elf_version(EV_CURRENT);
    if (Elf *elf = elf_begin(fd, ELF_C_READ, nullptr)) {
        for (Elf_Scn *scn = nullptr; (scn = elf_nextscn(elf, scn)) != nullptr;) {
            GElf_Shdr sh;
            if (gelf_getshdr(scn, &sh) == nullptr || (sh.sh_type != SHT_SYMTAB && sh.sh_type != SHT_DYNSYM))
                continue;
            Elf_Data *data = elf_getdata(scn, nullptr);
            for (size_t i = 0; data != nullptr && sh.sh_entsize > 0 && i < sh.sh_size / sh.sh_entsize; ++i) {
                GElf_Sym sym;
                const char *name = gelf_getsym(data, int(i), &sym) != nullptr
                                       ? elf_strptr(elf, sh.sh_link, sym.st_name)
                                       : nullptr;
                const int type = GELF_ST_TYPE(sym.st_info);
                if (name != nullptr && sym.st_value != 0 && (type == STT_FUNC || type == STT_GNU_IFUNC)) {
                    std::string n = name;
                    n.erase(std::min(n.find('@'), n.size()));
                    out[n].insert(sym.st_value);
                }
            }
        }
        elf_end(elf);
    }
    close(fd);
}

// gdb and we may name a function by different aliases (libc's __GI_
// names, say): the same when both are symbols of one address in the
// frame's module or its debug file.
bool aliases(const std::string &a, const std::string &b, const std::string &module,
             const std::string &build_id, const std::string &root)
{
    static std::map<std::string, std::map<std::string, std::set<GElf_Addr>>> cache;
    auto &symbols = cache[root + module];
    if (symbols.empty()) {
        add_symbols(root + module, symbols);
        if (build_id.size() > 2)
            add_symbols(root + "/usr/lib/debug/.build-id/" + build_id.substr(0, 2) + "/" + build_id.substr(2) +
                            ".debug",
                        symbols);
    }
    const auto x = symbols.find(a), y = symbols.find(b);
    if (x == symbols.end() || y == symbols.end())
        return false;
    for (GElf_Addr v : x->second)
        if (y->second.count(v))
            return true;
    return false;
}

// Frame number -> function ("" for ??) of gdb's bt output.
std::map<size_t, std::string> gdb_frames(const std::string &out)
{
    // "#1  0x000055555555519a in level2 (p=0x10) at levels.c:17"
    // "#7  0x00007f... in std::terminate() () from /lib/.../libstdc++.so.6"
    // "#2  <signal handler called>"
    static const std::regex frame(R"(^#([0-9]+) +(?:0x[0-9a-f]+ in )?(<signal handler called>|.*?) \(.*$)");
    static const std::regex signal_frame(R"(^#([0-9]+) +(<signal handler called>)\s*$)");
    std::map<size_t, std::string> frames;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (!std::regex_match(line, m, signal_frame) && !std::regex_match(line, m, frame))
            continue;
        frames[std::stoul(m[1])] = m[2] == "??" ? "" : bare(m[2]);
    }
    return frames;
}

std::string shell_quote(const std::string &s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The kernel writes a core file in the crash's directory only when
// core_pattern is a plain name.
bool cores_are_files()
{
    const std::string pattern = mortix_test::read_file("/proc/sys/kernel/core_pattern");
    return !pattern.empty() && pattern[0] != '|' && pattern.find('/') == std::string::npos;
}

bool have_gdb()
{
    return std::system("gdb --version >/dev/null 2>&1") == 0;
}

class AgreeWithGdb : public ::testing::TestWithParam<std::tuple<Case, Path>> {
protected:
    void SetUp() override
    {
        if (!mortix_test::can_trace_child())
            MORTIX_SKIP_OR_FAIL("ptrace of a child is not permitted here");
        if (!have_gdb())
            MORTIX_SKIP_OR_FAIL("gdb is not installed");
        dir_ = mortix_test::scratch_dir();
        fs::create_directory(dir_ + "/run");
    }
    void TearDown() override
    {
        if (!dir_.empty())
            fs::remove_all(dir_);
    }

    // argv run in dir_/run, where the core lands, with cores allowed.
    mortix_test::RunResult crash(const std::vector<std::string> &argv)
    {
        std::string cmd = "ulimit -c unlimited && cd " + shell_quote(dir_ + "/run") + " && exec";
        for (const std::string &a : argv)
            cmd += " " + shell_quote(a);
        return run_command({"/bin/sh", "-c", cmd});
    }

    std::string core() const
    {
        for (const auto &e : fs::directory_iterator(dir_ + "/run"))
            if (e.path().filename().string().rfind("core", 0) == 0)
                return e.path().string();
        return "";
    }

    // A root holding the modules the report names and, under
    // usr/lib/debug/.build-id, the program's debug file.
    std::string debug_root(const json &doc, const std::string &build_id, bool compressed)
    {
        const std::string root = dir_ + "/root";
        for (const json &t : doc["tasks"])
            for (const json &f : t["backtrace"])
                if (f["module"].is_string() && f["module"].get<std::string>()[0] == '/') {
                    const std::string m = f["module"];
                    fs::create_directories(root + fs::path(m).parent_path().string());
                    fs::copy_file(m, root + m, fs::copy_options::skip_existing);
                }
        const std::string dbg = root + "/usr/lib/debug/.build-id/" + build_id.substr(0, 2);
        fs::create_directories(dbg);
        fs::copy_file(compressed ? GDB_CASES_ZLIB_DEBUG : GDB_CASES_DEBUG, dbg + "/" + build_id.substr(2) + ".debug");
        return root;
    }

    std::string dir_;
};

// Ours and gdb's, for the task the report calls the faulting one.
void expect_agreement(const json &doc, const std::map<size_t, std::string> &gdb, const std::string &root,
                      bool cut_short, bool device, bool thread_stack)
{
    SCOPED_TRACE(doc["crash"].dump());
    ASSERT_FALSE(doc["crash"]["task"].is_null());
    const json *fault = nullptr;
    for (const json &t : doc["tasks"])
        if (t["pid"] == doc["crash"]["task"])
            fault = &t;
    ASSERT_NE(fault, nullptr);
    // A recursion's run is one frame that counts its repeats.
    json frames = json::array();
    for (const json &f : (*fault)["backtrace"])
        for (int64_t k = 0; k < f["repeat"].get<int64_t>(); ++k)
            frames.push_back(f);
    std::string ours;
    for (size_t i = 0; i < frames.size() && i < 40; ++i)
        ours += "#" + std::to_string(i) + " " +
                (frames[i]["function"].is_string() ? frames[i]["function"].get<std::string>() : "??") + "\n";
    SCOPED_TRACE("ours:\n" + ours);
    ASSERT_FALSE(gdb.empty());
    // The collector keeps the innermost frames and counts the rest.
    const auto left_out = fault->find("backtrace_left_out");
    const size_t total =
        frames.size() + (left_out != fault->end() && left_out->is_number() ? left_out->get<size_t>() : 0);
    // A recursion that overflowed is said, with gdb's count of it where
    // the stack bytes hold it whole: gdb's frames of down() but the
    // innermost, whose pc is the fault's.  (The device's map names no
    // thread stack: where one overflowed cannot be told from there.)
    if (gdb.count(1) != 0 && gdb.at(1) == "down" && !thread_stack) {
        const json &overflow = doc["crash"]["stack_overflow"];
        ASSERT_TRUE(overflow.is_object());
        EXPECT_EQ(overflow["function"], "down");
        EXPECT_EQ(overflow["cut"], cut_short);
        // gdb lists frames 0 to 39 and the outermost four: the first not
        // in down() ends the recursion.
        size_t outer = 0;
        for (const auto &[i, name] : gdb)
            if (i > 0 && name != "down") {
                outer = i;
                break;
            }
        if (!cut_short) {
            EXPECT_EQ(overflow["repeats"], outer - 1);
        }
    } else if (!thread_stack) {
        EXPECT_TRUE(doc["crash"]["stack_overflow"].is_null());
    }
    if (cut_short) {
        ASSERT_LT(total, gdb.rbegin()->first + 1);
        EXPECT_TRUE(std::regex_search(std::string((*fault)["backtrace_stopped"]),
                                      std::regex("^stack bytes exhausted|is not in the snapshot$")))
            << (*fault)["backtrace_stopped"];
    } else {
        ASSERT_EQ(total, gdb.rbegin()->first + 1);
    }
    size_t named = 0;
    for (const auto &[i, name] : gdb) {
        if (name.empty() || i >= frames.size())
            continue;
        ++named;
        const json &f = frames[i];
        if (name == "<signal handler called>") {
            EXPECT_EQ(f["signal_frame"], true) << "frame " << i;
            continue;
        }
        // Device messages do not carry the vDSO's code: its frames are
        // [vdso] + offset without a name.
        if (f["module"] == "[vdso]" && f["function"].is_null() && device)
            continue;
        const std::string function = f["function"].is_string() ? bare(f["function"]) : "??";
        if (function != name && f["module"].is_string() &&
            aliases(function, name, f["module"], f["build_id"].is_string() ? f["build_id"] : "",
                    root == "/" ? "" : root))
            continue;
        EXPECT_EQ(function, name) << "frame " << i;
    }
    EXPECT_GE(named, 2u);
}

TEST_P(AgreeWithGdb, FaultingTaskHasGdbsFunctions)
{
    const Case &c = std::get<0>(GetParam());
    const Path path = std::get<1>(GetParam());
    MORTIX_REQUIRE_M32(c.argv[0]);
    const std::string tool = MORTIX_TOOL;
    std::vector<json> docs; // ours: report --json, and the collector's own
    std::string mcap;
    if (path == Path::Capture) {
        mcap = dir_ + "/crash.mcap";
        std::vector<std::string> argv{tool, "capture", "-o", mcap};
        if (c.stack_bytes != nullptr)
            argv.insert(argv.end(), {"--stack-bytes", c.stack_bytes});
        argv.push_back("--");
        argv.insert(argv.end(), c.argv.begin(), c.argv.end());
        const auto r = crash(argv);
        ASSERT_GT(r.exit_code, 128) << r.err;
    } else {
#ifdef MORTIXDEV
        const auto probe = run_command({MORTIXDEV, "--", "true"});
        if (probe.exit_code == 125)
            MORTIX_SKIP_OR_FAIL("no private mount namespace for the device: " << probe.err);
        std::string run;
        for (const std::string &a : c.argv)
            run += (run.empty() ? "" : " ") + a;
        const std::string spool = dir_ + "/spool";
        const auto r = crash({MORTIXDEV, "--hold", "--run", run, "--", tool, "collect", "--spool", spool,
                              "--log", dir_ + "/log"});
        ASSERT_EQ(r.exit_code, 0) << r.err;
        for (const auto &e : fs::directory_iterator(spool)) {
            if (e.path().extension() == ".mcap")
                mcap = e.path().string();
            if (e.path().extension() == ".json" && e.path().filename() != "stats.json" && !c.stripped)
                docs.push_back(json::parse(mortix_test::read_file(e.path().string())));
        }
        ASSERT_FALSE(mcap.empty()) << "nothing stored";
#else
        MORTIX_SKIP_OR_FAIL("the device stand-in is not built");
#endif
    }
    // Where core_pattern hands cores to a program (a CI runner's), or the
    // tool is built with ASan (which sets its own core limit, and so its
    // children's, to 0), the reference is gdb's core of its own run of the
    // same program: these crash the same way every time.
    std::string core_file = cores_are_files() ? core() : "";
    if (core_file.empty()) {
        core_file = dir_ + "/gdb.core";
        // A signal a handler takes is passed on, not stopped at.
        std::string run = "gdb -nx -batch -ex 'set debuginfod enabled off' "
                          "-ex 'handle SIGUSR1 nostop noprint pass' -ex run -ex " +
                          shell_quote("gcore " + core_file) + " --args";
        for (const std::string &a : c.argv)
            run += " " + shell_quote(a);
        run_command({"/bin/sh", "-c", run + " >/dev/null 2>&1 </dev/null"});
    }
    ASSERT_TRUE(fs::exists(core_file)) << "no core written";

    std::string root = "/";
    if (c.stripped) {
        const auto plain = run_tool({"report", "--json", mcap});
        ASSERT_EQ(plain.exit_code, 0) << plain.err;
        const json doc = json::parse(plain.out);
        std::string id;
        for (const json &t : doc["tasks"])
            for (const json &f : t["backtrace"])
                if (f["module"] == c.argv[0] && f["build_id"].is_string())
                    id = f["build_id"];
        ASSERT_FALSE(id.empty());
        root = debug_root(doc, id, c.stripped == 2);
    }
    const auto r = run_tool({"report", "--json", "--sysroot", root, mcap});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    docs.insert(docs.begin(), json::parse(r.out));
    // The program's lines come from its debug file's DWARF.
    if (c.stripped != 0) {
        bool lines = false;
        for (const json &t : docs.front()["tasks"])
            for (const json &f : t["backtrace"])
                lines = lines || (f["module"] == c.argv[0] && f["line"].is_number());
        EXPECT_TRUE(lines);
    }

    // Enough frames for the overflow's recursion, and its outermost ones.
    std::string cmd = "gdb -nx -batch -ex 'set debuginfod enabled off' -ex 'set width 0' "
                      "-ex 'set pagination off' -ex 'set backtrace past-main on' ";
    if (c.stripped)
        cmd += "-iex " + shell_quote("set debug-file-directory " + root + "/usr/lib/debug") + " ";
    cmd += "-ex 'bt 40' -ex 'bt -4' " + shell_quote(c.argv[0]) + " " + shell_quote(core_file) +
           " 2>&1 </dev/null";
    const auto g = run_command({"/bin/sh", "-c", cmd});
    SCOPED_TRACE("gdb:\n" + g.out);
    const auto gdb = gdb_frames(g.out);
    for (const json &doc : docs)
        expect_agreement(doc, gdb, root, c.cut_short || (c.stack_bytes != nullptr && path == Path::Device),
                         path == Path::Device, path == Path::Device && c.stack_bytes != nullptr);
}

const Case kCases[] = {
    {"worker_faults_while_others_wait", {GDB_CASES, "threads"}},
    {"assert", {GDB_CASES, "assert"}},
    {"uncaught_exception", {THROWS}},
    {"dlopen_library_aborts", {GDB_CASES, "dlopen", FAIL_LIB}},
    {"qsort_callback", {GDB_CASES, "qsort"}},
    {"call_through_null", {NULL_CALL}},
    {"inline_helpers_O2", {INLINED}},
    {"stripped_debug_by_build_id", {GDB_CASES_STRIPPED, "qsort"}, 1},
    {"stripped_compressed_debug_by_build_id", {GDB_CASES_STRIPPED, "qsort"}, 2},
    {"recursion_overflow", {GDB_CASES, "overflow"}, false, true},
    {"recursion_overflow_whole_thread_stack", {GDB_CASES, "overflow_thread"}, false, false, "65535"},
    {"signal_handler_crash", {SIG_HANDLER}},
    {"signal_handler_crash_m32", {SIG_HANDLER_M32}},
};

INSTANTIATE_TEST_SUITE_P(Crashes, AgreeWithGdb,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::Values(Path::Capture, Path::Device)),
                         [](const auto &param_info) {
                             return std::string(std::get<0>(param_info.param).name) +
                                    (std::get<1>(param_info.param) == Path::Capture ? "_capture" : "_device");
                         });

} // namespace
