// The collector's store analyses each crash on a thread of its own, from
// copies of the record's messages.  The same analysis of committed device
// messages on that thread must give what it gives on the main thread: the
// unwinder (libdw) runs there on the device, the armhf build included.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "capture_file.h"
#include "summary.h"

namespace {

const std::string kData = MORTIX_DEVICE_DATA;

// The copies of a capture's messages, as the release loop hands them on.
std::vector<std::vector<uint32_t>> read_copies(const std::string &capture)
{
    std::vector<std::vector<uint32_t>> copies;
    FILE *in = std::fopen(capture.c_str(), "rb");
    EXPECT_NE(in, nullptr) << capture;
    if (in == nullptr)
        return copies;
    mortix_tool::CaptureReader reader(in);
    mortix_tool::CapturedMessage m;
    while (reader.next(m) == mortix_tool::CaptureReader::Result::Message)
        copies.push_back(m.words);
    std::fclose(in);
    return copies;
}

// What the store does with a job's copies.
mortix_tool::CrashAnalysis analyse_copies(const std::vector<std::vector<uint32_t>> &copies, int32_t pid)
{
    std::vector<const mortix_msg_t *> msgs;
    for (const std::vector<uint32_t> &c : copies)
        msgs.push_back(reinterpret_cast<const mortix_msg_t *>(c.data()));
    mortix_tool::AnalysisOptions opt;
    opt.sysroot = kData + "/sysroot";
    return mortix_tool::analyse_crash(mortix_tool::record_model(msgs, nullptr), pid, nullptr, opt);
}

TEST(StoreThreadTest, ThreadAnalysesAsTheMainThreadDoes)
{
    struct Case {
        const char *arch;
        int32_t pid;
        const char *signature;
    } cases[] = {
        {"x86_64", 8665, "crash-x86_64!crash_here"},
        {"i386", 8666, "crash-i386!crash_here"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.arch);
        const auto copies = read_copies(kData + "/crash-" + c.arch + ".mcap");
        ASSERT_FALSE(copies.empty());
        const mortix_tool::CrashAnalysis on_main = analyse_copies(copies, c.pid);
        // Unwound through the files, not only the pc.
        ASSERT_EQ(on_main.signature, c.signature);
        ASSERT_NE(on_main.summary.find("\n#2  "), std::string::npos) << on_main.summary;

        mortix_tool::CrashAnalysis on_thread;
        std::thread t([&] { on_thread = analyse_copies(copies, c.pid); });
        t.join();
        EXPECT_EQ(on_thread.summary, on_main.summary);
        EXPECT_EQ(on_thread.signature, on_main.signature);
        EXPECT_EQ(on_thread.task_signatures, on_main.task_signatures);
        EXPECT_EQ(on_thread.crash, on_main.crash);
        EXPECT_EQ(on_thread.backtraces, on_main.backtraces);
        EXPECT_EQ(on_thread.stop_reasons, on_main.stop_reasons);
    }
}

} // namespace
