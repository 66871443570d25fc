/*
 * Turns a record and the optional facts of its capture into a crash summary, a JSON object and a
 * signature per task. analyse_crash() gets the backtraces, lets fault_task() choose the task to
 * lead with, writes the text line by line, and only then shortens the frames for output. Facts
 * give the better answer where they exist; without them the choice rests on wait statuses and
 * registers, and the maps on what the device sent. Tasks, statuses and backtraces share one index
 * throughout, and the task count stands for "no faulting task".
 */
#include "summary.h"

#include <signal.h>
#include <time.h>

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "crash_model.h"
#include "format.h"
#include "registers.h"
#include "text.h"
#include "message/format.h"
#include "unwind.h"

namespace mortix_tool {

namespace {

using json = nlohmann::ordered_json;
using mortix::analysis::Backtrace;
using mortix::analysis::Frame;

// An argument as a shell would need it written: bare when it is plain.
std::string shell_word(const std::string &arg)
{
    // An empty argument is not plain, so it is written as '' and does not vanish from the command
    // line.
    bool plain = !arg.empty();
    for (const char c : arg)
        plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || std::strchr("-_./=:,+@%", c));
    if (plain)
        return arg;
    std::string q = "'";
    // Nothing can be escaped inside single quotes, so a quote closes the word, adds an escaped
    // quote and opens it again: it's becomes 'it'\''s'.
    for (const char c : arg)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// The frames of raising a signal and of aborting, whatever the reason:
// a signature names the first frame below them.  A trailing '*' matches
// any rest of the name.
const char *const kRaisingFrames[] = {
    "raise", "gsignal", "abort", "pthread_kill", "__pthread_kill*", "__assert_fail*",
    "__assert_perror_fail*", "__libc_message*", "malloc_printerr", "__fortify_fail*",
    "__chk_fail", "__stack_chk_fail", "std::terminate*", "std::__terminate*",
    "__cxxabiv1::__terminate*", "__cxxabiv1::__unexpected*", "__cxa_call_terminate*",
    "__cxa_throw", "__cxa_rethrow", "__gxx_personality_v0", "_Unwind_*",
    "__kernel_vsyscall", // the 32-bit x86 system call gate in the vDSO
};

bool raising_frame(const Frame &f)
{
    std::string name = f.function;
    // With the prefix gone, "__GI_raise" is compared as "raise" and needs no pattern of its own.
    if (name.rfind("__GI_", 0) == 0) // glibc's internal aliases
        name.erase(0, 5);
    for (const char *pattern : kRaisingFrames) {
        const size_t n = std::strlen(pattern);
        // The star itself is left out of the comparison, so "_Unwind_*" matches "_Unwind_Resume".
        // A pattern without a star must equal the whole name: "raise" does not match
        // "raise_error".
        if (pattern[n - 1] == '*' ? name.compare(0, n - 1, pattern, n - 1) == 0 : name == pattern)
            return true;
    }
    return false;
}

// Gives the place a signature names: the first frame below those that only raise the signal, as
// module!function, or module+offset when it has no name. No frames give an empty string.
std::string where_of(const Backtrace &bt)
{
    if (bt.frames.empty())
        return "";
    const std::vector<Frame> &fr = bt.frames;
    size_t top = 0;
    // Stops at the last frame, so a trace made up of raising frames alone still names one.
    while (top + 1 < fr.size()) {
        if (raising_frame(fr[top])) {
            ++top;
            continue;
        }
        // Unnamed frames of a library above one of its raising frames are
        // its static helpers (as a libc without its symbol table has them).
        size_t next = top;
        // Take raise, an unnamed frame and abort, all in libc, then main. The first step passes
        // raise, this scan goes from the unnamed frame to abort, and the next round passes abort
        // and ends at main.
        while (next + 1 < fr.size() && fr[next].function.empty() && !fr[next].module.empty() &&
               fr[next + 1].module == fr[top].module)
            ++next;
        // An unnamed frame that does not lead to a raising one is itself the answer, as a stripped
        // library's own crash would be.
        if (next == top || !raising_frame(fr[next]))
            break;
        top = next;
    }
    const Frame &f = fr[top];
    // Without a module there is nothing to take an offset from, so the raw address is given.
    if (f.module.empty())
        return "?+" + hex(f.pc);
    const std::string module = base_name(f.module);
    if (!f.function.empty())
        return module + "!" + f.function;
    return module + "+" + hex(f.offset.value_or(0));
}

// Callers index the result by task. With facts the unwinder gets the process's full maps; without
// them it gets one device map for all tasks. A build without the unwinder estimates each task's
// frames from that task's own device map.
std::vector<Backtrace> backtraces_of(const RecordModel &model, const ProcessFacts *facts,
                                     const AnalysisOptions &options)
{
    std::vector<Backtrace> out;
#ifdef MORTIX_HAVE_UNWIND
    mortix::analysis::UnwindOptions uo;
    uo.sysroot = options.sysroot;
    uo.no_files = options.no_files;
    uo.debuginfod = options.debuginfod;
    if (facts != nullptr)
        return mortix::analysis::unwind(model.process, uo);
    // The tasks of one process share its map: the first message's that
    // has one.
    for (const mortix::analysis::DeviceMap &map : model.device_maps)
        if (!map.empty())
            return mortix::analysis::unwind_device(model.process, map, uo);
    // With no map at all the unwinder still runs, on an empty one.
    return mortix::analysis::unwind_device(model.process, {}, uo);
#else
    (void)options;
#endif
    for (size_t i = 0; i < model.process.tasks.size(); ++i) {
        out.push_back(mortix::analysis::approximate(model.process.tasks[i], model.device_map(i)));
#ifndef MORTIX_HAVE_UNWIND
        // Added only where no reason is set, so a more specific one from the estimate is kept.
        if (facts != nullptr && out.back().stop_reason.empty())
            out.back().stop_reason = "approximate only: this build has no unwinder (libdw)";
#endif
    }
    return out;
}

// A fault address exists only for a fault the kernel raised on an access
// (si_code > 0), never for a general protection fault (SI_KERNEL).
// Older captures set has_addr by the signal alone.
bool has_fault_address(const ProcessFacts &f)
{
    return f.has_addr && f.code > 0 && f.code != SI_KERNEL;
}

// What the siginfo says of the signal's cause: its code, and the fault
// address or the process that sent it.
template <typename CommOf>
std::string signal_cause(const ProcessFacts &f, const CommOf &comm_of)
{
    const bool fault = f.signo == SIGSEGV || f.signo == SIGBUS;
    // Returns before any address is added, since the kernel reports none for this kind of fault.
    if (fault && f.code == SI_KERNEL)
        return "general protection fault";
    std::string s = signal_code_name(f.signo, f.code);
    if (has_fault_address(f)) {
        s += ", fault address " + hex(f.addr);
    } else if ((f.code == SI_USER || f.code == SI_TKILL || f.code == SI_QUEUE) && !f.has_addr &&
               f.addr != 0) {
        // For a signal sent by a process, siginfo keeps the sender's pid and uid where a fault has
        // its address. An addr of 0x3e8000004d2 splits into pid 1234 in the low half and uid 1000
        // in the high half.
        const int32_t pid = static_cast<int32_t>(f.addr & 0xffffffffu);
        const std::string name = comm_of(pid);
        s += ", sent by pid " + std::to_string(pid) + (name.empty() ? "" : " (" + name + ")") +
             ", uid " + std::to_string(f.addr >> 32);
    }
    return s;
}

// Text from the process for one line of the summary: its control
// characters (a message's own line breaks) as "\xNN".
std::string one_line(const std::string &s)
{
    std::string out;
    for (const char c : s) {
        // The cast matters where char is signed: bytes from 0x80 up would be negative, count as
        // control characters and break UTF-8 text. A line break becomes \x0a.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", static_cast<unsigned char>(c));
            out += esc;
        } else {
            out += c;
        }
    }
    return out;
}

// Whether task i's stack pointer is at the low end of its stack, where a
// recursion that ran out of stack stops: in the lowest page of a
// writable mapping, or below one in the guard gap (in no mapping, or in
// a guard mapping).  The device map has only starts and names: there the
// stack is "[stack]" or unnamed, and a mapping reaches up to the next.
bool at_stack_end(const RecordModel &model, size_t i)
{
    constexpr uint64_t kPage = 4096, kGuardGap = 1 << 20;
    const auto regs = mortix::analysis::read_entry_regs(model.process.tasks[i].arch, model.process.tasks[i].regs);
    // Without a stack pointer there is no evidence, so no overflow is claimed.
    if (!regs.error.empty())
        return false;
    const uint64_t sp = regs.sp;
    const auto &maps = model.process.maps;
    if (!maps.empty()) {
        const mortix::analysis::Mapping *holder = nullptr, *above = nullptr;
        for (const auto &m : maps) {
            // One pass finds the mapping that holds sp and the nearest one starting above it, in
            // whatever order the maps are listed.
            if (sp >= m.start && sp < m.end)
                holder = &m;
            else if (m.start > sp && (above == nullptr || m.start < above->start))
                above = &m;
        }
        auto stack_like = [](const mortix::analysis::Mapping &m) { return m.perms.size() > 1 && m.perms[1] == 'w'; };
        // With a mapping that starts at 0x10000, an sp of 0x10ff8 is in the lowest page and
        // counts, while 0x11000 does not. A writable holder settles the question, whatever lies
        // above.
        if (holder != nullptr && stack_like(*holder))
            return sp - holder->start < kPage;
        // A readable or executable mapping around sp is not a guard, so a stack pointer that
        // strayed into code is not taken for an overflow.
        const bool guard = holder == nullptr || holder->perms.compare(0, 3, "---") == 0;
        return guard && above != nullptr && stack_like(*above) && above->start - sp <= kGuardGap;
    }
    const mortix::analysis::DeviceMap &map = model.device_map(i);
    const uint32_t low = static_cast<uint32_t>(sp);
    const mortix::analysis::DeviceMapEntry *holder = nullptr, *above = nullptr;
    for (const auto &e : map) {
        // With no end addresses, the entry with the highest start at or below sp is taken to hold
        // it.
        if (e.start <= low && (holder == nullptr || e.start > holder->start))
            holder = &e;
        if (e.start > low && (above == nullptr || e.start < above->start))
            above = &e;
    }
    if (holder != nullptr && (holder->name.empty() || holder->name == "[stack]") && low - holder->start < kPage)
        return true;
    // Below a mapping the name must be "[stack]"; an unnamed one is accepted only when it holds
    // sp, as many unnamed mappings are not stacks.
    return above != nullptr && above->name == "[stack]" && above->start - low <= kGuardGap;
}

// 74312 as "74,312".
std::string with_commas(size_t n)
{
    std::string digits = std::to_string(n), out;
    for (size_t k = 0; k < digits.size(); ++k) {
        // A comma goes where the digits still to come are a multiple of three: in 74312 that is
        // before index 2. Testing k > 0 keeps 312 from starting with one.
        if (k > 0 && (digits.size() - k) % 3 == 0)
            out += ',';
        out += digits[k];
    }
    return out;
}

std::string signature_of(const Backtrace &bt)
{
    // Escaping bad bytes here keeps names that differ only in such bytes apart; the JSON writer
    // would replace them all with the same character.
    return valid_utf8(where_of(bt));
}

// The frames of a task that did not fault: the first few, and how many
// more there are.
std::string short_backtrace(const Backtrace &bt, size_t shown)
{
    if (bt.frames.size() <= shown)
        return mortix::analysis::format_backtrace(bt);
    std::string out;
    for (size_t i = 0; i < shown; ++i)
        out += mortix::analysis::format_frame(bt.frames[i], i, bt.address_bits) + "\n";
    // For 12 frames with 3 shown this gives "(9 more frames)". The early return above means that
    // it is at least 1.
    const size_t more = bt.frames.size() - shown;
    out += "(" + std::to_string(more) + (more == 1 ? " more frame)\n" : " more frames)\n");
    return out;
}

} // namespace

// A cut run is a lower bound, hence the extra words: task 1234, "walk", 74312 and cut give "stack
// overflow in task 1234: walk() repeats at least 74,312 times".
std::string stack_overflow_line(int64_t tid, const std::string &function, uint64_t repeats, bool cut)
{
    return "stack overflow in task " + std::to_string(tid) + ": " + function + "() repeats " +
           (cut ? "at least " : "") + with_commas(repeats) + " times";
}

// Codes from 1 up mean something different for each signal, so the table is searched by the pair:
// code 1 is SEGV_MAPERR for SIGSEGV but FPE_INTDIV for SIGFPE. The codes shared by all signals lie
// outside the table's range and are tested first. An unknown pair comes back as its number.
std::string signal_code_name(int signo, int code)
{
    struct Name {
        int signo, code;
        const char *name;
    };
    static const Name kNames[] = {
        {SIGSEGV, 1, "SEGV_MAPERR"}, {SIGSEGV, 2, "SEGV_ACCERR"}, {SIGSEGV, 3, "SEGV_BNDERR"},
        {SIGSEGV, 4, "SEGV_PKUERR"}, {SIGBUS, 1, "BUS_ADRALN"},   {SIGBUS, 2, "BUS_ADRERR"},
        {SIGBUS, 3, "BUS_OBJERR"},   {SIGBUS, 4, "BUS_MCEERR_AR"}, {SIGBUS, 5, "BUS_MCEERR_AO"},
        {SIGILL, 1, "ILL_ILLOPC"},   {SIGILL, 2, "ILL_ILLOPN"},   {SIGILL, 3, "ILL_ILLADR"},
        {SIGILL, 4, "ILL_ILLTRP"},   {SIGILL, 5, "ILL_PRVOPC"},   {SIGILL, 6, "ILL_PRVREG"},
        {SIGILL, 7, "ILL_COPROC"},   {SIGILL, 8, "ILL_BADSTK"},   {SIGFPE, 1, "FPE_INTDIV"},
        {SIGFPE, 2, "FPE_INTOVF"},   {SIGFPE, 3, "FPE_FLTDIV"},   {SIGFPE, 4, "FPE_FLTOVF"},
        {SIGFPE, 5, "FPE_FLTUND"},   {SIGFPE, 6, "FPE_FLTRES"},   {SIGFPE, 7, "FPE_FLTINV"},
        {SIGFPE, 8, "FPE_FLTSUB"},   {SIGTRAP, 1, "TRAP_BRKPT"},  {SIGTRAP, 2, "TRAP_TRACE"},
        {SIGTRAP, 3, "TRAP_BRANCH"}, {SIGTRAP, 4, "TRAP_HWBKPT"},
    };
    // Codes of any signal: sent by a process or by the kernel.
    switch (code) {
    case 0:
        return "SI_USER";
    case 0x80:
        return "SI_KERNEL";
    case -1:
        return "SI_QUEUE";
    case -2:
        return "SI_TIMER";
    case -3:
        return "SI_MESGQ";
    case -4:
        return "SI_ASYNCIO";
    case -5:
        return "SI_SIGIO";
    case -6:
        return "SI_TKILL";
    default:
        break;
    }
    for (const Name &n : kNames)
        if (n.signo == signo && n.code == code)
            return n.name;
    return "code " + std::to_string(code);
}

// Copies well-formed sequences as they are and writes each other byte as \xNN, so the result can
// go into JSON without loss of what was there.
std::string valid_utf8(const std::string &s)
{
    std::string out;
    const auto *b = reinterpret_cast<const unsigned char *>(s.data());
    const size_t n = s.size();
    for (size_t i = 0; i < n;) {
        // The length of a well-formed sequence at i, 0 if there is none
        // (overlong forms, surrogates and values past U+10FFFF are not).
        size_t len = 0;
        // Lead bytes 0xc0 and 0xc1 could only start overlong forms, and those above 0xf4 only
        // values out of range; they fall through with len 0, as do stray continuation bytes.
        if (b[i] < 0x80) {
            len = 1;
        } else if (b[i] >= 0xc2 && b[i] <= 0xf4) {
            const size_t want = b[i] < 0xe0 ? 2 : b[i] < 0xf0 ? 3 : 4;
            // Only the second byte has limits that depend on the lead byte: 0xe0 and 0xf0 raise
            // the lower one against overlong forms, 0xed lowers the upper one against surrogates,
            // and 0xf4 against values past the last code point.
            unsigned lo = 0x80, hi = 0xbf;
            if (b[i] == 0xe0)
                lo = 0xa0;
            else if (b[i] == 0xed)
                hi = 0x9f;
            else if (b[i] == 0xf0)
                lo = 0x90;
            else if (b[i] == 0xf4)
                hi = 0x8f;
            // The length test comes first, so a sequence cut off by the end of the string is
            // rejected before its missing bytes are read.
            bool ok = i + want <= n && b[i + 1] >= lo && b[i + 1] <= hi;
            for (size_t k = 2; ok && k < want; ++k)
                ok = b[i + k] >= 0x80 && b[i + k] <= 0xbf;
            len = ok ? want : 0;
        }
        if (len == 0) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\x%02x", b[i]);
            out += esc;
            // Moves on by one byte and not by the length the lead byte promised, so a good
            // character behind a broken start survives: the bytes e2 82 41 give \xe2\x82A.
            ++i;
        } else {
            out.append(s, i, len);
            i += len;
        }
    }
    return out;
}

// Gives an index into the tasks, or their count when no task was killed by a signal; callers must
// test for that before they use it.
size_t fault_task(const RecordModel &model, const ProcessFacts *facts)
{
    const auto &tasks = model.process.tasks;
    // A task id from the facts that has no message falls through to the search below.
    if (facts != nullptr && facts->fault_tid != 0)
        for (size_t i = 0; i < tasks.size(); ++i)
            if (tasks[i].tid == facts->fault_tid)
                return i;
    // From the messages: each test narrows the candidates unless it would
    // leave none.
    std::vector<size_t> cand;
    for (size_t i = 0; i < tasks.size() && i < model.statuses.size(); ++i) {
        const int sig = model.statuses[i] & mortix::kStatusSignalMask;
        if (sig != 0 && sig != mortix::kStatusStopped)
            cand.push_back(i);
    }
    auto narrow = [&cand](auto keep) {
        std::vector<size_t> kept;
        for (const size_t i : cand)
            if (keep(i))
                kept.push_back(i);
        // An empty result is dropped, so a test that no candidate passes has no effect, and the
        // order of the tests sets their weight.
        if (!kept.empty())
            cand = std::move(kept);
    };
    narrow([&](size_t i) { return (model.statuses[i] & mortix::kStatusCoreDumped) != 0; });
    narrow([&](size_t i) {
        const auto regs = mortix::analysis::read_entry_regs(tasks[i].arch, tasks[i].regs);
        // A value of -1 means that the task was not in a system call. When a signal kills a whole
        // process, the other threads usually sit in one, which sets the faulting one apart.
        return regs.syscall && *regs.syscall == -1;
    });
    // Several candidates may be left; the first in record order is taken.
    return cand.empty() ? tasks.size() : cand.front();
}

CrashAnalysis analyse_crash(mortix_entry_t *record, const ProcessFacts *facts,
                            const AnalysisOptions &options)
{
    uint32_t npids = 0;
    const int32_t *pids = libmortix_get_pid_array(record, &npids);
    return analyse_crash(record_model(record, facts), npids > 0 ? pids[0] : 0, facts, options);
}

// The order of the steps matters: overflow, text, signatures and the approximate flag need whole
// backtraces, and the loop near the end cuts them and may move them away.
CrashAnalysis analyse_crash(const RecordModel &model, int32_t first_pid, const ProcessFacts *facts,
                            const AnalysisOptions &options)
{
    CrashAnalysis a;
    std::vector<Backtrace> bts = backtraces_of(model, facts, options);
    const auto &tasks = model.process.tasks;

    const int32_t pid = facts != nullptr ? facts->pid : first_pid;
    auto comm_of = [&](int32_t tid) -> std::string {
        const TaskFacts *t = facts != nullptr ? facts->task(tid) : nullptr;
        return t != nullptr ? t->comm : "";
    };
    std::string name = comm_of(pid);
    // The program's file name stands in when the facts have no name for the main task.
    if (name.empty() && facts != nullptr)
        name = base_name(facts->exe);

    const size_t fault = fault_task(model, facts);
    // Without a faulting task the first one leads, so its status still fills the first line. With
    // no tasks lead is 0 and indexes nothing, so each use of it is guarded.
    const size_t lead = fault < tasks.size() ? fault : 0;
    const int32_t status = model.statuses.empty() ? 0 : model.statuses[lead];
    const int termsig = status & mortix::kStatusSignalMask;
    const bool stopped = termsig == mortix::kStatusStopped;
    // The facts describe one signal; if the wait status names another, its code and address would
    // explain the wrong death, so they are left out.
    const bool siginfo = facts != nullptr && facts->signo != 0 && facts->signo == termsig;

    // The first line.
    std::string line = "pid " + std::to_string(pid);
    if (!name.empty())
        line += " (" + name + ")";
    // Tested first, because the status defaults to 0 without tasks and would read as a normal
    // exit.
    if (tasks.empty()) {
        line += " has no task messages";
    } else if (stopped) {
        line += " stopped";
    } else if (termsig == 0) {
        line += " exited with status " +
                std::to_string((status >> mortix::kStatusExitShift) & mortix::kStatusExitMask);
    } else {
        line += " killed by " + signal_text(termsig);
        if (siginfo)
            line += " (" + signal_cause(*facts, comm_of) + ")";
        if (fault < tasks.size()) {
            line += " in task " + std::to_string(tasks[fault].tid);
            if (!comm_of(tasks[fault].tid).empty())
                line += " \"" + comm_of(tasks[fault].tid) + "\"";
        }
        if (facts != nullptr && facts->time_ns != 0)
            line += " at " + rfc3339_utc(facts->time_ns);
    }
    a.summary = line + "\n";
    const std::string abort_message = facts != nullptr ? valid_utf8(facts->abort_message) : "";
    if (!abort_message.empty())
        a.summary += "abort message: " + one_line(abort_message) + "\n";
    // A recursion that ran out of stack: its longest run of frames, and
    // whether the stack bytes end inside it (then it is longer still).
    json overflow = nullptr;
    // All three are needed: a deep recursion alone is no overflow, and a bad access alone can
    // happen at any depth.
    if (fault < tasks.size() && termsig == SIGSEGV && at_stack_end(model, fault)) {
        const Backtrace &bt = bts[fault];
        mortix::analysis::FrameRun longest;
        // The strict comparison keeps the run nearest the top when two are equally long.
        for (const auto &r : mortix::analysis::frame_runs(bt))
            if (r.count > longest.count)
                longest = r;
        if (longest.count > 1) {
            // With 500 frames, a run of 497 from index 3 reaches the last frame; if the unwinder
            // also gave a reason for stopping there, more repeats may follow.
            const bool cut = longest.first + longest.count == bt.frames.size() && !bt.stop_reason.empty();
            const std::string &function = bt.frames[longest.first].function;
            a.summary += stack_overflow_line(tasks[fault].tid, function, longest.count, cut) + "\n";
            overflow = {{"function", function}, {"repeats", longest.count}, {"cut", cut}};
        }
    }
    if (facts != nullptr && !facts->cmdline.empty()) {
        std::string cmd;
        for (const std::string &arg : facts->cmdline)
            cmd += (cmd.empty() ? "" : " ") + shell_word(arg);
        a.summary += "command line: " + cmd + "\n";
    }
    if (facts == nullptr)
        a.summary += "no capture facts (a version-1 capture or device messages alone): "
                     "modules from the device's map and the files it names\n";

    // The faulting task first and whole, then the others briefly.
    for (size_t k = 0; options.text && k < tasks.size(); ++k) {
        // Puts lead in front and keeps the others in order: with four tasks and lead 2 the indices
        // are 2, 0, 1, 3.
        const size_t i = k == 0 ? lead : (k <= lead ? k - 1 : k);
        std::string head = "task " + std::to_string(tasks[i].tid);
        const std::string comm = comm_of(tasks[i].tid);
        if (!comm.empty())
            head += " \"" + comm + "\"";
        if (i == fault)
            head += " (received " + signal_text(termsig) + ")";
        a.summary += head + ":\n";
        // Only a task that received the signal is printed whole; a leading task of a stopped or
        // exited process is shortened like the rest.
        a.summary += i == lead && fault < tasks.size() ? mortix::analysis::format_backtrace(bts[i])
                                                       : short_backtrace(bts[i], options.short_frames);
    }

    // Read from the leading task before its frames are cut, so an estimated frame deep in the
    // trace still counts.
    bool approximate = false;
    if (!bts.empty())
        for (const Frame &f : bts[lead].frames)
            approximate = approximate || f.approximate;
    if (options.keep_traces)
        a.traces.reserve(bts.size());
    else
        a.backtraces.reserve(bts.size());
    for (size_t i = 0; i < bts.size(); ++i) {
        Backtrace &bt = bts[i];
        a.stop_reasons.push_back(bt.stop_reason.empty() ? json(nullptr) : json(bt.stop_reason));
        // Taken before the resize below, since the frame that names the task may lie past the
        // limit.
        a.task_signatures.push_back(signature_of(bt));
        const size_t keep = i == lead ? options.json_frames_lead : options.json_frames_other;
        // 5,000 frames with a limit of 64 leave out 4,936; a trace within its limit gives 0.
        a.frames_left_out.push_back(bt.frames.size() > keep ? bt.frames.size() - keep : 0);
        if (bt.frames.size() > keep)
            bt.frames.resize(keep);
        // Just one of the two lists is filled, so a caller that keeps the traces must make their
        // JSON itself.
        if (options.keep_traces)
            a.traces.push_back(std::move(bt));
        else
            a.backtraces.push_back(mortix::analysis::frames_json(bt));
    }
    a.fault_index = fault;
    a.signature = bts.empty() ? "" : a.task_signatures[lead];

    // Both arguments are evaluated before the call, so this cannot guard a null facts pointer; the
    // calls below that read through facts carry a condition of their own for that.
    auto or_null = [](bool known, const json &v) { return known ? v : json(nullptr); };
    json crash;
    crash["pid"] = pid;
    crash["signal"] = or_null(termsig != 0 && !stopped && !tasks.empty(), signal_text(termsig));
    crash["signal_number"] = or_null(termsig != 0 && !stopped && !tasks.empty(), termsig);
    crash["code"] = or_null(siginfo, siginfo ? signal_code_name(facts->signo, facts->code) : "");
    crash["code_number"] = or_null(siginfo, siginfo ? facts->code : 0);
    const bool fault_address = siginfo && has_fault_address(*facts);
    crash["fault_address"] = or_null(fault_address, fault_address ? facts->addr : 0);
    crash["task"] = or_null(fault < tasks.size(), fault < tasks.size() ? tasks[fault].tid : 0);
    const std::string fault_comm = fault < tasks.size() ? comm_of(tasks[fault].tid) : "";
    crash["task_name"] = or_null(!fault_comm.empty(), fault_comm);
    crash["exit_code"] = or_null(termsig == 0 && !tasks.empty(),
                                 (status >> mortix::kStatusExitShift) & mortix::kStatusExitMask);
    crash["exe"] = or_null(facts != nullptr && !facts->exe.empty(), facts != nullptr ? facts->exe : "");
    // Known whenever there are facts, so an empty command line is an empty array, while exe is
    // null when empty.
    crash["cmdline"] = or_null(facts != nullptr, facts != nullptr ? json(facts->cmdline) : json());
    crash["time"] = or_null(facts != nullptr && facts->time_ns != 0,
                            facts != nullptr ? rfc3339_utc(facts->time_ns) : "");
    crash["abort_message"] = or_null(!abort_message.empty(), abort_message);
    crash["stack_overflow"] = overflow;
    crash["signature"] = a.signature;
    crash["approximate"] = approximate;
    a.crash = crash;
    return a;
}

} // namespace mortix_tool
