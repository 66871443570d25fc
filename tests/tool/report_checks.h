// Checks shared by the report tests on kept captures and on live ones: the
// text report against the capture's own messages, and the JSON form
// against the text.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "capture_file.h"
#include "message/format.h"
#include "report_text.h"

namespace mortix_test {

struct Header {
    int32_t pid;
    int32_t status;
    uint32_t arch;
};

// The headers of a capture's messages, in file order.
inline std::vector<Header> capture_headers(const std::string &path)
{
    std::vector<Header> out;
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        ADD_FAILURE() << "cannot open " << path;
        return out;
    }
    mortix_tool::CaptureReader reader(f);
    mortix_tool::CapturedMessage m;
    while (reader.next(m) == mortix_tool::CaptureReader::Result::Message)
        out.push_back({m.msg()->pid, m.msg()->status, m.msg()->arch});
    EXPECT_EQ(reader.error(), "");
    std::fclose(f);
    return out;
}

// One block per message in arrival order, each with the exit line of its
// status word, the x86-64 register set and a stack dump that starts at its
// stack pointer.
inline void check_x86_64_report(const ParsedReport &rep, const std::vector<Header> &headers)
{
    ASSERT_EQ(rep.tasks.size(), headers.size());
    for (size_t i = 0; i < headers.size(); ++i) {
        SCOPED_TRACE("task block " + std::to_string(i));
        const TaskBlock &t = rep.tasks[i];
        EXPECT_EQ(t.pid, headers[i].pid);
        EXPECT_EQ(headers[i].arch, 4u);
        // The exit lines themselves are checked against literal texts
        // where the statuses are known.
        EXPECT_EQ(t.has_exit_line,
                  (headers[i].status & mortix::kStatusSignalMask) != mortix::kStatusStopped);
        std::vector<std::string> labels;
        for (const auto &kv : t.regs)
            labels.push_back(kv.first);
        std::vector<std::string> want = x86_64_labels();
        std::sort(want.begin(), want.end());
        EXPECT_EQ(labels, want);
        ASSERT_TRUE(t.has_stack);
        EXPECT_EQ(t.stack_label, "RSP");
        EXPECT_EQ(t.stack_sp, static_cast<uint32_t>(t.regs.at("RSP")));
        EXPECT_EQ(t.dump.size(), (t.stack_bytes + 15) / 16);
        if (!t.dump.empty()) {
            EXPECT_EQ(t.dump[0].address, t.stack_sp);
        }
    }
}

inline uint32_t hex_le32(const std::string &hex, size_t byte)
{
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k)
        v |= static_cast<uint32_t>(std::stoul(hex.substr(2 * (byte + k), 2), nullptr, 16)) << (8 * k);
    return v;
}

// The JSON documents (one per line) say what the text says.
inline void check_json_matches_text(const std::string &json_out, const ParsedReport &rep)
{
    std::vector<nlohmann::json> tasks;
    std::istringstream lines(json_out);
    std::vector<std::string> incomplete;
    for (std::string line; std::getline(lines, line);) {
        const nlohmann::json doc = nlohmann::json::parse(line);
        ASSERT_TRUE(doc["tasks"].is_array());
        ASSERT_FALSE(doc["pids"].empty());
        EXPECT_EQ(doc["pid"], doc["pids"][0]);
        EXPECT_EQ(doc["complete"], doc["missing"].empty());
        for (const auto &t : doc["tasks"])
            tasks.push_back(t);
    }
    ASSERT_EQ(tasks.size(), rep.tasks.size());
    const std::vector<std::string> keys = {"r15", "r14", "r13", "r12", "rbp", "rbx", "r11",
                                           "r10", "r9",  "r8",  "rax", "rcx", "rdx", "rsi",
                                           "rdi", "orig_rdx", "rip", "cs", "eflags", "rsp", "ss"};
    const std::vector<std::string> labels = x86_64_labels();
    for (size_t i = 0; i < tasks.size(); ++i) {
        SCOPED_TRACE("task " + std::to_string(i));
        const nlohmann::json &j = tasks[i];
        const TaskBlock &t = rep.tasks[i];
        EXPECT_EQ(j["pid"], t.pid);
        if (t.has_cwd) {
            EXPECT_EQ(j["cwd"].is_null() ? "(deleted)" : j["cwd"].get<std::string>(), t.cwd);
        }
        if (!t.threads.empty()) {
            EXPECT_EQ(j["threads"].get<std::vector<uint32_t>>(), t.threads);
        }
        if (!t.regs.empty()) {
            for (size_t k = 0; k < keys.size(); ++k) {
                EXPECT_EQ(j["registers"][keys[k]].get<uint64_t>(), t.regs.at(labels[k])) << keys[k];
            }
        }
        if (t.has_stack) {
            const auto &s = j["stack"];
            EXPECT_EQ(s["address"], t.stack_sp);
            EXPECT_EQ(s["top"], t.stack_top);
            EXPECT_EQ(s["length"], t.stack_bytes);
            const std::string hex = s["bytes"];
            ASSERT_EQ(hex.size(), 2u * t.stack_bytes);
            for (size_t l = 0; l < t.dump.size(); ++l)
                for (size_t w = 0; w < t.dump[l].words.size(); ++w)
                    if (16 * l + 4 * w + 4 <= t.stack_bytes) {
                        EXPECT_EQ(hex_le32(hex, 16 * l + 4 * w), t.dump[l].words[w]);
                    }
        }
        if (t.memmap_entries >= 0) {
            EXPECT_EQ(static_cast<int>(j["memory_map"].size()), t.memmap_entries);
        }
        if (t.has_rlimit) {
            EXPECT_EQ(j["rlimit_as"], t.rlimit);
        }
    }
}

} // namespace mortix_test
