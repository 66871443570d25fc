// Reads the text crash report back into per-task blocks, so that tests can
// check what it says against the messages that produced it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace mortix_test {

// One line of the stack dump, with one to four words; only the last line of a dump may be short.
struct DumpLine {
    uint32_t address = 0;
    std::vector<uint32_t> words;
};

// The has_ flags tell a line that is absent from one whose value is zero or empty.
struct TaskBlock {
    int pid = 0;
    bool has_exit_line = false;
    std::string exit_line;
    std::vector<uint32_t> threads;
    bool has_cwd = false;
    std::string cwd;
    std::map<std::string, uint64_t> regs; // label -> value; "RDX(orig)" for the marked one
    bool has_stack = false;
    std::string stack_label; // RSP or ESP
    uint32_t stack_bytes = 0, stack_sp = 0, stack_top = 0;
    std::vector<DumpLine> dump;
    // -1 means that no memory map line was seen, while 0 means a line without entries.
    int memmap_entries = -1;
    bool has_rlimit = false;
    uint32_t rlimit = 0;
};

struct ParsedReport {
    std::vector<TaskBlock> tasks;
    std::vector<std::string> incomplete_lines;
};

// Works line by line: a PID line opens a new block, and what follows goes to the newest block.
// Lines before the first PID line are dropped, except the incomplete notices, which belong to the
// report and not to a task.
inline ParsedReport parse_report(const std::string &text)
{
    ParsedReport rep;
    std::istringstream in(text);
    std::string line;
    bool in_regs = false;
    // The 16-digit form is tried first. The other way round, a 64-bit value would match by its
    // first 8 digits alone.
    const std::regex reg_pair(R"(([A-Z][A-Z0-9]*) +([0-9A-F]{16}|[0-9A-F]{8})( \(orig\))?)");
    const std::regex memmap_pair(R"(([0-9A-F]{8}) (\S+) )");
    while (std::getline(in, line)) {
        if (line.rfind("Incomplete record of pid ", 0) == 0) {
            rep.incomplete_lines.push_back(line);
            continue;
        }
        if (line.rfind("PID: ", 0) == 0) {
            rep.tasks.emplace_back();
            rep.tasks.back().pid = std::atoi(line.c_str() + 5);
            in_regs = false;
            continue;
        }
        if (rep.tasks.empty())
            continue;
        TaskBlock &t = rep.tasks.back();
        if (line.rfind("Exit code: ", 0) == 0) {
            t.has_exit_line = true;
            t.exit_line = line;
        } else if (line.rfind("Threads:", 0) == 0) {
            std::istringstream ids(line.substr(8));
            for (uint32_t id; ids >> id;)
                t.threads.push_back(id);
        } else if (line.rfind("CWD: ", 0) == 0) {
            t.has_cwd = true;
            t.cwd = line.substr(5);
        } else if (line.rfind("Register Set:", 0) == 0) {
            in_regs = true;
        } else if (in_regs) {
            // A blank line also follows the heading, so a blank ends the register set only once a
            // register has been read.
            if (line.empty()) {
                if (!t.regs.empty())
                    in_regs = false;
                continue;
            }
            for (std::sregex_iterator it(line.begin(), line.end(), reg_pair), end; it != end; ++it) {
                std::string label = (*it)[1];
                // RDX is printed twice, and without the suffix the marked value would overwrite
                // the first one in the map.
                if ((*it)[3].matched)
                    label += "(orig)";
                t.regs[label] = std::stoull((*it)[2], nullptr, 16);
            }
        } else if (line.rfind("Stack: ", 0) == 0) {
            // Three characters and the closing zero, the most that %3s writes.
            char label[4] = {};
            unsigned n = 0, sp = 0, top = 0;
            // The fields are set only if all four values were read.
            if (std::sscanf(line.c_str(), "Stack: %u bytes. %3s %X, TOP %X", &n, label, &sp, &top) == 4) {
                t.has_stack = true;
                t.stack_label = label;
                t.stack_bytes = n;
                t.stack_sp = sp;
                t.stack_top = top;
            }
        } else if (line.rfind("0x", 0) == 0 && line.size() > 12 && line[10] == ':') {
            DumpLine d;
            d.address = static_cast<uint32_t>(std::stoul(line.substr(2, 8), nullptr, 16));
            for (size_t col = 0; col < 4; ++col) {
                // Words start at columns 12, 21, 30 and 39. In a short line the missing ones are
                // blank, so the space test skips them, and the text from column 48 on is never
                // taken for a word.
                const size_t at = 12 + 9 * col;
                if (at + 8 <= line.size() && line[at] != ' ')
                    d.words.push_back(static_cast<uint32_t>(std::stoul(line.substr(at, 8), nullptr, 16)));
            }
            t.dump.push_back(d);
        } else if (line.rfind("Memory Map: ", 0) == 0) {
            const std::string rest = line.substr(12);
            // Counts the matches, so "00001000 /lib/a.so " gives 1.
            t.memmap_entries = static_cast<int>(std::distance(
                std::sregex_iterator(rest.begin(), rest.end(), memmap_pair), std::sregex_iterator()));
        } else if (line.rfind("RLIMIT_AS:\t", 0) == 0) {
            t.has_rlimit = true;
            t.rlimit = static_cast<uint32_t>(std::stoul(line.substr(11)));
        }
    }
    return rep;
}

// The labels of the 64-bit register set.
inline std::vector<std::string> x86_64_labels()
{
    // These are spelled as parse_report builds its keys, RDX(orig) included, so they can be looked
    // up in regs directly.
    return {"R15", "R14", "R13", "R12", "RBP", "RBX", "R11", "R10", "R9", "R8", "RAX",
            "RCX", "RDX", "RSI", "RDI", "RDX(orig)", "RIP", "CS", "EFL", "RSP", "SS"};
}

} // namespace mortix_test
