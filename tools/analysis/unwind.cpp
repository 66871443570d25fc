// Unwinding with libdwfl over a snapshot: the Dwfl's modules come from the
// memory map, its one process from the tasks, and its memory from the
// stack copies and the files' read-only segments.
#include "unwind.h"

#include <dwarf.h>
#include <elfutils/libdwelf.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <gelf.h>
#include <unistd.h>

#include <cxxabi.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include "mortix.h"
#include "text.h"
#include "debug_file.h"
#include "file_root.h"
#include "registers.h"

namespace mortix::analysis {

std::string display_name(const char *symbol)
{
    std::string name(symbol);
    const size_t at = name.find('@');
    if (at != std::string::npos && at > 0)
        name.resize(at);
    if (name.rfind("_Z", 0) == 0) {
        int status = 0;
        char *plain = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
        if (status == 0 && plain != nullptr)
            name = plain;
        std::free(plain);
    }
    return name;
}

namespace {

// One module of the map, as reported to the Dwfl.
struct ModuleInfo {
    std::string path;
    std::string file;              // path under the sysroot
    std::vector<uint8_t> build_id; // from the map
    uint64_t base = 0;             // start of its offset-0 mapping
    std::string problem;           // why no ELF file serves it
    std::vector<char> image;       // a memory image (the vDSO) instead of a file
    const struct Session *session = nullptr;
};

// A task's stack bytes: its own, or loaded for a process that keeps them
// elsewhere, the last two loaded kept (a walk reads its own task's stack
// and now and then another's).
class StackBytes {
public:
    explicit StackBytes(const Process &p) : p_(p) {}
    const std::vector<uint8_t> &of(const Task &t)
    {
        const Task *first = p_.tasks.data();
        const std::less<const Task *> before;
        if (!p_.load_stack || !t.stack.empty() || before(&t, first) || !before(&t, first + p_.tasks.size()))
            return t.stack;
        const size_t i = static_cast<size_t>(&t - first);
        for (Loaded &l : loaded_)
            if (l.task == i)
                return l.bytes;
        Loaded &l = loaded_[next_];
        next_ ^= 1;
        l.task = i;
        if (!p_.load_stack(i, &l.bytes))
            l.bytes.clear();
        return l.bytes;
    }

private:
    struct Loaded {
        size_t task = SIZE_MAX;
        std::vector<uint8_t> bytes;
    };
    const Process &p_;
    Loaded loaded_[2];
    size_t next_ = 0;
};

struct Session;
struct ThreadRef {
    Session *session;
    size_t index;
};

struct Session {
    explicit Session(const Process &p) : process(&p), stacks(p) {}
    const Process *process = nullptr;
    StackBytes stacks;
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
    std::map<std::pair<uint64_t, bool>, std::vector<Frame>> frames;
    // The frame a tail call left out between a callee's pc and its
    // caller's return address, if any.
    std::map<std::pair<uint64_t, uint64_t>, std::vector<Frame>> tail_calls;
    // Tasks whose walk starts from their caller (by task index): the pc
    // was in no mapping; or from the registers a signal interrupted.
    std::map<size_t, Task> restarted;
    // The vDSO's span where the device map names it but its code is
    // unknown: where a 32-bit signal handler returns to.
    uint64_t vdso_start = 0, vdso_end = 0;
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
    const std::vector<uint8_t> &stack = s.stacks.of(*t);
    const uint64_t off = addr - t->stack_start;
    if (off < stack.size()) {
        if (stack.size() - off < s.word_size)
            return false;
        uint64_t v = 0;
        std::memcpy(&v, stack.data() + off, s.word_size);
        *out = v;
        return true;
    }
    if (in_stack_mapping(s.maps, t->stack_start, addr)) {
        s.stack_exhausted = true;
        s.exhausted_at = addr;
    }
    return false;
}

// n bytes at vaddr from the file contents of a loaded segment of elf
// that has none of the flags in refuse; *flags gets the segment's.  The
// sums are checked: the file's numbers are outside input.
bool segment_bytes(Elf *elf, uint64_t vaddr, void *out, size_t n, uint32_t refuse, uint32_t *flags)
{
    size_t phnum = 0;
    if (elf_getphdrnum(elf, &phnum) != 0)
        return false;
    size_t size = 0;
    const char *raw = elf_rawfile(elf, &size);
    if (raw == nullptr)
        return false;
    for (size_t i = 0; i < phnum; ++i) {
        GElf_Phdr ph;
        if (gelf_getphdr(elf, static_cast<int>(i), &ph) == nullptr || ph.p_type != PT_LOAD ||
            (ph.p_flags & refuse) != 0)
            continue;
        if (vaddr < ph.p_vaddr)
            continue;
        const uint64_t in = vaddr - ph.p_vaddr;
        if (in >= ph.p_filesz || ph.p_filesz - in < n)
            continue;
        if (ph.p_offset > size || in > size - ph.p_offset || size - ph.p_offset - in < n)
            return false;
        std::memcpy(out, raw + ph.p_offset + in, n);
        if (flags != nullptr)
            *flags = ph.p_flags;
        return true;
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
    uint64_t v = 0;
    if (!segment_bytes(elf, addr - bias, &v, s.word_size, PF_W, nullptr))
        return false;
    *out = v;
    return true;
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
    const auto again = ref->session->restarted.find(ref->index);
    const Task &task = again != ref->session->restarted.end() ? again->second
                                                              : ref->session->process->tasks[ref->index];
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
    if (!info->problem.empty())
        return -1;
    if (info->session->options->no_files) {
        info->problem = "no file read (--no-files)";
        return -1;
    }
    const int fd = open_in_root(info->session->options->sysroot, info->path, &info->problem);
    if (fd < 0)
        return -1;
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
                            (n > 0 ? mortix_tool::hex_bytes(static_cast<const uint8_t *>(id), static_cast<size_t>(n))
                                   : std::string("none")) +
                            ", the map " + mortix_tool::hex_bytes(info->build_id.data(), info->build_id.size());
            elf_end(elf);
            close(fd);
            return -1;
        }
    }
    *file_name = strdup(info->file.c_str());
    *elfp = elf;
    return fd;
}

// A debug file of module info: SYSROOT/usr/lib/debug/.build-id/NN/REST.debug,
// then SYSROOT/usr/lib/debug/DIR/DEBUGLINK for the module's directory DIR,
// resolved inside the sysroot.  Never a name made from the image's own
// name, and never a memory image's.  A file whose build-id differs from
// the module's is refused.
int find_debuginfo(Dwfl_Module *mod, void **userdata, const char *name, Dwarf_Addr base,
                   const char *file_name, const char *debuglink_file, GElf_Word debuglink_crc,
                   char **debuginfo_file_name)
{
    auto *info = static_cast<ModuleInfo *>(*userdata);
    if (info == nullptr || !info->image.empty() || info->session->options->no_files)
        return -1;
    const UnwindOptions &opt = *info->session->options;
    const unsigned char *id = nullptr;
    GElf_Addr id_vaddr = 0;
    const int id_len = dwfl_module_build_id(mod, &id, &id_vaddr);
    std::vector<std::string> tries;
    if (id_len > 1) {
        const std::string h = mortix_tool::hex_bytes(id, static_cast<size_t>(id_len));
        tries.push_back("/usr/lib/debug/.build-id/" + h.substr(0, 2) + "/" + h.substr(2) + ".debug");
    }
    if (debuglink_file != nullptr && std::strchr(debuglink_file, '/') == nullptr &&
        std::strcmp(debuglink_file, "..") != 0 && debuglink_file[0] != '\0') {
        const size_t slash = info->path.rfind('/');
        const std::string dir = slash == std::string::npos ? "" : info->path.substr(0, slash);
        tries.push_back("/usr/lib/debug" + dir + "/" + debuglink_file);
    }
    for (const std::string &t : tries) {
        std::string problem;
        const int fd = open_in_root(opt.sysroot, t, &problem);
        if (fd < 0)
            continue;
        bool same = id_len <= 0;
        int inflated = -1;
        if (Elf *elf = elf_begin(fd, ELF_C_READ_MMAP, nullptr)) {
            const void *got = nullptr;
            const ssize_t n = dwelf_elf_gnu_build_id(elf, &got);
            same = same || (n == id_len && std::memcmp(got, id, static_cast<size_t>(n)) == 0);
            if (same)
                inflated = inflated_copy(elf, fd);
            elf_end(elf);
        }
        if (same) {
            *debuginfo_file_name = strdup((opt.sysroot + t).c_str());
            if (inflated >= 0) {
                close(fd);
                return inflated;
            }
            return fd;
        }
        close(fd);
    }
    // Asking debuginfod servers (DEBUGINFOD_URLS) is the standard lookup's;
    // only on request, as it sends the capture's build-ids away.
    if (opt.debuginfod)
        return dwfl_standard_find_debuginfo(mod, userdata, name, base, file_name, debuglink_file,
                                            debuglink_crc, debuginfo_file_name);
    return -1;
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
            info->problem = first.problem;
            info->base = first.start;
            info->session = &s;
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
        info->session = &s;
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
            f.build_id = mortix_tool::hex_bytes(info->build_id.data(), info->build_id.size());
        return f;
    }
    const unsigned char *bits = nullptr;
    GElf_Addr id_vaddr = 0;
    const int n = dwfl_module_build_id(mod, &bits, &id_vaddr);
    if (n > 0)
        f.build_id = mortix_tool::hex_bytes(bits, static_cast<size_t>(n));
    else if (!info->build_id.empty())
        f.build_id = mortix_tool::hex_bytes(info->build_id.data(), info->build_id.size());
    GElf_Off sym_off = 0;
    GElf_Sym sym;
    const char *name = dwfl_module_addrinfo(mod, at, &sym_off, &sym, nullptr, nullptr, nullptr);
    if (name != nullptr) {
        f.function = display_name(name);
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

// The name of a function's DIE, following its abstract origin: the
// linkage name demangled where there is one.
std::string die_name(Dwarf_Die *die)
{
    Dwarf_Attribute attr;
    for (const int at : {DW_AT_linkage_name, DW_AT_MIPS_linkage_name, DW_AT_name})
        if (const char *name = dwarf_formstring(dwarf_attr_integrate(die, at, &attr)))
            return display_name(name);
    return "";
}

// The scopes around at in mod (a module address), innermost first.  The
// scopes of an inlined instance end at it: its nesting in the functions it
// was inlined into comes from its DIE's parents.  *inlined says whether
// the innermost is an inlined instance.  The caller frees *scopes.
int scopes_at(Dwfl_Module *mod, uint64_t at, Dwarf_Addr *bias, Dwarf_Die **cu, Dwarf_Die **scopes,
              bool *inlined)
{
    *scopes = nullptr;
    *inlined = false;
    *cu = mod != nullptr ? dwfl_module_addrdie(mod, at, bias) : nullptr;
    Dwarf_Die *found = nullptr;
    const int innermost = *cu != nullptr ? dwarf_getscopes(*cu, at - *bias, &found) : -1;
    if (innermost > 0 && dwarf_tag(&found[0]) == DW_TAG_inlined_subroutine) {
        *inlined = true;
        const int n = dwarf_getscopes_die(&found[0], scopes);
        free(found);
        return n;
    }
    *scopes = found;
    return innermost;
}

// frame, the symbolised pc `at` of module mod, as the functions inlined
// there, innermost first, each with its own line (the call site in the
// function it was inlined into), then frame itself at the last call
// site.
std::vector<Frame> with_inlines(Dwfl_Module *mod, uint64_t at, const Frame &frame)
{
    Dwarf_Addr bias = 0;
    Dwarf_Die *cu = nullptr, *scopes = nullptr;
    bool inlined = false;
    const int n_scopes = scopes_at(mod, at, &bias, &cu, &scopes, &inlined);
    const int n = inlined ? n_scopes : -1;
    std::vector<Frame> out;
    Frame cur = frame;
    Dwarf_Files *files = nullptr;
    size_t nfiles = 0;
    for (int i = 0; i < n; ++i) {
        Dwarf_Die *scope = &scopes[i];
        const int tag = dwarf_tag(scope);
        if (tag == DW_TAG_subprogram)
            break;
        if (tag != DW_TAG_inlined_subroutine)
            continue;
        Frame inl = cur;
        inl.function = die_name(scope);
        inl.function_offset.reset();
        inl.inlined = true;
        out.push_back(std::move(inl));
        // Where it was called from.
        Dwarf_Attribute attr;
        Dwarf_Word line = 0, file = 0;
        cur.line = dwarf_formudata(dwarf_attr(scope, DW_AT_call_line, &attr), &line) == 0
                       ? static_cast<int>(line) : 0;
        cur.file.clear();
        if (dwarf_formudata(dwarf_attr(scope, DW_AT_call_file, &attr), &file) == 0 &&
            (files != nullptr || dwarf_getsrcfiles(cu, &files, &nfiles) == 0) && file < nfiles)
            if (const char *src = dwarf_filesrc(files, file, nullptr, nullptr))
                cur.file = src;
    }
    free(scopes);
    out.push_back(std::move(cur));
    return out;
}

// The address of a call site's callee in mod: its definition's entry, or
// for a declaration (a call to another unit) its symbol's.  0 for an
// indirect call.
uint64_t call_target(Dwfl_Module *mod, Dwarf_Die *site, Dwarf_Addr bias)
{
    Dwarf_Attribute attr;
    Dwarf_Die origin;
    if (dwarf_formref_die(dwarf_attr(site, DW_AT_call_origin, &attr), &origin) == nullptr &&
        dwarf_formref_die(dwarf_attr(site, DW_AT_abstract_origin, &attr), &origin) == nullptr)
        return 0;
    Dwarf_Addr entry = 0;
    if (dwarf_entrypc(&origin, &entry) == 0)
        return entry + bias;
    const char *name = nullptr;
    for (const int at : {DW_AT_linkage_name, DW_AT_name})
        if (name == nullptr)
            name = dwarf_formstring(dwarf_attr_integrate(&origin, at, &attr));
    if (name == nullptr)
        return 0;
    const int n = dwfl_module_getsymtab(mod);
    for (int i = 0; i < n; ++i) {
        GElf_Sym sym;
        GElf_Addr addr = 0;
        const char *sname = dwfl_module_getsym_info(mod, i, &sym, &addr, nullptr, nullptr, nullptr);
        if (sname != nullptr && GELF_ST_TYPE(sym.st_info) == STT_FUNC && std::strcmp(sname, name) == 0)
            return addr;
    }
    return 0;
}

bool is_call_site(Dwarf_Die *die)
{
    const int tag = dwarf_tag(die);
    return tag == DW_TAG_call_site || tag == DW_TAG_GNU_call_site;
}

// The return address a call site names (DWARF 5, or the GNU extension's
// low pc).
bool call_site_pc(Dwarf_Die *site, Dwarf_Addr *pc)
{
    Dwarf_Attribute attr;
    return dwarf_formaddr(dwarf_attr(site, DW_AT_call_return_pc, &attr), pc) == 0 ||
           dwarf_formaddr(dwarf_attr(site, DW_AT_low_pc, &attr), pc) == 0;
}

// The tail call site in the subtree of die whose callee is at target.
bool find_tail_call(Dwfl_Module *mod, Dwarf_Die *die, Dwarf_Addr bias, uint64_t target, Dwarf_Addr *pc,
                    int depth = 0)
{
    Dwarf_Die child;
    if (depth > 16 || dwarf_child(die, &child) != 0)
        return false;
    do {
        if (is_call_site(&child)) {
            Dwarf_Attribute attr;
            bool tail = false;
            if ((dwarf_formflag(dwarf_attr(&child, DW_AT_call_tail_call, &attr), &tail) == 0 ||
                 dwarf_formflag(dwarf_attr(&child, DW_AT_GNU_tail_call, &attr), &tail) == 0) &&
                tail && call_site_pc(&child, pc) && call_target(mod, &child, bias) == target)
                return true;
        } else if (dwarf_haschildren(&child) && find_tail_call(mod, &child, bias, target, pc, depth + 1)) {
            return true;
        }
    } while (dwarf_siblingof(&child, &child) == 0);
    return false;
}

// A function that ended in a tail call has no frame of its own: the
// caller's call site at return address ret names another function than
// the callee at callee_at.  When that function's one tail call is to the
// callee, it is the frame between them, as its call site's DWARF says.
std::vector<Frame> tail_call_between(Dwfl *dwfl, uint64_t callee_at, uint64_t ret)
{
    Dwfl_Module *callee_mod = dwfl_addrmodule(dwfl, callee_at);
    Dwfl_Module *mod = dwfl_addrmodule(dwfl, ret - 1);
    if (callee_mod == nullptr || mod == nullptr)
        return {};
    GElf_Off off = 0;
    GElf_Sym sym;
    if (dwfl_module_addrinfo(callee_mod, callee_at, &off, &sym, nullptr, nullptr, nullptr) == nullptr)
        return {};
    const uint64_t callee = callee_at - off;

    Dwarf_Addr bias = 0;
    Dwarf_Die *cu = dwfl_module_addrdie(mod, ret - 1, &bias);
    Dwarf_Die *scopes = nullptr;
    const int n = cu != nullptr ? dwarf_getscopes(cu, ret - 1 - bias, &scopes) : -1;
    uint64_t target = 0;
    for (int i = 0; i < n && target == 0; ++i) {
        Dwarf_Die child;
        if (dwarf_child(&scopes[i], &child) != 0)
            continue;
        do {
            Dwarf_Addr pc = 0;
            if (is_call_site(&child) && call_site_pc(&child, &pc) && pc + bias == ret) {
                target = call_target(mod, &child, bias);
                break;
            }
        } while (dwarf_siblingof(&child, &child) == 0);
    }
    free(scopes);
    if (target == 0 || target == callee)
        return {};
    Dwfl_Module *target_mod = dwfl_addrmodule(dwfl, target);
    Dwarf_Addr tbias = 0;
    Dwarf_Die *tcu = nullptr, *tscopes = nullptr;
    bool inlined = false;
    const int tn = scopes_at(target_mod, target, &tbias, &tcu, &tscopes, &inlined);
    Dwarf_Addr site = 0;
    bool found = false;
    for (int i = 0; i < tn && !found; ++i)
        if (dwarf_tag(&tscopes[i]) == DW_TAG_subprogram)
            found = find_tail_call(target_mod, &tscopes[i], tbias, callee, &site);
    free(tscopes);
    if (!found)
        return {};
    // One frame, named for the innermost function around the tail call
    // (an inlined one, where the call was made from it), as gdb shows it.
    const uint64_t pc = site + tbias;
    Frame f = with_inlines(target_mod, pc - 1, symbolise(dwfl, pc, false)).front();
    f.inlined = false;
    f.origin = "tail call";
    return {f};
}

struct Walk {
    Session *session;
    std::vector<std::pair<uint64_t, bool>> pcs; // pc, whether it is exact
    size_t max_frames;
    bool too_long = false;
    bool i386 = false;
    // The walk reached a signal's return trampoline in a vDSO of unknown
    // code: the stack pointer there, where the kernel's signal frame is.
    std::optional<uint64_t> trampoline_sp;
};

bool in_bare_vdso(const Session &s, uint64_t pc)
{
    return pc >= s.vdso_start && pc < s.vdso_end;
}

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
    // A return into the vDSO from outside it is a signal handler's into
    // the sigreturn trampoline: nothing in the vDSO calls out.
    Dwarf_Word sp = 0;
    if (w.i386 && !w.pcs.empty() && in_bare_vdso(*w.session, pc) &&
        !in_bare_vdso(*w.session, w.pcs.back().first) && dwfl_frame_reg(state, 4, &sp) == 0) {
        w.pcs.emplace_back(pc, true);
        w.trampoline_sp = sp;
        return DWARF_CB_ABORT;
    }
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
        std::string r = "stack bytes exhausted at " + mortix_tool::hex(s.exhausted_at) + " (" +
                        std::to_string(s.stacks.of(task).size()) + " bytes from " +
                        mortix_tool::hex(task.stack_start);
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
                return "pc " + mortix_tool::hex(last.pc) + " is in " + m.path + ", which has no file";
        if (!s.read_failed)
            return "pc " + mortix_tool::hex(last.pc) + " is in no file mapping";
    }
    if (s.read_failed)
        return "memory at " + mortix_tool::hex(s.failed_at) + " is not in the snapshot";
    if (last.module.empty())
        return "pc " + mortix_tool::hex(last.pc) + " is in no file mapping";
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


// Whether addr lies in a mapping or memory image of the process.
bool mapped(const Session &s, uint64_t addr)
{
    for (const Mapping &m : s.maps)
        if (addr >= m.start && addr < m.end)
            return true;
    for (const MemoryImage &img : s.process->images)
        if (addr >= img.start && addr - img.start < img.bytes.size())
            return true;
    return false;
}

// Whether the bytes just before a return address end in a call
// instruction (x86): E8 rel32, or FF /2 in any of its operand forms.
// before[i] is the byte at the address - n + i.
bool after_call(const uint8_t *before, size_t n)
{
    auto at = [&](size_t back) { return back <= n ? before[n - back] : -1; };
    if (at(5) == 0xe8)
        return true;
    for (size_t len : {2, 3, 4, 6, 7}) {
        if (at(len) != 0xff)
            continue;
        const int modrm = at(len - 1);
        if ((modrm & 0x38) != 0x10)
            continue;
        const int mod = modrm >> 6, rm = modrm & 7;
        size_t want = 2;
        if (mod == 3)
            want = 2;
        else if (mod == 0)
            want = rm == 5 ? 6 : rm == 4 ? ((at(len - 2) & 7) == 5 ? 7 : 3) : 2;
        else
            want = (mod == 1 ? 3 : 6) + (rm == 4 ? 1 : 0);
        if (want == len)
            return true;
    }
    return false;
}

// Whether value may be a return address: inside an executable segment of
// its module's file and, on x86, just after a call.
bool return_address(Dwfl *dwfl, uint64_t value, bool x86)
{
    if (value == 0)
        return false;
    Dwfl_Module *mod = dwfl_addrmodule(dwfl, value - 1);
    Dwarf_Addr bias = 0;
    Elf *elf = mod != nullptr ? dwfl_module_getelf(mod, &bias) : nullptr;
    if (elf == nullptr)
        return false;
    uint8_t b[7] = {};
    uint32_t flags = 0;
    for (size_t n = sizeof b; n > 0; --n)
        if (segment_bytes(elf, value - bias - n, b + sizeof b - n, n, 0, &flags))
            return (flags & PF_X) != 0 && (!x86 || after_call(b + sizeof b - n, n));
    return false;
}

// task as it was just before the call to its pc: the return address at
// slot popped off the stack into the pc.
Task called_from(const Task &task, uint64_t return_address, uint64_t slot)
{
    Task t = task;
    if (t.arch == MORTIX_ARCH_X86_64 && t.regs.size() == sizeof(pt_regs_x86_64_t)) {
        pt_regs_x86_64_t g;
        std::memcpy(&g, t.regs.data(), sizeof g);
        g.rip = return_address;
        g.rsp = slot + 8;
        std::memcpy(t.regs.data(), &g, sizeof g);
    } else if (t.arch == MORTIX_ARCH_I386 && t.regs.size() == sizeof(pt_regs_i386_t)) {
        pt_regs_i386_t g;
        std::memcpy(&g, t.regs.data(), sizeof g);
        g.eip = static_cast<uint32_t>(return_address);
        g.esp = static_cast<uint32_t>(slot + 4);
        std::memcpy(t.regs.data(), &g, sizeof g);
    }
    return t;
}

// Where a pc has no code to unwind by, its caller's return address on
// the stack, and at which slot: at the stack pointer after a call through
// NULL or a wild pointer (a pc in no mapping); among the few words the
// 32-bit vDSO's system-call entry pushes, when the vDSO's code is unknown.
bool caller_on_stack(Session &s, Dwfl *dwfl, uint64_t pc, uint64_t sp, Dwarf_Word *caller, uint64_t *slot)
{
    const size_t words = in_bare_vdso(s, pc) ? 4 : mapped(s, pc) ? 0 : 1;
    for (size_t k = 0; k < words; ++k) {
        *slot = sp + k * s.word_size;
        if (read_stack(s, *slot, caller) && return_address(dwfl, *caller, true))
            return true;
    }
    return false;
}

// How a frame found by caller_on_stack() is shown: "sp" when the call
// left it right there, else a guess at its offset.
void mark_found_on_stack(Frame &f, uint64_t sp, uint64_t slot)
{
    if (slot == sp) {
        f.origin = "sp";
        return;
    }
    char origin[32];
    std::snprintf(origin, sizeof origin, "sp+0x%" PRIx64, slot - sp);
    f.origin = origin;
    f.approximate = true;
}

// The frames left when unwinding gave only the pc: the stack words that
// can be return addresses, marked approximate.
constexpr size_t kScanFrames = 16;

void scan_stack(Session &s, Dwfl *dwfl, const Task &task, Backtrace &bt)
{
    const size_t word = bt.address_bits / 8;
    const bool x86 = task.arch == MORTIX_ARCH_X86_64 || task.arch == MORTIX_ARCH_I386;
    const std::vector<uint8_t> &stack = s.stacks.of(task);
    size_t found = 0;
    for (size_t off = 0; off + word <= stack.size() && found < kScanFrames; off += word) {
        uint64_t v = 0;
        std::memcpy(&v, stack.data() + off, word);
        if (!return_address(dwfl, v, x86))
            continue;
        Frame f = symbolise(dwfl, v, false);
        f.approximate = true;
        char origin[32];
        std::snprintf(origin, sizeof origin, "sp+0x%zx", off);
        f.origin = origin;
        bt.frames.push_back(std::move(f));
        ++found;
    }
}

// The registers a signal interrupted, from the i386 kernel's signal frame
// at sp (the handler's return address popped): a sigcontext after the
// signal number, or in a frame with siginfo (whose pointers to its
// siginfo and ucontext point just above), the one in the ucontext.
bool interrupted_task(Session &s, const Task &task, uint64_t sp, Task *out)
{
    constexpr uint64_t kSiginfo = 128, kUcontextHead = 20;
    auto word = [&](uint64_t at, uint32_t *v) {
        Dwarf_Word w = 0;
        if (!read_stack(s, at, &w))
            return false;
        *v = static_cast<uint32_t>(w);
        return true;
    };
    uint32_t pinfo = 0, puc = 0;
    uint64_t sc = sp + 4;
    if (word(sp + 4, &pinfo) && word(sp + 8, &puc) && pinfo == sp + 12 && puc == sp + 12 + kSiginfo)
        sc = puc + kUcontextHead;
    // gs fs es ds edi esi ebp esp ebx edx ecx eax trapno err eip cs eflags esp_at_signal ss
    uint32_t v[19];
    for (size_t k = 0; k < 19; ++k)
        if (!word(sc + 4 * k, &v[k]))
            return false;
    pt_regs_i386_t g{};
    g.xfs = v[1];
    g.xes = v[2];
    g.xds = v[3];
    g.edi = v[4];
    g.esi = v[5];
    g.ebp = v[6];
    g.esp = v[7];
    g.ebx = v[8];
    g.edx = v[9];
    g.ecx = v[10];
    g.eax = v[11];
    g.orig_eax = UINT32_MAX;
    g.eip = v[14];
    g.xcs = v[15];
    g.eflags = v[16];
    g.xss = v[18];
    if ((!mapped(s, g.eip) && !in_bare_vdso(s, g.eip)) || g.esp < sp || task.regs.size() != sizeof g)
        return false;
    *out = task;
    std::memcpy(out->regs.data(), &g, sizeof g);
    return true;
}

std::vector<Backtrace> unwind_maps(const Process &process, std::vector<Mapping> maps,
                                   const UnwindOptions &options, bool scan, const Mapping *vdso_span = nullptr)
{
    elf_version(EV_CURRENT);
    Session s(process);
    s.options = &options;
    s.maps = std::move(maps);
    if (vdso_span != nullptr) {
        s.vdso_start = vdso_span->start;
        s.vdso_end = vdso_span->end;
    }
    std::stable_sort(s.maps.begin(), s.maps.end(),
                     [](const Mapping &a, const Mapping &b) { return a.start < b.start; });
    for (const Task &t : process.tasks)
        s.by_stack.push_back(&t);
    std::sort(s.by_stack.begin(), s.by_stack.end(),
              [](const Task *a, const Task *b) { return a->stack_start < b->stack_start; });
    for (size_t i = 0; i < process.tasks.size(); ++i)
        s.threads.push_back(ThreadRef{&s, i});

    // The path is the standard lookup's, used only with --debuginfod.
    std::string debug_path = options.sysroot + "/usr/lib/debug";
    char *debug_path_p = debug_path.data();
    const Dwfl_Callbacks callbacks = {find_elf, find_debuginfo, dwfl_offline_section_address,
                                      &debug_path_p};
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
            // A pc in no mapping (a call through NULL or a wild pointer):
            // on x86 the call left the caller's return address at the
            // stack pointer, and the walk goes on from there.
            Dwarf_Word caller = 0;
            uint64_t slot = 0;
            const bool restart = caller_on_stack(s, dwfl.get(), regs.pc, regs.sp, &caller, &slot);
            if (restart)
                s.restarted[i] = called_from(task, caller, slot);
            s.stack_exhausted = false;
            s.read_failed = false;
            Walk w{&s, {}, options.max_frames, false, false, std::nullopt};
            w.i386 = task.arch == MORTIX_ARCH_I386;
            int rc = dwfl_getthread_frames(dwfl.get(), static_cast<pid_t>(i + 1), on_frame, &w);
            if (restart && !w.pcs.empty()) {
                w.pcs.front().second = false;
                w.pcs.insert(w.pcs.begin(), {regs.pc, true});
            }
            // libdwfl calls a pc exact also when it cannot step past it:
            // the last frame's past the first is a return address.
            if (w.pcs.size() > 1 && !w.trampoline_sp)
                w.pcs.back().second = false;
            // Past a signal trampoline that has no CFI here: on from the
            // interrupted registers, the frame after it exact.
            size_t joined = 0, hop_at = 0;
            uint64_t hop_sp = 0, hop_slot = 0;
            Task interrupted;
            if (w.trampoline_sp && interrupted_task(s, task, *w.trampoline_sp, &interrupted)) {
                const EntryRegs ir = read_entry_regs(interrupted.arch, interrupted.regs);
                Dwarf_Word hop = 0;
                const bool hops = caller_on_stack(s, dwfl.get(), ir.pc, ir.sp, &hop, &hop_slot);
                s.restarted[i] = hops ? called_from(interrupted, hop, hop_slot) : interrupted;
                Walk after{&s, {}, options.max_frames - w.pcs.size(), false, false, std::nullopt};
                rc = dwfl_getthread_frames(dwfl.get(), static_cast<pid_t>(i + 1), on_frame, &after);
                s.restarted.erase(i);
                if (hops && !after.pcs.empty()) {
                    after.pcs.front().second = false;
                    after.pcs.insert(after.pcs.begin(), {ir.pc, true});
                }
                if (after.pcs.size() > 1)
                    after.pcs.back().second = false;
                joined = w.pcs.size();
                if (hops) {
                    hop_at = joined + 1;
                    hop_sp = ir.sp;
                }
                w.pcs.insert(w.pcs.end(), after.pcs.begin(), after.pcs.end());
                w.too_long = after.too_long;
            }
            // A return address in no mapping is where the walk read past
            // the outermost frame (an entry point's argc, a zero), not a
            // caller.
            std::string past_end;
            for (size_t k = 1; k < w.pcs.size(); ++k)
                if (!mapped(s, w.pcs[k].first) && !in_bare_vdso(s, w.pcs[k].first)) {
                    past_end = "return address " + mortix_tool::hex(w.pcs[k].first) + " is in no mapping";
                    w.pcs.resize(k);
                    break;
                }
            for (size_t n = 0; n < w.pcs.size(); ++n) {
                const auto &key = w.pcs[n];
                auto it = s.frames.find(key);
                if (it == s.frames.end()) {
                    const uint64_t at = key.second || key.first == 0 ? key.first : key.first - 1;
                    it = s.frames.emplace(key, with_inlines(dwfl_addrmodule(dwfl.get(), at), at,
                                                            symbolise(dwfl.get(), key.first, key.second)))
                             .first;
                }
                if (n > 0 && !key.second) {
                    const auto &prev = w.pcs[n - 1];
                    const uint64_t prev_at = prev.second || prev.first == 0 ? prev.first : prev.first - 1;
                    auto tail = s.tail_calls.find({prev_at, key.first});
                    if (tail == s.tail_calls.end())
                        tail = s.tail_calls
                                   .emplace(std::make_pair(prev_at, key.first),
                                            tail_call_between(dwfl.get(), prev_at, key.first))
                                   .first;
                    bt.frames.insert(bt.frames.end(), tail->second.begin(), tail->second.end());
                }
                const size_t first = bt.frames.size();
                bt.frames.insert(bt.frames.end(), it->second.begin(), it->second.end());
                // libdwfl calls a signal frame's pc exact, and the pc of the
                // code it interrupted: a run of two such past the first
                // frame starts at the signal's return trampoline.
                if (bt.frames.back().module.empty() && in_bare_vdso(s, key.first)) {
                    bt.frames.back().module = "[vdso]";
                    bt.frames.back().offset = key.first - s.vdso_start;
                }
                if (n > 0 && key.second && n + 1 < w.pcs.size() && w.pcs[n + 1].second)
                    bt.frames.back().origin = kSignalFrame;
                // A step from a pc that no CFI describes followed the frame
                // pointer: a guess.
                if (restart && n == 1) {
                    mark_found_on_stack(bt.frames[first], regs.sp, slot);
                } else if (hop_at != 0 && n == hop_at) {
                    mark_found_on_stack(bt.frames[first], hop_sp, hop_slot);
                } else if (n > 0 && n != joined) {
                    const uint64_t prev = w.pcs[n - 1].first;
                    if (!has_cfi(dwfl.get(), w.pcs[n - 1].second || prev == 0 ? prev : prev - 1))
                        for (size_t k = first; k < bt.frames.size(); ++k) {
                            bt.frames[k].approximate = true;
                            bt.frames[k].origin = "fp";
                        }
                }
            }
            if (w.too_long)
                bt.stop_reason = "more than " + std::to_string(options.max_frames) + " frames";
            else if (!past_end.empty())
                bt.stop_reason = past_end;
            else if (rc != 0 || s.read_failed)
                bt.stop_reason = stop_reason(s, dwfl.get(), task, bt);
            if (scan && bt.frames.size() == 1 && !bt.stop_reason.empty()) {
                scan_stack(s, dwfl.get(), task, bt);
                if (bt.frames.size() > 1)
                    bt.stop_reason += "; the frames after #0 are stack words that may be return addresses";
            }
        }
        out.push_back(std::move(bt));
    }
    return out;
}

// The loaded segments of an ELF file, relative to its lowest page.
struct Layout {
    uint64_t extent = 0;
    std::vector<uint64_t> starts; // where a mapping of the file may begin
    std::vector<std::pair<uint64_t, uint64_t>> code; // executable [from, to)
};

constexpr uint64_t kPage = 4096;

bool layout_of(const std::string &root, const std::string &path, Layout *out)
{
    std::string problem;
    const int fd = open_in_root(root, path, &problem);
    if (fd < 0)
        return false;
    Elf *elf = elf_begin(fd, ELF_C_READ_MMAP, nullptr);
    size_t phnum = 0;
    bool ok = elf != nullptr && elf_kind(elf) == ELF_K_ELF && elf_getphdrnum(elf, &phnum) == 0;
    uint64_t lo = UINT64_MAX, hi = 0;
    std::vector<GElf_Phdr> loads, relro;
    for (size_t i = 0; ok && i < phnum; ++i) {
        GElf_Phdr ph;
        if (gelf_getphdr(elf, static_cast<int>(i), &ph) == nullptr)
            continue;
        if (ph.p_type == PT_GNU_RELRO)
            relro.push_back(ph);
        if (ph.p_type != PT_LOAD)
            continue;
        if (ph.p_memsz > (UINT64_MAX - ph.p_vaddr) / 2) {
            ok = false;
            break;
        }
        loads.push_back(ph);
        lo = std::min(lo, ph.p_vaddr & ~(kPage - 1));
        hi = std::max(hi, (ph.p_vaddr + ph.p_memsz + kPage - 1) & ~(kPage - 1));
    }
    elf_end(elf);
    close(fd);
    if (!ok || loads.empty() || hi - lo > UINT32_MAX)
        return false;
    out->extent = hi - lo;
    for (const GElf_Phdr &ph : loads) {
        out->starts.push_back((ph.p_vaddr & ~(kPage - 1)) - lo);
        if (ph.p_flags & PF_X)
            out->code.emplace_back(ph.p_vaddr - lo, ph.p_vaddr + ph.p_memsz - lo);
    }
    // The loader makes the read-only part of a writable segment a
    // mapping of its own.
    for (const GElf_Phdr &ph : relro)
        if (ph.p_vaddr >= lo && ph.p_vaddr - lo < out->extent)
            out->starts.push_back(((ph.p_vaddr + ph.p_memsz + kPage - 1) & ~(kPage - 1)) - lo);
    return true;
}

bool in_code(const Layout &l, uint64_t off)
{
    for (const auto &c : l.code)
        if (off >= c.first && off < c.second)
            return true;
    return false;
}

} // namespace

std::vector<Backtrace> unwind(const Process &process, const UnwindOptions &options)
{
    return unwind_maps(process, process.maps, options, false);
}

std::vector<Backtrace> unwind_device(const Process &process, const DeviceMap &map,
                                     const UnwindOptions &options)
{
    elf_version(EV_CURRENT);
    // The values a module's high half is taken from: each task's pc and
    // stack words.  The words are read in place, never gathered: a few
    // thousand tasks' stacks would be held twice over.
    bool is64 = false;
    std::vector<uint64_t> pcs;
    for (const Task &t : process.tasks) {
        const EntryRegs regs = read_entry_regs(t.arch, t.regs);
        if (!regs.error.empty())
            continue;
        is64 = is64 || t.arch == MORTIX_ARCH_X86_64;
        pcs.push_back(regs.pc);
        if (regs.lr)
            pcs.push_back(*regs.lr);
    }
    StackBytes stacks(process);
    auto for_each_word = [&process, &stacks](auto fn) {
        for (const Task &t : process.tasks) {
            if (!read_entry_regs(t.arch, t.regs).error.empty())
                continue;
            const size_t word = address_bits(t.arch) / 8;
            const std::vector<uint8_t> &stack = stacks.of(t);
            for (size_t off = 0; off + word <= stack.size(); off += word) {
                uint64_t v = 0;
                std::memcpy(&v, stack.data() + off, word);
                fn(v);
            }
        }
    };

    std::vector<const DeviceMapEntry *> sorted;
    for (const DeviceMapEntry &e : map)
        sorted.push_back(&e);
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const DeviceMapEntry *a, const DeviceMapEntry *b) { return a->start < b->start; });
    std::map<std::string, std::vector<uint32_t>> starts; // by name, ascending
    for (const DeviceMapEntry *e : sorted)
        if (!e->name.empty() && e->name[0] == '/')
            starts[e->name].push_back(e->start);

    // Where a value lands in a module of base_low and extent: the module's
    // full base, if the value lies inside it.
    auto base_for = [is64](uint64_t v, uint32_t base_low, uint64_t extent) -> std::optional<uint64_t> {
        const uint64_t d = is64 ? static_cast<uint32_t>(v - base_low) : v - base_low;
        if (d >= extent || (!is64 && v > UINT32_MAX))
            return std::nullopt;
        return v - d;
    };

    std::vector<Mapping> maps;
    // Without a file to go by: only the span holding a pc, up to the next
    // mapping's start, as module + offset.
    auto add_span = [&](const std::string &name, const std::string &problem) {
        const uint32_t base_low = starts[name].front();
        for (const uint64_t pc : pcs) {
            const uint32_t low = static_cast<uint32_t>(pc);
            auto next = std::upper_bound(sorted.begin(), sorted.end(), low,
                                         [](uint32_t a, const DeviceMapEntry *e) { return a < e->start; });
            if (next == sorted.begin() || next == sorted.end() || (*(next - 1))->name != name ||
                (!is64 && pc > UINT32_MAX))
                continue;
            const uint64_t b = pc - (low - base_low);
            Mapping m{b, b + ((*next)->start - base_low), 0, "r-xp", name, {}, problem};
            maps.push_back(std::move(m));
            return;
        }
    };
    for (const auto &[name, lows] : starts) {
        const uint32_t base_low = lows.front();
        Layout layout;
        if (!options.no_files && layout_of(options.sysroot, name, &layout)) {
            // The map must agree with the file's segments.
            bool agrees = true;
            for (const uint32_t st : lows)
                agrees = agrees && std::find(layout.starts.begin(), layout.starts.end(),
                                             static_cast<uint64_t>(st - base_low)) != layout.starts.end();
            if (!agrees) {
                add_span(name, "the device map's mappings of " + name +
                                   " disagree with that file's segments (another build?)");
                continue;
            }
            // The base that puts the pc, else the most return addresses,
            // into the file's code.
            std::map<uint64_t, size_t> votes;
            std::optional<uint64_t> chosen;
            for (const uint64_t pc : pcs)
                if (auto b = base_for(pc, base_low, layout.extent); b && in_code(layout, pc - *b))
                    chosen = b;
            for_each_word([&](uint64_t v) {
                if (auto b = base_for(v, base_low, layout.extent); b && in_code(layout, v - *b))
                    ++votes[*b];
            });
            if (!chosen)
                for (const auto &[b, n] : votes)
                    if (!chosen || n > votes[*chosen])
                        chosen = b;
            if (chosen)
                maps.push_back({*chosen, *chosen + layout.extent, 0, "r-xp", name, {}, ""});
            continue;
        }
        add_span(name, "");
    }
    std::sort(maps.begin(), maps.end(), [](const Mapping &a, const Mapping &b) { return a.start < b.start; });
    // Overlapping modules cannot both be right: keep neither's overlap.
    for (size_t i = 1; i < maps.size(); ++i)
        if (maps[i].start < maps[i - 1].end)
            maps[i - 1].end = maps[i].start;
    // A 32-bit vDSO, by the span up to the next mapping's start: its code
    // is not in the messages, but a return into it is a signal's.
    Mapping vdso;
    for (size_t k = 0; !is64 && k + 1 < sorted.size(); ++k)
        if (sorted[k]->name == "[vdso]") {
            vdso.start = sorted[k]->start;
            vdso.end = sorted[k + 1]->start;
        }
    return unwind_maps(process, std::move(maps), options, true, vdso.end > vdso.start ? &vdso : nullptr);
}

} // namespace mortix::analysis
