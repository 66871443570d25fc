// Unwinding with libdwfl over a snapshot: the Dwfl's modules come from the
// memory map, its one process from the tasks, and its memory from the
// stack copies and the files' read-only segments.
#include "unwind.h"

#include <elfutils/libdwelf.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <gelf.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

#include "mortix.h"
#include "registers.h"

namespace mortix::analysis {

namespace {

std::string hex(const uint8_t *bytes, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s;
}

std::string addr_text(uint64_t a)
{
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%" PRIx64, a);
    return buf;
}

// One module of the map, as reported to the Dwfl.
struct ModuleInfo {
    std::string path;
    std::string file;              // path under the sysroot
    std::vector<uint8_t> build_id; // from the map
    uint64_t base = 0;             // start of its offset-0 mapping
    std::string problem;           // why no ELF file serves it
    std::vector<char> image;       // a memory image (the vDSO) instead of a file
};

struct Session;
struct ThreadRef {
    Session *session;
    size_t index;
};

struct Session {
    const Process *process = nullptr;
    const UnwindOptions *options = nullptr;
    unsigned word_size = 8;
    std::vector<std::unique_ptr<ModuleInfo>> modules;
    std::vector<const Task *> by_stack; // tasks sorted by stack_start
    std::vector<ThreadRef> threads;     // one per task, the Dwfl thread argument
    std::vector<Mapping> maps;          // the process's, by start address
    // The last read that missed the stack copy although it lay in the
    // stack's mapping: the unwinding ran out of stack bytes.
    bool stack_exhausted = false;
    uint64_t exhausted_at = 0;
    // Any read of the last step that found nothing.  libdwfl takes a
    // return address it cannot read for the outermost frame's.
    bool read_failed = false;
    uint64_t failed_at = 0;
    // Symbolised frames by pc and exactness: the tasks of one process
    // mostly wait at the same few places, and a symbol lookup scans the
    // whole symbol table.
    std::map<std::pair<uint64_t, bool>, Frame> frames;
};

// Whether [addr, addr+n) lies in a mapping that also holds sp: the read
// was meant for the stack.
bool in_stack_mapping(const std::vector<Mapping> &maps, uint64_t sp, uint64_t addr)
{
    for (const Mapping &m : maps)
        if (sp >= m.start && sp < m.end)
            return addr >= m.start && addr < m.end;
    return false;
}

bool read_stack(Session &s, uint64_t addr, Dwarf_Word *out)
{
    auto it = std::upper_bound(s.by_stack.begin(), s.by_stack.end(), addr,
                               [](uint64_t a, const Task *t) { return a < t->stack_start; });
    if (it == s.by_stack.begin())
        return false;
    const Task *t = *(it - 1);
    const uint64_t off = addr - t->stack_start;
    if (off < t->stack.size()) {
        if (t->stack.size() - off < s.word_size)
            return false;
        uint64_t v = 0;
        std::memcpy(&v, t->stack.data() + off, s.word_size);
        *out = v;
        return true;
    }
    if (in_stack_mapping(s.maps, t->stack_start, addr)) {
        s.stack_exhausted = true;
        s.exhausted_at = addr;
    }
    return false;
}

// Code and read-only data from the module's file: its non-writable
// loaded segments are what the process saw.
bool read_file(Session &s, Dwfl *dwfl, uint64_t addr, Dwarf_Word *out)
{
    Dwfl_Module *mod = dwfl_addrmodule(dwfl, addr);
    if (mod == nullptr)
        return false;
    Dwarf_Addr bias = 0;
    Elf *elf = dwfl_module_getelf(mod, &bias);
    if (elf == nullptr)
        return false;
    size_t phnum = 0;
    if (elf_getphdrnum(elf, &phnum) != 0)
        return false;
    const uint64_t vaddr = addr - bias;
    for (size_t i = 0; i < phnum; ++i) {
        GElf_Phdr ph;
        if (gelf_getphdr(elf, static_cast<int>(i), &ph) == nullptr || ph.p_type != PT_LOAD ||
            (ph.p_flags & PF_W) != 0)
            continue;
        if (vaddr < ph.p_vaddr || vaddr - ph.p_vaddr + s.word_size > ph.p_filesz)
            continue;
        size_t size = 0;
        const char *raw = elf_rawfile(elf, &size);
        const uint64_t at = ph.p_offset + (vaddr - ph.p_vaddr);
        if (raw == nullptr || at + s.word_size > size)
            return false;
        uint64_t v = 0;
        std::memcpy(&v, raw + at, s.word_size);
        *out = v;
        return true;
    }
    return false;
}

bool memory_read(Dwfl *dwfl, Dwarf_Addr addr, Dwarf_Word *result, void *arg)
{
    Session &s = *static_cast<Session *>(arg);
    if (read_stack(s, addr, result) || read_file(s, dwfl, addr, result))
        return true;
    s.read_failed = true;
    s.failed_at = addr;
    return false;
}

// Dwfl thread ids are task indexes + 1: the device's tids need not be
// unique or non-zero.
pid_t next_thread(Dwfl *, void *arg, void **thread_argp)
{
    Session &s = *static_cast<Session *>(arg);
    const auto *prev = static_cast<const ThreadRef *>(*thread_argp);
    const size_t next = prev == nullptr ? 0 : prev->index + 1;
    if (next >= s.threads.size())
        return 0;
    *thread_argp = &s.threads[next];
    return static_cast<pid_t>(next + 1);
}

bool get_thread(Dwfl *, pid_t tid, void *arg, void **thread_argp)
{
    Session &s = *static_cast<Session *>(arg);
    if (tid <= 0 || static_cast<size_t>(tid) > s.threads.size())
        return false;
    *thread_argp = &s.threads[static_cast<size_t>(tid) - 1];
    return true;
}

bool set_initial_registers(Dwfl_Thread *thread, void *thread_arg)
{
    const auto *ref = static_cast<const ThreadRef *>(thread_arg);
    const Task &task = ref->session->process->tasks[ref->index];
    const EntryRegs regs = read_entry_regs(task.arch, task.regs);
    if (!regs.error.empty() || regs.dwarf.empty())
        return false;
    if (!dwfl_thread_state_registers(thread, 0, static_cast<unsigned>(regs.dwarf.size()),
                                     regs.dwarf.data()))
        return false;
    dwfl_thread_state_register_pc(thread, regs.pc);
    return true;
}

const Dwfl_Thread_Callbacks kThreadCallbacks = {
    next_thread, get_thread, memory_read, set_initial_registers, nullptr, nullptr,
};

// The ELF file of a module: SYSROOT + path, refused when its build-id is
// not the map's.
int find_elf(Dwfl_Module *, void **userdata, const char *, Dwarf_Addr, char **file_name,
             Elf **elfp)
{
    auto *info = static_cast<ModuleInfo *>(*userdata);
    if (!info->image.empty()) {
        Elf *elf = elf_memory(info->image.data(), info->image.size());
        if (elf == nullptr || elf_kind(elf) != ELF_K_ELF) {
            info->problem = "not an ELF image: " + info->path;
            elf_end(elf);
            return -1;
        }
        *file_name = strdup(info->path.c_str());
        *elfp = elf;
        return -1;
    }
    const int fd = open(info->file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        info->problem = "file not found: " + info->file;
        return -1;
    }
    Elf *elf = elf_begin(fd, ELF_C_READ_MMAP, nullptr);
    if (elf == nullptr || elf_kind(elf) != ELF_K_ELF) {
        info->problem = "not an ELF file: " + info->file;
        elf_end(elf);
        close(fd);
        return -1;
    }
    if (!info->build_id.empty()) {
        const void *id = nullptr;
        const ssize_t n = dwelf_elf_gnu_build_id(elf, &id);
        const bool same = n == static_cast<ssize_t>(info->build_id.size()) &&
                          std::memcmp(id, info->build_id.data(), info->build_id.size()) == 0;
        if (!same) {
            info->problem = "build-id mismatch: " + info->file + " has " +
                            (n > 0 ? hex(static_cast<const uint8_t *>(id), static_cast<size_t>(n))
                                   : std::string("none")) +
                            ", the map " + hex(info->build_id.data(), info->build_id.size());
            elf_end(elf);
            close(fd);
            return -1;
        }
    }
    *file_name = strdup(info->file.c_str());
    *elfp = elf;
    return fd;
}

// One module per run of mappings of a file that begins at file offset 0.
void report_modules(Dwfl *dwfl, Session &s)
{
    const std::vector<Mapping> &maps = s.maps;
    dwfl_report_begin(dwfl);
    for (size_t i = 0; i < maps.size();) {
        const Mapping &first = maps[i];
        size_t j = i + 1;
        while (j < maps.size() && maps[j].path == first.path && maps[j].start >= maps[j - 1].end)
            ++j;
        const bool file = !first.path.empty() && first.path[0] == '/';
        if (file && first.offset == 0) {
            auto info = std::make_unique<ModuleInfo>();
            info->path = first.path;
            info->file = s.options->sysroot + first.path;
            info->build_id = first.build_id;
            info->base = first.start;
            Dwfl_Module *mod =
                dwfl_report_module(dwfl, first.path.c_str(), first.start, maps[j - 1].end);
            if (mod != nullptr) {
                void **userdata = nullptr;
                dwfl_module_info(mod, &userdata, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr);
                *userdata = info.get();
                s.modules.push_back(std::move(info));
            }
        }
        i = j;
    }
    for (const MemoryImage &img : s.process->images) {
        if (img.bytes.empty())
            continue;
        auto info = std::make_unique<ModuleInfo>();
        info->path = img.name;
        info->base = img.start;
        info->image.assign(img.bytes.begin(), img.bytes.end());
        Dwfl_Module *mod = dwfl_report_module(dwfl, img.name.c_str(), img.start, img.start + img.bytes.size());
        if (mod != nullptr) {
            void **userdata = nullptr;
            dwfl_module_info(mod, &userdata, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
            *userdata = info.get();
            s.modules.push_back(std::move(info));
        }
    }
    dwfl_report_end(dwfl, nullptr, nullptr);
}

ModuleInfo *module_info(Dwfl_Module *mod)
{
    void **userdata = nullptr;
    dwfl_module_info(mod, &userdata, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    return userdata == nullptr ? nullptr : static_cast<ModuleInfo *>(*userdata);
}

// Module, function and source line of pc.  A return address is looked up
// one byte back, inside the call.
Frame symbolise(Dwfl *dwfl, uint64_t pc, bool activation)
{
    Frame f;
    f.pc = pc;
    const uint64_t at = activation || pc == 0 ? pc : pc - 1;
    Dwfl_Module *mod = dwfl_addrmodule(dwfl, at);
    if (mod == nullptr)
        return f;
    ModuleInfo *info = module_info(mod);
    if (info == nullptr)
        return f;
    f.module = info->path;
    f.offset = pc - info->base;
    Dwarf_Addr bias = 0;
    Elf *elf = dwfl_module_getelf(mod, &bias);
    if (elf == nullptr) {
        f.problem = info->problem;
        if (!info->build_id.empty())
            f.build_id = hex(info->build_id.data(), info->build_id.size());
        return f;
    }
    const unsigned char *bits = nullptr;
    GElf_Addr id_vaddr = 0;
    const int n = dwfl_module_build_id(mod, &bits, &id_vaddr);
    if (n > 0)
        f.build_id = hex(bits, static_cast<size_t>(n));
    else if (!info->build_id.empty())
        f.build_id = hex(info->build_id.data(), info->build_id.size());
    GElf_Off sym_off = 0;
    GElf_Sym sym;
    const char *name = dwfl_module_addrinfo(mod, at, &sym_off, &sym, nullptr, nullptr, nullptr);
    if (name != nullptr) {
        f.function = name;
        f.function_offset = sym_off + (pc - at);
    }
    if (Dwfl_Line *line = dwfl_module_getsrc(mod, at)) {
        int lineno = 0;
        const char *src = dwfl_lineinfo(line, nullptr, &lineno, nullptr, nullptr, nullptr);
        if (src != nullptr && lineno > 0) {
            f.file = src;
            f.line = lineno;
        }
    }
    return f;
}

struct Walk {
    Session *session;
    std::vector<std::pair<uint64_t, bool>> pcs; // pc, whether it is exact
    size_t max_frames;
    bool too_long = false;
};

int on_frame(Dwfl_Frame *state, void *arg)
{
    Walk &w = *static_cast<Walk *>(arg);
    if (w.pcs.size() >= w.max_frames) {
        w.too_long = true;
        return DWARF_CB_ABORT;
    }
    // dwfl_frame_pc already steps to the caller (to tell a signal frame's
    // exact pc from a return address): its reads tell why that step failed.
    w.session->stack_exhausted = false;
    w.session->read_failed = false;
    Dwarf_Addr pc = 0;
    bool activation = false;
    if (!dwfl_frame_pc(state, &pc, &activation))
        return DWARF_CB_ABORT;
    w.pcs.emplace_back(pc, activation || w.pcs.empty());
    return DWARF_CB_OK;
}

// Whether any CFI of pc's module describes pc: a module may carry
// .eh_frame for its start files only.
bool has_cfi(Dwfl *dwfl, uint64_t pc)
{
    Dwfl_Module *mod = dwfl_addrmodule(dwfl, pc);
    if (mod == nullptr)
        return false;
    auto describes = [pc](Dwarf_CFI *cfi, Dwarf_Addr bias) {
        Dwarf_Frame *frame = nullptr;
        if (cfi == nullptr || dwarf_cfi_addrframe(cfi, pc - bias, &frame) != 0)
            return false;
        free(frame);
        return true;
    };
    Dwarf_Addr eh_bias = 0, dwarf_bias = 0;
    Dwarf_CFI *eh = dwfl_module_eh_cfi(mod, &eh_bias);
    if (describes(eh, eh_bias))
        return true;
    Dwarf_CFI *dw = dwfl_module_dwarf_cfi(mod, &dwarf_bias);
    return describes(dw, dwarf_bias);
}

// Why the walk ended after its last frame.
std::string stop_reason(Session &s, Dwfl *dwfl, const Task &task, const Backtrace &bt)
{
    if (bt.frames.empty())
        return "no frame: " + std::string(dwfl_errmsg(-1));
    const Frame &last = bt.frames.back();
    if (!last.problem.empty())
        return last.problem;
    if (s.stack_exhausted) {
        std::string r = "stack bytes exhausted at " + addr_text(s.exhausted_at) + " (" +
                        std::to_string(task.stack.size()) + " bytes from " +
                        addr_text(task.stack_start);
        if (task.stack_cut != 0) {
            r += ", " + std::to_string(task.stack_cut) + " cut";
            if (!task.cut_reason.empty())
                r += " by " + task.cut_reason;
        }
        return r + ")";
    }
    const uint64_t at = bt.frames.size() == 1 ? last.pc : last.pc - 1;
    if (!last.module.empty() && !has_cfi(dwfl, at))
        return "no CFI in " + last.module + " and no usable frame pointer";
    // A pc in a mapping without a file (the vDSO, JIT code) has no CFI
    // to read: that, not the failed read that followed, is why.
    if (last.module.empty()) {
        for (const Mapping &m : s.maps)
            if (last.pc >= m.start && last.pc < m.end && !m.path.empty())
                return "pc " + addr_text(last.pc) + " is in " + m.path + ", which has no file";
        if (!s.read_failed)
            return "pc " + addr_text(last.pc) + " is in no file mapping";
    }
    if (s.read_failed)
        return "memory at " + addr_text(s.failed_at) + " is not in the snapshot";
    if (last.module.empty())
        return "pc " + addr_text(last.pc) + " is in no file mapping";
    return std::string("unwinding failed: ") + dwfl_errmsg(-1);
}

Backtrace pc_and_lr(Dwfl *dwfl, const Task &task)
{
    Backtrace bt;
    bt.tid = task.tid;
    bt.address_bits = address_bits(task.arch);
    const EntryRegs regs = read_entry_regs(task.arch, task.regs);
    if (!regs.error.empty()) {
        bt.stop_reason = regs.error;
        return bt;
    }
    bt.frames.push_back(symbolise(dwfl, regs.pc, true));
    bt.frames.back().origin = "pc";
    if (regs.lr) {
        bt.frames.push_back(symbolise(dwfl, *regs.lr, false));
        bt.frames.back().origin = "lr";
    }
    bt.stop_reason = "only the program counter and link register are read on this architecture";
    return bt;
}

// A bare ELF header of the tasks' machine: the Dwfl takes its unwinding
// backend from it, whether or not any module's file is found.
struct MachineElf {
    unsigned char image[sizeof(Elf64_Ehdr)] = {};
    Elf *elf = nullptr;
    explicit MachineElf(uint32_t arch)
    {
        const bool is64 = arch == MORTIX_ARCH_X86_64;
        std::memcpy(image, ELFMAG, SELFMAG);
        image[EI_CLASS] = is64 ? ELFCLASS64 : ELFCLASS32;
        image[EI_DATA] = ELFDATA2LSB;
        image[EI_VERSION] = EV_CURRENT;
        const uint16_t type = ET_CORE;
        const uint16_t machine = is64 ? EM_X86_64 : EM_386;
        const uint32_t version = EV_CURRENT;
        std::memcpy(image + 16, &type, 2);
        std::memcpy(image + 18, &machine, 2);
        std::memcpy(image + 20, &version, 4);
        const uint16_t ehsize = is64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
        std::memcpy(image + (is64 ? 52 : 40), &ehsize, 2);
        elf = elf_memory(reinterpret_cast<char *>(image), ehsize);
    }
    ~MachineElf() { elf_end(elf); }
    MachineElf(const MachineElf &) = delete;
    MachineElf &operator=(const MachineElf &) = delete;
};

} // namespace

std::vector<Backtrace> unwind(const Process &process, const UnwindOptions &options)
{
    elf_version(EV_CURRENT);
    Session s;
    s.process = &process;
    s.options = &options;
    s.maps = process.maps;
    std::stable_sort(s.maps.begin(), s.maps.end(),
                     [](const Mapping &a, const Mapping &b) { return a.start < b.start; });
    for (const Task &t : process.tasks)
        s.by_stack.push_back(&t);
    std::sort(s.by_stack.begin(), s.by_stack.end(),
              [](const Task *a, const Task *b) { return a->stack_start < b->stack_start; });
    for (size_t i = 0; i < process.tasks.size(); ++i)
        s.threads.push_back(ThreadRef{&s, i});

    std::string debug_path = ":.debug:" + options.sysroot + "/usr/lib/debug";
    char *debug_path_p = debug_path.data();
    const Dwfl_Callbacks callbacks = {find_elf, dwfl_standard_find_debuginfo,
                                      dwfl_offline_section_address, &debug_path_p};
    std::unique_ptr<Dwfl, void (*)(Dwfl *)> dwfl(dwfl_begin(&callbacks), dwfl_end);
    std::vector<Backtrace> out;
    if (!dwfl)
        return out;
    report_modules(dwfl.get(), s);

    // The unwinding architecture is that of the first x86 task.
    uint32_t arch = 0;
    for (const Task &t : process.tasks)
        if (t.arch == MORTIX_ARCH_X86_64 || t.arch == MORTIX_ARCH_I386) {
            arch = t.arch;
            break;
        }
    std::unique_ptr<MachineElf> machine;
    bool attached = false;
    if (arch != 0) {
        s.word_size = arch == MORTIX_ARCH_X86_64 ? 8 : 4;
        machine = std::make_unique<MachineElf>(arch);
        const pid_t pid = process.tasks.front().tid > 0 ? process.tasks.front().tid : 1;
        attached = machine->elf != nullptr &&
                   dwfl_attach_state(dwfl.get(), machine->elf, pid, &kThreadCallbacks, &s);
    }

    for (size_t i = 0; i < process.tasks.size(); ++i) {
        const Task &task = process.tasks[i];
        if (task.arch != arch || arch == 0) {
            out.push_back(pc_and_lr(dwfl.get(), task));
            if (arch != 0 && task.arch != arch &&
                (task.arch == MORTIX_ARCH_X86_64 || task.arch == MORTIX_ARCH_I386))
                out.back().stop_reason = "architecture differs from the process's other tasks";
            continue;
        }
        Backtrace bt;
        bt.tid = task.tid;
        bt.address_bits = address_bits(task.arch);
        const EntryRegs regs = read_entry_regs(task.arch, task.regs);
        if (!regs.error.empty()) {
            bt.stop_reason = regs.error;
        } else if (!attached) {
            bt.frames.push_back(symbolise(dwfl.get(), regs.pc, true));
            bt.stop_reason = std::string("cannot unwind: ") + dwfl_errmsg(-1);
        } else {
            s.stack_exhausted = false;
            s.read_failed = false;
            Walk w{&s, {}, options.max_frames};
            const int rc = dwfl_getthread_frames(dwfl.get(), static_cast<pid_t>(i + 1), on_frame, &w);
            // libdwfl calls a pc exact also when it cannot step past it:
            // the last frame's past the first is a return address.
            if (w.pcs.size() > 1)
                w.pcs.back().second = false;
            for (const auto &key : w.pcs) {
                auto it = s.frames.find(key);
                if (it == s.frames.end())
                    it = s.frames.emplace(key, symbolise(dwfl.get(), key.first, key.second)).first;
                bt.frames.push_back(it->second);
            }
            if (w.too_long)
                bt.stop_reason = "more than " + std::to_string(options.max_frames) + " frames";
            else if (rc != 0 || s.read_failed)
                bt.stop_reason = stop_reason(s, dwfl.get(), task, bt);
        }
        out.push_back(std::move(bt));
    }
    return out;
}

} // namespace mortix::analysis
