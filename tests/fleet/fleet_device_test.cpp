// A simulated fleet: 20 devices, each a spool of its own filled by
// `mortix collect` from real crashes held by the device stand-in, each
// with its own hostname (a UTS namespace) and machine id (bound over
// /etc/machine-id in a mount namespace).  Their `mortix export --format
// journal` goes into a real systemd-journal-remote, half over HTTP on
// loopback, half on its standard input; `mortix fleet` then reads the
// central journal.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "journal.h"
#include "skip.h"
#include "tool_run.h"
#include "wait_until.h"

// Runs the collect, export, fleet, list and info commands as child processes and checks their
// output against a fixed crash plan. The fixture builds one directory tree for the whole suite:
// device spools first, then an export per device, then the central journal, each stage reading
// what the one before it wrote. Setup problems are kept in static strings, and SetUp turns them
// into a skip or a failure before a test body runs. Expected numbers come from two sides: plan_of
// gives the totals per program, and the spools themselves give the totals per signature. Tests
// share the tree, so they read the device spools and put their own files under new names beside
// them.
extern char **environ;

namespace {

using json = nlohmann::json;
using mortix_test::RunResult;
using mortix_test::run_command;

// Plan arithmetic depends on this count: with 20 devices there are 20 segfaults, 15 aborts on 10
// devices and 4 exits with status 3. Tests also name devices 5, 10 and 15 literally, so a smaller
// fleet would break them.
constexpr int kDevices = 20;

// Returns the first path this process may execute, in the order given, or an empty string when
// there is none. Callers test for the empty string to decide on a skip.
std::string first_existing(std::initializer_list<const char *> paths)
{
    for (const char *p : paths)
        if (access(p, X_OK) == 0)
            return p;
    return "";
}

std::string journal_remote()
{
    return first_existing({"/lib/systemd/systemd-journal-remote", "/usr/lib/systemd/systemd-journal-remote"});
}

// The number is padded to two digits, so device 5 is dev-05. Spool, export and journal file names
// are built from this string, and some tests spell those names out.
std::string host_of(int i)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "dev-%02d", i);
    return buf;
}

// Gives 32 characters, the length a machine id must have: "5eed" and then the number padded to 28
// digits. All of them are valid hex digits, and device 7 ends in 07, so ids differ between
// devices.
std::string machine_of(int i)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "5eed%028d", i);
    return buf;
}

// What runs on device i: every device crashes fleet_segv once,
// every second one aborts (every fourth twice, the second counted as a
// repeat under RateLimitBurst=1), every fifth exits with status 3.
struct Plan {
    int segvs = 1, aborts = 0, exits = 0;
};
Plan plan_of(int i)
{
    Plan p;
    // The test for 4 must come before the test for 2, since multiples of 4 are even too. Device 8
    // gets two aborts, device 10 gets one and device 15 gets none.
    p.aborts = i % 4 == 0 ? 2 : (i % 2 == 0 ? 1 : 0);
    p.exits = i % 5 == 0 ? 1 : 0;
    return p;
}

// Starts argv without waiting, with standard input from /dev/null, standard output in out_path and
// standard error in out_path.err. It is for processes that must run beside the test, which
// finish() later ends and reaps. Returns -1 when the process could not be started.
pid_t spawn(const std::vector<std::string> &argv, const std::string &out_path)
{
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (out_path + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // posix_spawnp wants a null-terminated array of non-const pointers. These point into argv's
    // own strings, which outlive the call, so nothing is copied.
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp reports failure through its return value, an error number, and not by returning
    // -1.
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Sends sig, unless it is 0, then waits for the child and folds its end into one number as a shell
// does: an exit status stays as it is, and death by signal 15 gives 143. A caller that expects 0
// after SIGTERM therefore demands that the child catches the signal and exits in good order.
int finish(pid_t pid, int sig)
{
    if (sig != 0)
        kill(pid, sig);
    int st = 0;
    // waitpid can be interrupted by a signal before the child ends, so it is tried again until it
    // delivers a status.
    while (waitpid(pid, &st, 0) < 0) {
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

uint16_t free_port()
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The port in the address is still 0, which makes the kernel choose a free one. getsockname
    // then reads the choice back, and the socket is closed so that the server can bind that port
    // itself.
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

// A connection succeeds only when something listens on the port, so polling this tells when the
// server is ready for uploads.
bool port_open(uint16_t port)
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// Blank lines are dropped, so empty output gives an empty vector. Any other line must be a
// complete JSON document, because json::parse throws on anything else.
std::vector<json> json_lines(const std::string &text)
{
    std::vector<json> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            out.push_back(json::parse(line));
    return out;
}

// A journal field as journalctl -o json prints it: a string, or an array
// of bytes for a value that is not printable text.
std::string field_text(const json &entry, const char *name)
{
    const auto it = entry.find(name);
    // A missing field and an empty one look alike to callers. The tests use this both to demand
    // that a field has content and to check that a field such as MORTIX_SIGNAL is not there.
    if (it == entry.end())
        return "";
    if (it->is_string())
        return it->get<std::string>();
    std::string s;
    if (it->is_array())
        for (const json &b : *it)
            if (b.is_number_unsigned())
                s.push_back(static_cast<char>(b.get<unsigned>()));
    return s;
}

class FleetDevices : public ::testing::Test {
protected:
    // Runs once before the first test. A lacking tool or permission is noted in skip_ and ends
    // setup early, with dir_ still null. Later failures are added to setup_error_ without
    // stopping, so one run reports all the devices and stages that went wrong.
    static void SetUpTestSuite()
    {
        if (!mortix_test::can_trace_child()) {
            skip_ = "ptrace of a child is not permitted here";
            return;
        }
        const RunResult probe = run_command({MORTIXDEV, "--", "true"});
        if (probe.exit_code != 0) {
            skip_ = "no private mount namespace for the device: " + probe.err;
            return;
        }
        if (journal_remote().empty()) {
            skip_ = "systemd-journal-remote is not installed (Debian: systemd-journal-remote)";
            return;
        }
        if (run_command({"curl", "--version"}).exit_code != 0) {
            skip_ = "curl is not installed";
            return;
        }
        // The exports need both namespaces, so a trial run with a harmless command settles it
        // here. A bind mount also needs an existing target, hence the check for the file itself.
        if (run_command({"unshare", "--uts", "--mount", "true"}).exit_code != 0 ||
            access("/etc/machine-id", F_OK) != 0) {
            skip_ = "no UTS and mount namespace, or no /etc/machine-id to bind over";
            return;
        }
        mortix_test::leave_no_cores();
        dir_ = new std::string(mortix_test::scratch_dir());
        const std::string &dir = *dir_;
        // A burst of 1 is what makes the second abort on devices 0, 4, 8, 12 and 16 a repeat on
        // the first crash instead of a stored crash of its own.
        mortix_test::write_file(dir + "/collect.conf", "[Collect]\nRateLimitBurst=1\n");

        // The devices' collectors, a few at a time.
        std::vector<std::future<RunResult>> runs;
        for (int i = 0; i < kDevices; ++i) {
            const std::string spool = dir + "/spool-" + host_of(i);
            mkdir(spool.c_str(), 0750);
            std::vector<std::string> argv{MORTIXDEV, "--hold"};
            const Plan p = plan_of(i);
            for (int k = 0; k < p.segvs; ++k)
                argv.insert(argv.end(), {"--run", SEGV_PROGRAM});
            for (int k = 0; k < p.aborts; ++k)
                argv.insert(argv.end(), {"--run", ABORT_PROGRAM});
            for (int k = 0; k < p.exits; ++k)
                argv.insert(argv.end(), {"--run", std::string(EXIT_PROGRAM) + " 3"});
            argv.insert(argv.end(), {"--", MORTIX_TOOL, "collect", "--config", dir + "/collect.conf",
                                     "--spool", spool});
            // argv is captured by value because it goes out of scope at the end of this iteration
            // while the thread still needs it. std::launch::async forces a thread; a deferred call
            // would run only at get(), one collector after another.
            runs.push_back(std::async(std::launch::async, [argv] { return run_command(argv); }));
            // Collectors run in batches of five, and the batch is drained before the next one
            // starts. The second condition drains a last, shorter batch should kDevices not be a
            // multiple of five.
            if (runs.size() == 5 || i == kDevices - 1) {
                for (auto &r : runs) {
                    // get() blocks until that collector has ended. Results are gathered on this
                    // thread only, so setup_error_ needs no lock.
                    const RunResult got = r.get();
                    if (got.exit_code != 0)
                        setup_error_ += "collector: " + got.err + "\n";
                }
                runs.clear();
            }
        }

        // Each device's export, with the device's own name and id.
        for (int i = 0; i < kDevices; ++i) {
            const std::string mid = dir + "/machine-id-" + host_of(i);
            mortix_test::write_file(mid, machine_of(i) + "\n");
            // sh -c hands the arguments after the script to $0, $1 and so on: host name, id file,
            // tool and spool. Private propagation keeps the bind mount out of the host's mount
            // namespace, and exec lets the tool's exit status stand for the whole command.
            const RunResult r = run_command(
                {"unshare", "--uts", "--mount", "--propagation", "private", "sh", "-c",
                 "hostname \"$0\" && mount --bind \"$1\" /etc/machine-id && "
                 "exec \"$2\" export --spool \"$3\" --format journal",
                 host_of(i), mid, MORTIX_TOOL, dir + "/spool-" + host_of(i)});
            // Empty output counts as a failure even with status 0, since the plan gives each
            // device at least one crash.
            if (r.exit_code != 0 || r.out.empty())
                setup_error_ += "export of " + host_of(i) + ": " + r.err + "\n";
            mortix_test::write_file(dir + "/" + host_of(i) + ".export", r.out);
        }

        // The central host: devices 0-9 over HTTP, split by host, 10-19 on stdin.
        const std::string central = dir + "/central";
        mkdir(central.c_str(), 0755);
        const uint16_t port = free_port();
        // With --split-mode=host the -o argument is a directory, and the server sorts entries into
        // files by their source host.
        const pid_t remote = spawn({journal_remote(), "--listen-http=127.0.0.1:" + std::to_string(port),
                                    "--split-mode=host", "-o", central + "/"},
                                   dir + "/remote-http.log");
        // The uploads below must not start before the server accepts connections, or the first of
        // them would be refused.
        if (!mortix_test::wait_until([port] { return port_open(port); }, 20))
            setup_error_ += "journal-remote did not listen\n";
        for (int i = 0; i < kDevices / 2; ++i) {
            // --fail turns an HTTP error status into a non-zero exit. --data-binary sends the file
            // unchanged, where plain --data would strip the newlines that separate the fields and
            // entries of the journal export format.
            const RunResult r = run_command({"curl", "-sS", "--fail", "-X", "POST", "-H",
                                             "Content-Type: application/vnd.fdo.journal", "--data-binary",
                                             "@" + dir + "/" + host_of(i) + ".export",
                                             "http://127.0.0.1:" + std::to_string(port) + "/upload"});
            if (r.exit_code != 0)
                setup_error_ += "upload of " + host_of(i) + ": " + r.out + r.err + "\n";
        }
        // finish() waits for the server to exit, so the journal files it wrote are complete before
        // a test reads the central directory.
        if (finish(remote, SIGTERM) != 0)
            setup_error_ += "journal-remote (HTTP): " + mortix_test::read_file(dir + "/remote-http.log.err") + "\n";
        for (int i = kDevices / 2; i < kDevices; ++i) {
            // Each of these devices gets a journal file with a known name, such as dev-15.journal,
            // which lets a test open a single device's file. The export is passed as standard
            // input, which "-" selects.
            const RunResult r = run_command({journal_remote(), "-o", central + "/" + host_of(i) + ".journal", "-"},
                                            dir + "/" + host_of(i) + ".export");
            if (r.exit_code != 0)
                setup_error_ += "journal-remote (stdin) of " + host_of(i) + ": " + r.err + "\n";
        }
    }

    // Setting MORTIX_KEEP_FLEET to any value, even an empty one, leaves the tree on disk for
    // inspection. dir_ is null when setup stopped at a skip, and then there is nothing to remove.
    static void TearDownTestSuite()
    {
        if (dir_ != nullptr && std::getenv("MORTIX_KEEP_FLEET") == nullptr)
            run_command({"rm", "-rf", *dir_});
        delete dir_;
        dir_ = nullptr;
    }

    // Runs before each test. GoogleTest does not enter the test body after a fatal failure here,
    // so a broken setup shows its collected errors and not a row of misleading mismatches.
    void SetUp() override
    {
        if (!skip_.empty())
            MORTIX_SKIP_OR_FAIL(skip_);
        ASSERT_TRUE(setup_error_.empty()) << setup_error_;
    }

    static std::string central() { return *dir_ + "/central"; }

    static std::string dir() { return *dir_; }

    // GoogleTest makes a new fixture object for each test, so what the suite shares has to be
    // static. A null pointer means that setup did not get as far as making the directory.
    static std::string *dir_;
    static std::string skip_, setup_error_;
};

std::string *FleetDevices::dir_ = nullptr;
std::string FleetDevices::skip_, FleetDevices::setup_error_;

// Serves for totals per program as well as per signature. The count includes repeats, while the
// set holds machine ids, so a device that crashed several times is counted once.
struct Expected {
    uint64_t crashes = 0;
    std::set<std::string> devices;
};

// What the test ran, by executable name.
std::map<std::string, Expected> by_program()
{
    std::map<std::string, Expected> e;
    for (int i = 0; i < kDevices; ++i) {
        const Plan p = plan_of(i);
        const std::pair<const char *, int> runs[] = {
            {"fleet_segv", p.segvs}, {"example_abort", p.aborts}, {"example_exit_code", p.exits}};
        for (const auto &r : runs)
            if (r.second > 0) {
                // Only programs that ran get here. Adding a zero would still put the device in the
                // set: device 1 aborts nothing and must not count among the devices of
                // example_abort.
                e[r.first].crashes += static_cast<uint64_t>(r.second);
                e[r.first].devices.insert(machine_of(i));
            }
    }
    return e;
}

// What the devices stored, by signature: each stored crash and the
// repeats counted on it.  The plan above fixes the sum per program; the
// signature a program's crash gets is the collector's business.
struct Stored {
    std::map<std::string, Expected> by_signature;
    // crashes counts stored documents without their repeats, so it matches the number of journal
    // entries. with_repeat counts the documents whose repeat count is exactly 1. By the plan, 39
    // runs with 5 folded into repeats leave 34 documents.
    size_t crashes = 0, with_repeat = 0;
};

// Reads the device spools back through the list command. The result is what the fleet report is
// measured against, so a signature need not be written into the test.
Stored stored_in(const std::string &dir)
{
    Stored st;
    for (int i = 0; i < kDevices; ++i) {
        const RunResult r = mortix_test::run_tool({"list", "--json", "--spool", dir + "/spool-" + host_of(i)});
        // Without output the loop sees an empty list, so a failed list command shows up as a count
        // that does not match and not as a parse exception.
        for (const json &doc : json::parse(r.out.empty() ? "[]" : r.out)) {
            Expected &e = st.by_signature[doc["signature"].get<std::string>()];
            // A document stands for its first crash plus its repeats: with repeats 1 it adds 2.
            e.crashes += 1 + doc["repeats"].get<uint64_t>();
            e.devices.insert(machine_of(i));
            ++st.crashes;
            st.with_repeat += doc["repeats"] == 1;
        }
    }
    return st;
}

TEST_F(FleetDevices, FleetCountsEveryCrashAndDevicePerSignature)
{
    const RunResult r = mortix_test::run_tool({"fleet", "--journal-dir", central(), "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const json got = json::parse(r.out);
    const Stored want = stored_in(dir());
    ASSERT_EQ(got["signatures"].size(), want.by_signature.size()) << got.dump(1);
    std::map<std::string, Expected> programs;
    // Starting at the largest value lets the first row pass the order check, whatever its device
    // count.
    uint64_t last_devices = UINT64_MAX, total = 0;
    for (const json &g : got["signatures"]) {
        const std::string sig = g["signature"];
        // The program name is the part of the signature before the first colon:
        // "fleet_segv:11:..." gives fleet_segv. It is the key that links a signature to the plan.
        const std::string exe = sig.substr(0, sig.find(':'));
        SCOPED_TRACE(sig);
        ASSERT_EQ(want.by_signature.count(sig), 1u);
        EXPECT_EQ(g["crashes"], want.by_signature.at(sig).crashes);
        EXPECT_EQ(g["devices"], want.by_signature.at(sig).devices.size());
        ASSERT_EQ(g["exes"].size(), 1u);
        EXPECT_NE(g["exes"][0].get<std::string>().find("/" + exe), std::string::npos);
        EXPECT_FALSE(g["top_frames"].empty());
        EXPECT_LE(g["devices"].get<uint64_t>(), last_devices); // most devices first
        last_devices = g["devices"];
        total += g["crashes"].get<uint64_t>();
        // One program may have several signatures, so crashes are summed and devices are merged as
        // a set. A device that appears under two signatures of one program still counts once, as
        // it does in by_program().
        programs[exe].crashes += g["crashes"].get<uint64_t>();
        for (const auto &kv : want.by_signature.at(sig).devices)
            programs[exe].devices.insert(kv);
    }
    // Every crash that ran is counted once, repeats included.
    const std::map<std::string, Expected> ran = by_program();
    ASSERT_EQ(programs.size(), ran.size());
    for (const auto &kv : ran) {
        // operator[] makes an empty entry for a program the report lacks, so the check fails with
        // 0 against the planned number instead of throwing.
        EXPECT_EQ(programs[kv.first].crashes, kv.second.crashes) << kv.first;
        EXPECT_EQ(programs[kv.first].devices, kv.second.devices) << kv.first;
    }
    EXPECT_EQ(got["crashes"], total);
    EXPECT_EQ(got["bad_entries"], 0);
    ASSERT_EQ(got["devices"].size(), static_cast<size_t>(kDevices));
    std::set<std::string> hosts, machines;
    for (const json &d : got["devices"]) {
        hosts.insert(d["hostname"].get<std::string>());
        machines.insert(d["machine_id"].get<std::string>());
    }
    for (int i = 0; i < kDevices; ++i) {
        EXPECT_EQ(hosts.count(host_of(i)), 1u) << host_of(i);
        EXPECT_EQ(machines.count(machine_of(i)), 1u) << machine_of(i);
    }

    // --since by the journal's own clock: every crash of the last hour, none after 2100.
    for (const auto &since : {std::make_pair(std::string("-1h"), got["entries"].get<uint64_t>()),
                              std::make_pair(std::string("@4102444800"), uint64_t{0})}) {
        // Both runs must succeed, even the one whose filter leaves nothing. The first expects the
        // same number of entries as the unfiltered report, which holds while the crashes are less
        // than an hour old.
        const RunResult s = mortix_test::run_tool({"fleet", "--journal-dir", central(), "--json", "--since", since.first});
        ASSERT_EQ(s.exit_code, 0) << s.err;
        EXPECT_EQ(json::parse(s.out)["entries"], since.second) << since.first;
    }
    // One device's journal file, named.
    const RunResult text = mortix_test::run_tool({"fleet", "--journal-file", central() + "/dev-15.journal"});
    ASSERT_EQ(text.exit_code, 0) << text.err;
    // Device 15 is odd and a multiple of 5, so it had one segfault and one exit with status 3.
    // That makes two signatures, each with one crash on one device.
    EXPECT_NE(text.out.find("      1       1  "), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("2 crashes on 1 device, from 2 entries"), std::string::npos) << text.out;
}

TEST_F(FleetDevices, JournalShowsTheEntryFields)
{
    const RunResult r = run_command({"journalctl", "--directory", central(), "--no-pager", "-o", "json",
                                     std::string("MESSAGE_ID=") + mortix_tool::kCrashMessageId});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::vector<json> entries = json_lines(r.out);
    // One entry per stored crash, not per repeat.
    const Stored want = stored_in(dir());
    // Collected only for the failure message: it lists host, signature and repeat count, which
    // shows which entry is missing or doubled.
    std::string seen;
    for (const json &e : entries)
        seen += field_text(e, "_HOSTNAME") + " " + field_text(e, "MORTIX_SIGNATURE") + " repeats " +
                field_text(e, "MORTIX_REPEATS") + "\n";
    ASSERT_EQ(entries.size(), want.crashes) << seen;
    size_t with_repeat = 0;
    for (const json &e : entries) {
        SCOPED_TRACE(e.dump());
        for (const char *k : {"MESSAGE", "PRIORITY", "MORTIX_ID", "MORTIX_SIGNATURE", "MORTIX_EXE", "MORTIX_PID",
                              "MORTIX_TASKS", "MORTIX_PARTIAL", "MORTIX_REPEATS", "MORTIX_BACKTRACE",
                              "_HOSTNAME", "_MACHINE_ID", "__REALTIME_TIMESTAMP"})
            EXPECT_FALSE(field_text(e, k).empty()) << k;
        EXPECT_EQ(field_text(e, "PRIORITY"), "2");
        // rfind with position 0 can match only at the start, so a result of 0 means "begins with".
        // The same idiom is used for the other prefix checks here.
        EXPECT_EQ(field_text(e, "MESSAGE").rfind("pid " + field_text(e, "MORTIX_PID"), 0), 0u);
        EXPECT_EQ(field_text(e, "MORTIX_PARTIAL"), "0");
        EXPECT_EQ(field_text(e, "_HOSTNAME").rfind("dev-", 0), 0u);
        const std::string exe = field_text(e, "MORTIX_EXE");
        const std::string bt = field_text(e, "MORTIX_BACKTRACE");
        EXPECT_EQ(bt.rfind("#0 ", 0), 0u);
        EXPECT_LE(std::count(bt.begin(), bt.end(), '\n'), 31);
        if (exe.find("fleet_segv") != std::string::npos) {
            EXPECT_EQ(field_text(e, "MORTIX_SIGNAL"), "11");
            EXPECT_EQ(field_text(e, "MORTIX_SIGNAL_NAME"), "SIGSEGV");
            EXPECT_EQ(field_text(e, "MORTIX_TASKS"), "1");
        } else if (exe.find("example_abort") != std::string::npos) {
            EXPECT_EQ(field_text(e, "MORTIX_SIGNAL_NAME"), "SIGABRT");
            with_repeat += field_text(e, "MORTIX_REPEATS") == "1";
        } else {
            // A plain exit has no signal, so the field must be missing or empty. The status 3 in
            // the message is the argument given to the program when the spools were filled.
            EXPECT_EQ(field_text(e, "MORTIX_SIGNAL"), "");
            EXPECT_NE(field_text(e, "MESSAGE").find("exited with status 3"), std::string::npos);
        }
    }
    EXPECT_EQ(with_repeat, want.with_repeat);
}

TEST_F(FleetDevices, PageInHeadlessChromium)
{
    const std::string chromium = first_existing({"/usr/bin/chromium", "/usr/bin/chromium-browser"});
    if (chromium.empty())
        MORTIX_SKIP_OR_FAIL("chromium is not installed (Debian: chromium)");
    const std::string page = dir() + "/fleet.html";
    const RunResult r = mortix_test::run_tool({"fleet", "--journal-dir", central(), "--html", page});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Runs the browser once on the page with extra options, which go in front of the URL. Each
    // call gets a scratch profile directory, so runs share neither a profile lock nor cached
    // state.
    auto browse = [&](const std::vector<std::string> &extra) {
        std::vector<std::string> argv{chromium, "--headless", "--disable-gpu", "--no-first-run",
                                      "--disable-background-networking", "--disable-component-update",
                                      "--disable-sync", "--user-data-dir=" + mortix_test::scratch_dir()};
        // Chromium refuses to start as root while its sandbox is on.
        if (geteuid() == 0)
            argv.push_back("--no-sandbox");
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back("file://" + page);
        return run_command(argv);
    };
    const RunResult dom = browse({"--dump-dom"});
    ASSERT_EQ(dom.exit_code, 0) << dom.err;
    // Counts occurrences of a piece of text in the dumped DOM, moving on one character after each
    // hit. Being the DOM after loading, it shows the rows the browser really built.
    auto count = [&dom](const std::string &what) {
        size_t n = 0;
        for (size_t at = dom.out.find(what); at != std::string::npos; at = dom.out.find(what, at + 1))
            ++n;
        return n;
    };
    const size_t signatures = stored_in(dir()).by_signature.size();
    EXPECT_EQ(count("<tr class=\"signature\">"), signatures) << dom.out;
    EXPECT_EQ(count("<tr class=\"device\">"), static_cast<size_t>(kDevices));
    // The timeline draws one line per signature up to five: three signatures give 3 lines, eight
    // give 5.
    EXPECT_EQ(count("<polyline"), std::min<size_t>(signatures, 5));
    for (int i = 0; i < kDevices; ++i)
        EXPECT_NE(dom.out.find(">" + host_of(i) + "<"), std::string::npos) << host_of(i);
    EXPECT_NE(dom.out.find("fleet_segv:11:"), std::string::npos);

    // One desktop and one phone-sized window, to check that the page renders at both widths.
    const std::pair<int, int> sizes[] = {{1280, 800}, {390, 844}};
    for (const auto &s : sizes) {
        const std::string png = dir() + "/fleet-" + std::to_string(s.first) + ".png";
        const RunResult shot = browse({"--screenshot=" + png, "--hide-scrollbars",
                                       "--window-size=" + std::to_string(s.first) + "," + std::to_string(s.second)});
        ASSERT_EQ(shot.exit_code, 0) << shot.err;
        const RunResult ink = run_command({"python3", PNG_INK, png});
        ASSERT_EQ(ink.exit_code, 0) << ink.err;
        int w = 0, h = 0;
        long inked = 0;
        ASSERT_EQ(std::sscanf(ink.out.c_str(), "%d %d %ld", &w, &h, &inked), 3) << ink.out;
        EXPECT_EQ(w, s.first);
        EXPECT_EQ(h, s.second);
        // Text, tables and the timeline, not a blank page.
        EXPECT_GT(inked, static_cast<long>(w) * h / 50) << png;
    }
}

// The collector's store sends each stored crash, and each repeat counted
// on it, to a real journald started in a mount namespace of its own with
// its own runtime directory: two crashes of one program under
// RateLimitBurst=1 through the stand-in.
TEST_F(FleetDevices, LiveJournalGetsTheCollectorsEntries)
{
    const std::string journald = first_existing({"/lib/systemd/systemd-journald", "/usr/lib/systemd/systemd-journald"});
    if (journald.empty())
        MORTIX_SKIP_OR_FAIL("systemd-journald is not installed");
    if (!mortix_tool::journal_supported())
        MORTIX_SKIP_OR_FAIL("this build has no libsystemd");
    const std::string spool = dir() + "/journal-spool", conf = dir() + "/journal.conf";
    mortix_test::write_file(conf, "[Collect]\nRateLimitBurst=1\nJournal=yes\n");
    const std::string script =
        "set -e\n"
        "for d in /run/systemd /run/log /etc/systemd; do mkdir -p $d; mount -t tmpfs tmpfs $d; done\n"
        "printf '[Journal]\\nStorage=volatile\\n' > /etc/systemd/journald.conf\n"
        "\"$0\" & jd=$!\n"
        "i=0; while [ ! -S /run/systemd/journal/socket ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i+1)); done\n"
        "\"$1\" --hold --run \"$2\" --run \"$2\" -- \"$3\" collect --spool \"$4\" --config \"$5\" 2>/dev/null\n"
        "i=0; until journalctl -D /run/log/journal --no-pager -o json \"MESSAGE_ID=$6\" | grep -q MORTIX_REPEAT_OF;"
        " do [ $i -lt 100 ] || break; sleep 0.05; i=$((i+1)); done\n"
        "journalctl -D /run/log/journal --no-pager -o json \"MESSAGE_ID=$6\"\n"
        "kill $jd; wait $jd || true\n";
    const RunResult r = run_command({"unshare", "--mount", "--propagation", "private", "sh", "-c", script, journald,
                                     MORTIXDEV, ABORT_PROGRAM, MORTIX_TOOL, spool, conf,
                                     mortix_tool::kCrashMessageId});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::vector<json> entries = json_lines(r.out);
    // Two runs of one program give two entries but only one stored document: the first crash in
    // full, then a short entry that refers back to it.
    ASSERT_EQ(entries.size(), 2u) << r.out << r.err;
    const RunResult list = mortix_test::run_tool({"list", "--spool", spool, "--json"});
    ASSERT_EQ(list.exit_code, 0) << list.err;
    const json stored = json::parse(list.out);
    ASSERT_EQ(stored.size(), 1u) << list.out;
    const json doc = json::parse(mortix_test::read_file(spool + "/" + stored[0]["id"].get<std::string>() + ".json"));
    const json &full = entries[0];
    EXPECT_EQ(field_text(full, "MORTIX_ID"), doc["id"]);
    EXPECT_EQ(field_text(full, "MORTIX_SIGNATURE"), doc["signature"]);
    // The full entry was sent when the crash was first stored, so it says 0 although a repeat has
    // been counted since.
    EXPECT_EQ(field_text(full, "MORTIX_REPEATS"), "0");
    EXPECT_EQ(field_text(full, "MORTIX_SIGNAL_NAME"), "SIGABRT");
    EXPECT_EQ(field_text(full, "PRIORITY"), "2");
    EXPECT_EQ(field_text(full, "MESSAGE").rfind("pid ", 0), 0u);
    EXPECT_EQ(field_text(full, "MORTIX_BACKTRACE").rfind("#0 ", 0), 0u);
    EXPECT_EQ(field_text(entries[1], "MORTIX_REPEAT_OF"), doc["id"]);
    EXPECT_EQ(field_text(entries[1], "MORTIX_SIGNATURE"), doc["signature"]);
}

// export of a spool with damaged documents: a wrongly typed field is
// null, a document that is no JSON is named and passed over.
TEST_F(FleetDevices, ExportTakesEachFieldByItsType)
{
    const std::string from = dir() + "/spool-dev-05", spool = dir() + "/damaged-spool";
    mkdir(spool.c_str(), 0750);
    const RunResult list = mortix_test::run_tool({"list", "--json", "--spool", from});
    ASSERT_EQ(list.exit_code, 0) << list.err;
    const json docs = json::parse(list.out);
    ASSERT_EQ(docs.size(), 2u); // segv and exit 3
    // Starts from a real document and spoils four fields, so the remaining ones, such as the
    // signature, must still come through. The wrong values are a string for a number, a string for
    // a flag, a negative count and an object for tasks.
    json typed = docs[0];
    typed["pid"] = "1234";
    typed["partial"] = "no";
    typed["repeats"] = -3;
    typed["tasks"] = {{"pid", 1}};
    const std::string broken = docs[1]["id"];
    mortix_test::write_file(spool + "/" + typed["id"].get<std::string>() + ".json", typed.dump());
    // Cut off in the middle of an object, so it cannot be parsed at all. The export must name the
    // file on standard error, carry on with the other document and still exit with 0.
    mortix_test::write_file(spool + "/" + broken + ".json", "{\"id\": ");
    for (const char *format : {"jsonl", "journal"}) {
        const RunResult r = mortix_test::run_tool({"export", "--spool", spool, "--format", format});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.err.find(broken + ".json"), std::string::npos) << r.err;
        if (std::string(format) == "jsonl") {
            const std::vector<json> lines = json_lines(r.out);
            ASSERT_EQ(lines.size(), 1u);
            for (const char *k : {"pid", "partial", "repeats", "tasks"})
                EXPECT_TRUE(lines[0][k].is_null()) << k;
            EXPECT_EQ(lines[0]["signature"], typed["signature"]);
        } else {
            // The journal format has no null, so a field of the wrong type is left out entirely,
            // where the jsonl line keeps its key with a null value.
            EXPECT_EQ(r.out.find("MORTIX_PID="), std::string::npos);
            EXPECT_EQ(r.out.find("MORTIX_PARTIAL="), std::string::npos);
            EXPECT_NE(r.out.find("MORTIX_SIGNATURE=" + typed["signature"].get<std::string>() + "\n"),
                      std::string::npos);
        }
    }
}

// info MATCH: an id, a unique prefix, latest, a pid, an executable.
TEST_F(FleetDevices, InfoFindsACrashTheWaysAPersonNamesIt)
{
    // Device 10 crashed each program once: no repeats, one signature each.
    const std::string spool = dir() + "/spool-dev-10";
    const RunResult list = mortix_test::run_tool({"list", "--json", "--spool", spool});
    ASSERT_EQ(list.exit_code, 0) << list.err;
    const json docs = json::parse(list.out); // oldest first
    ASSERT_EQ(docs.size(), 3u);
    // Finds a crash by part of its executable path and returns an empty string when none fits.
    auto id_of_exe = [&](const char *exe) {
        for (const json &d : docs)
            if (d["exe"].get<std::string>().find(exe) != std::string::npos)
                return d["id"].get<std::string>();
        return std::string();
    };
    const std::string abort_id = id_of_exe("example_abort");
    std::string abort_pid;
    for (const json &d : docs)
        if (d["id"] == abort_id)
            abort_pid = std::to_string(d["pid"].get<int>());
    // Eight digits are no pid: the prefix of the ids' date.
    const std::string date = abort_id.substr(0, 8);
    // Counts the crashes whose id begins with the abort's date. Usually that is all three, but a
    // run across midnight can split them, so the expected result of the date case is worked out
    // from this count.
    size_t dated = 0;
    for (const json &d : docs)
        dated += d["id"].get<std::string>().compare(0, 8, date) == 0;
    struct Case {
        std::string match;
        int status;
        std::string id; // the crash shown
        std::string err;
    };
    // An empty id marks a case that must fail, and only then is err looked at. Status 1 stands for
    // no match or several, and 2 for an argument that is not valid. With three crashes on one
    // date, the date case expects status 1 and "names 3 crashes"; with one it expects that crash.
    const Case cases[] = {
        {abort_id, 0, abort_id, ""},
        {abort_id.substr(0, abort_id.size() - 1), 0, abort_id, ""},
        {"latest", 0, docs[2]["id"], ""},
        {abort_pid, 0, abort_id, ""},
        {"example_abort", 0, abort_id, ""},
        {date, dated > 1 ? 1 : 0, dated > 1 ? "" : abort_id, "names " + std::to_string(dated) + " crashes"},
        {"0", 2, "", "a pid is at least 1"},
        {"no-such-program", 1, "", "no crash matches no-such-program"},
        {"20261224T000000Z-1-1", 1, "", "no such crash"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.match);
        const RunResult r = mortix_test::run_tool({"info", "--spool", spool, c.match});
        EXPECT_EQ(r.exit_code, c.status) << r.err;
        if (!c.id.empty()) {
            EXPECT_NE(r.out.find("crash " + c.id + " at "), std::string::npos) << r.out;
            EXPECT_EQ(r.out.rfind("pid ", 0), 0u) << r.out;
            EXPECT_NE(r.out.find("(faulting):\n  #0 "), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("\nrepeats: "), std::string::npos) << r.out;
            EXPECT_NE(r.out.find(c.id + ".json"), std::string::npos) << r.out;
        } else {
            // A failed lookup must leave standard output empty, so that a script reading it does
            // not take an error message for a crash.
            EXPECT_EQ(r.out, "");
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        }
    }
    // The ambiguous prefix lists every crash it names.
    const RunResult many = mortix_test::run_tool({"info", "--spool", spool, date});
    // Holds only when the date is ambiguous; with a single match the command shows the crash and
    // has no list to print.
    for (const json &d : docs)
        if (dated > 1 && d["id"].get<std::string>().compare(0, 8, date) == 0) {
            EXPECT_NE(many.err.find("  " + d["id"].get<std::string>() + "\n"), std::string::npos) << many.err;
        }
    const RunResult shown = mortix_test::run_tool({"info", "--spool", spool, "example_abort"});
    EXPECT_NE(shown.out.find("killed by SIGABRT"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("\nrepeats: 0\nfiles:\n"), std::string::npos) << shown.out;
}

// export: the cursor, the time filter, and --follow as crashes arrive.
TEST_F(FleetDevices, ExportAfterSinceAndFollow)
{
    const std::string from = dir() + "/spool-dev-10";
    const RunResult all = mortix_test::run_tool({"export", "--spool", from});
    ASSERT_EQ(all.exit_code, 0) << all.err;
    const std::vector<json> lines = json_lines(all.out);
    ASSERT_EQ(lines.size(), 3u); // segv, abort, exit 3
    for (const json &l : lines) {
        for (const char *k : {"id", "time", "pid", "exe", "signal", "signal_name", "exit_code", "tasks", "partial",
                              "signature", "repeats", "size", "backtrace", "hostname", "machine_id"})
            EXPECT_TRUE(l.contains(k)) << k << " in " << l.dump();
        EXPECT_GT(l["size"].get<uint64_t>(), 0u);
    }
    // The cursor itself is excluded: after the first of three lines, two remain, and they begin
    // with the second.
    const RunResult after = mortix_test::run_tool({"export", "--spool", from, "--after", lines[0]["id"]});
    ASSERT_EQ(after.exit_code, 0) << after.err;
    const std::vector<json> rest = json_lines(after.out);
    ASSERT_EQ(rest.size(), 2u);
    EXPECT_EQ(rest[0]["id"], lines[1]["id"]);
    const RunResult none = mortix_test::run_tool({"export", "--spool", from, "--since", "@9999999999"});
    EXPECT_EQ(none.exit_code, 0);
    EXPECT_EQ(none.out, "");
    // A time that cannot be read is a usage error with status 2, and the message must give an
    // example of an accepted form.
    const RunResult bad = mortix_test::run_tool({"export", "--spool", from, "--since", "soon"});
    EXPECT_EQ(bad.exit_code, 2);
    EXPECT_NE(bad.err.find("-30min"), std::string::npos) << bad.err;

    // Follow an empty spool while a crash's files are published into it,
    // then while a repeat is counted on it.
    const std::string spool = dir() + "/follow-spool", out = dir() + "/follow.out";
    mkdir(spool.c_str(), 0750);
    const pid_t f = spawn({MORTIX_TOOL, "export", "--spool", spool, "--follow"}, out);
    ASSERT_GT(f, 0);
    // Gives the follower time to start on the still empty spool, so the crash below arrives while
    // it is watching.
    usleep(200 * 1000);
    const std::string id = lines[1]["id"];
    json doc = json::parse(mortix_test::read_file(from + "/" + id + ".json"));
    // The companion files go in before the JSON document, because the document's arrival is what
    // announces the crash. A follower that sees it then finds the other files in place.
    for (const char *suffix : {".txt", ".mcap"})
        mortix_test::write_file(spool + "/" + id + suffix, mortix_test::read_file(from + "/" + id + suffix));
    // Writes to a temporary name and renames it over the final one. The rename is atomic within a
    // directory, so the follower sees the old document or the new one and not a half-written file.
    auto publish = [&](const json &d) {
        mortix_test::write_file(spool + "/.tmp", d.dump());
        rename((spool + "/.tmp").c_str(), (spool + "/" + id + ".json").c_str());
    };
    publish(doc);
    EXPECT_TRUE(mortix_test::wait_until([&] { return json_lines(mortix_test::read_file(out)).size() == 1; }, 10))
        << mortix_test::read_file(out);
    // Raises the count by two in a single step, from 0 to 2 for this crash of device 10. The
    // follower must print one line per repeat, so the output grows from one line to three.
    doc["repeats"] = doc["repeats"].get<uint64_t>() + 2;
    doc["last_seen"] = "2026-12-24T05:00:00Z";
    publish(doc);
    EXPECT_TRUE(mortix_test::wait_until([&] { return json_lines(mortix_test::read_file(out)).size() == 3; }, 10))
        << mortix_test::read_file(out);
    // The follower runs until it is told to stop, and SIGTERM has to count as a normal end with
    // status 0.
    EXPECT_EQ(finish(f, SIGTERM), 0) << mortix_test::read_file(out + ".err");
    const std::vector<json> followed = json_lines(mortix_test::read_file(out));
    ASSERT_EQ(followed.size(), 3u);
    EXPECT_EQ(followed[0]["id"], id);
    EXPECT_EQ(followed[1]["repeat_of"], id);
    // The newest repeat carries the document's last_seen as its time.
    EXPECT_EQ(followed[2]["time"], "2026-12-24T05:00:00Z");

    // The follower's lines feed the fleet as they are: 1 + 1 + 2 crashes.
    const RunResult fleet = mortix_test::run_tool({"fleet", "--jsonl", out, "--json"});
    ASSERT_EQ(fleet.exit_code, 0) << fleet.err;
    // One full line and two repeat lines add up to 3 crashes, the same as 1 plus the document's
    // repeat count.
    EXPECT_EQ(json::parse(fleet.out)["crashes"], 1 + doc["repeats"].get<uint64_t>());
}

} // namespace
