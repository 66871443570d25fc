// The cross-built collector under the emulator, against a native build's
// device stand-in: a real crash that mortixdev --hold queues is read,
// analysed on the store's thread and stored as on the device.  qemu-user
// refuses the release ioctl (a request code it does not know: ENOSYS), so
// the tasks stay held until --hold-limit; the release itself is the native
// hold tests' part.
#include <gtest/gtest.h>

#include <dirent.h>

#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "skip.h"
#include "tool_run.h"

namespace {

using json = nlohmann::json;

std::vector<json> stored_docs(const std::string &spool)
{
    std::vector<json> docs;
    DIR *d = opendir(spool.c_str());
    if (d == nullptr)
        return docs;
    const std::regex crash_json("[0-9]{8}T[0-9]{6}Z-[0-9]+-[0-9]+\\.json");
    while (dirent *e = readdir(d))
        if (std::regex_match(e->d_name, crash_json))
            docs.push_back(json::parse(mortix_test::read_file(spool + "/" + e->d_name)));
    closedir(d);
    return docs;
}

TEST(EmulatedHoldTest, RealCrashStoredWithItsBacktrace)
{
    const mortix_test::RunResult probe = mortix_test::run_command({MORTIXDEV, "--", "true"});
    if (probe.exit_code == 125)
        MORTIX_SKIP_OR_FAIL("no private mount namespace for the device: " << probe.err);
    ASSERT_EQ(probe.exit_code, 0) << probe.err;

    const std::string dir = mortix_test::scratch_dir();
    const std::string spool = dir + "/spool", log = dir + "/log";
    std::vector<std::string> argv{MORTIXDEV, "--hold", "--hold-limit", "5",
                                  "--run", "sh -c 'ulimit -c 0; kill -SEGV $$'", "--"};
    for (const std::string &w : mortix_test::split_words(MORTIX_EMULATOR))
        argv.push_back(w);
    argv.insert(argv.end(), {MORTIX_TOOL, "collect", "--spool", spool, "--log", log});
    const mortix_test::RunResult r = mortix_test::run_command(argv);
    const std::string log_text = mortix_test::read_file(log);
    const std::vector<json> docs = stored_docs(spool);
    mortix_test::run_command({"rm", "-rf", dir});

    if (r.err.find("mortixdev: --run ") != std::string::npos)
        MORTIX_SKIP_OR_FAIL("the stand-in could not run its command under ptrace: " << r.err);
    ASSERT_EQ(r.exit_code, 0) << r.err << log_text;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex("mortixdev: run pid ([0-9]+): "))) << r.err;
    ASSERT_EQ(docs.size(), 1u) << r.err << log_text;
    const json &doc = docs[0];
    EXPECT_EQ(doc["pid"], std::stoi(m[1]));
    EXPECT_EQ(doc["signal"], 11);
    // Unwound with libdw on the store's thread, not the device map's pc.
    EXPECT_EQ(doc["crash"]["approximate"], false) << doc["crash"];
    EXPECT_EQ(doc["crash"]["signature"], "libc.so.6!kill") << doc["crash"];
    ASSERT_EQ(doc["tasks"].size(), 1u);
    const json &bt = doc["tasks"][0]["backtrace"];
    ASSERT_GE(bt.size(), 2u) << bt;
    EXPECT_EQ(bt[0]["function"], "kill") << bt[0];
    const std::string caller = bt[1].value("module", "");
    EXPECT_EQ(caller.substr(caller.rfind('/') + 1), "dash") << bt[1];
}

} // namespace
