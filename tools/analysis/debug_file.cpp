#include "debug_file.h"

#include <gelf.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <thread>
#include <functional>
#include <limits>
#include <vector>

#include "read_at.h"

namespace mortix::analysis {

namespace {

// Where one section's inflated bytes go in the copy.
struct Inflate {
    size_t index = 0;
    uint64_t from = 0; // file offset of the compressed bytes
    uint64_t from_size = 0;
    uint64_t at = 0;
    uint64_t size = 0;
    uint64_t align = 1;
    bool ok = false;
};

// What is read of the compressed bytes at a time.
constexpr uint64_t kReadPiece = 256 * 1024;

// Sections this large are not a debug file's: a damaged file.
constexpr uint64_t kMaxInflated = uint64_t{1} << 30;

// The compressed bytes are read from the file a piece at a time, so that
// they are never resident beside what they inflate to.
void inflate_into(Inflate &job, int fd, uint8_t *out)
{
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return;
    std::vector<uint8_t> in(std::min<uint64_t>(job.from_size, kReadPiece));
    z.next_out = out + job.at;
    z.avail_out = static_cast<uInt>(job.size);
    uint64_t done = 0;
    int rc = Z_OK;
    while (rc == Z_OK && done < job.from_size) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(job.from_size - done, in.size()));
        const ssize_t got = pread(fd, in.data(), want, static_cast<off_t>(job.from + done));
        if (got <= 0)
            break;
        done += static_cast<uint64_t>(got);
        z.next_in = in.data();
        z.avail_in = static_cast<uInt>(got);
        rc = inflate(&z, Z_NO_FLUSH);
    }
    job.ok = rc == Z_STREAM_END && z.avail_out == 0;
    inflateEnd(&z);
}

// Sections that nothing of the analysis reads (variables' locations,
// macros, name indexes): left out of the copy, they cost no memory.
bool unread(const char *name)
{
    static const char *const kUnread[] = {".debug_loclists",  ".debug_loc",          ".debug_macro",
                                          ".debug_macinfo",   ".debug_pubnames",     ".debug_pubtypes",
                                          ".debug_gnu_pubnames", ".debug_gnu_pubtypes"};
    for (const char *u : kUnread)
        if (name != nullptr && std::strcmp(name, u) == 0)
            return true;
    return false;
}

// The anonymous file's bytes while they are written.
class Copy {
public:
    Copy(uint8_t *p, size_t n) : p_(p), n_(n) {}
    ~Copy() { munmap(p_, n_); }
    Copy(const Copy &) = delete;
    Copy &operator=(const Copy &) = delete;
    uint8_t *data() const { return p_; }

private:
    uint8_t *p_;
    size_t n_;
};

} // namespace

int inflated_copy(Elf *elf, int fd)
{
    size_t shnum = 0, shstrndx = 0;
    GElf_Ehdr eh;
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || gelf_getehdr(elf, &eh) == nullptr ||
        elf_getshdrnum(elf, &shnum) != 0 || shnum == 0 || eh.e_shnum != shnum ||
        elf_getshdrstrndx(elf, &shstrndx) != 0)
        return -1;
    const uint64_t raw_size = static_cast<uint64_t>(st.st_size);
    const bool is64 = gelf_getclass(elf) == ELFCLASS64;
    const size_t chdr_size = is64 ? sizeof(Elf64_Chdr) : sizeof(Elf32_Chdr);
    const size_t shdr_size = is64 ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);

    // The copy: the file, then each inflated section, then the section
    // headers.
    std::vector<GElf_Shdr> shdrs(shnum);
    std::vector<Inflate> jobs;
    std::vector<size_t> dropped;
    std::vector<std::pair<uint64_t, uint64_t>> skip; // [begin, end) of each section not copied as it is
    uint64_t end = raw_size;
    for (size_t i = 0; i < shnum; ++i) {
        Elf_Scn *scn = elf_getscn(elf, i);
        if (scn == nullptr || gelf_getshdr(scn, &shdrs[i]) == nullptr)
            return -1;
        const GElf_Shdr &sh = shdrs[i];
        if (sh.sh_type == SHT_NOBITS)
            continue;
        if (sh.sh_offset > raw_size || sh.sh_size > raw_size - sh.sh_offset)
            return -1;
        if (unread(elf_strptr(elf, shstrndx, sh.sh_name))) {
            dropped.push_back(i);
            skip.emplace_back(sh.sh_offset, sh.sh_offset + sh.sh_size);
            continue;
        }
        if ((sh.sh_flags & SHF_COMPRESSED) == 0)
            continue;
        GElf_Chdr ch;
        if (gelf_getchdr(scn, &ch) == nullptr || ch.ch_type != ELFCOMPRESS_ZLIB || ch.ch_size > kMaxInflated ||
            sh.sh_size < chdr_size || sh.sh_size > kMaxInflated)
            return -1;
        Inflate job;
        job.index = i;
        job.from = sh.sh_offset + chdr_size;
        job.from_size = sh.sh_size - chdr_size;
        job.align = ch.ch_addralign > 0 && ch.ch_addralign <= 4096 ? ch.ch_addralign : 1;
        job.at = (end + job.align - 1) / job.align * job.align;
        job.size = ch.ch_size;
        end = job.at + job.size;
        jobs.push_back(job);
        skip.emplace_back(sh.sh_offset, sh.sh_offset + sh.sh_size);
    }
    if (jobs.empty() || end > 4 * kMaxInflated)
        return -1;
    const uint64_t shoff = (end + 7) & ~uint64_t{7};
    const uint64_t total64 = shoff + shnum * shdr_size;
    if (total64 > std::numeric_limits<size_t>::max() / 4)
        return -1;
    const size_t total = static_cast<size_t>(total64);
    const int out_fd = memfd_create("debug", MFD_CLOEXEC);
    if (out_fd < 0)
        return -1;
    void *map = ftruncate(out_fd, static_cast<off_t>(total)) == 0
                    ? mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, out_fd, 0)
                    : MAP_FAILED;
    if (map == MAP_FAILED) {
        close(out_fd);
        return -1;
    }
    // The file but for its compressed sections, which nothing reads now:
    // never written, their pages take no memory.
    Copy out{static_cast<uint8_t *>(map), total};
    std::sort(skip.begin(), skip.end());
    skip.emplace_back(raw_size, raw_size);
    uint64_t from = 0;
    for (const auto &[b, e] : skip) {
        if (b > from && !mortix_tool::pread_all(fd, out.data() + from, static_cast<size_t>(b - from), from)) {
            close(out_fd);
            return -1;
        }
        from = std::max(from, e);
    }

    // Where there is address space to spare, a thread per section; a
    // 32-bit analysis (the device's own collector) inflates one at a time.
    const bool parallel = sizeof(void *) >= 8;
    std::vector<std::thread> threads;
    for (size_t k = 1; k < jobs.size(); ++k) {
        if (parallel)
            threads.emplace_back(inflate_into, std::ref(jobs[k]), fd, out.data());
        else
            inflate_into(jobs[k], fd, out.data());
    }
    inflate_into(jobs[0], fd, out.data());
    for (std::thread &t : threads)
        t.join();
    for (const Inflate &job : jobs) {
        if (!job.ok) {
            close(out_fd);
            return -1;
        }
        GElf_Shdr &sh = shdrs[job.index];
        sh.sh_flags &= ~static_cast<GElf_Xword>(SHF_COMPRESSED);
        sh.sh_offset = job.at;
        sh.sh_size = job.size;
        sh.sh_addralign = job.align;
    }
    for (size_t i : dropped) {
        shdrs[i].sh_type = SHT_NOBITS;
        shdrs[i].sh_flags &= ~static_cast<GElf_Xword>(SHF_COMPRESSED);
        shdrs[i].sh_size = 0;
    }

    // The headers in the file's own class; the ELF header points to them.
    for (size_t i = 0; i < shnum; ++i) {
        const GElf_Shdr &g = shdrs[i];
        uint8_t *to = out.data() + shoff + i * shdr_size;
        if (is64) {
            const Elf64_Shdr s{g.sh_name,   g.sh_type, g.sh_flags, g.sh_addr,      g.sh_offset,
                               g.sh_size,   g.sh_link, g.sh_info,  g.sh_addralign, g.sh_entsize};
            std::memcpy(to, &s, sizeof s);
        } else {
            const Elf32_Shdr s{g.sh_name,
                               g.sh_type,
                               static_cast<Elf32_Word>(g.sh_flags),
                               static_cast<Elf32_Addr>(g.sh_addr),
                               static_cast<Elf32_Off>(g.sh_offset),
                               static_cast<Elf32_Word>(g.sh_size),
                               g.sh_link,
                               g.sh_info,
                               static_cast<Elf32_Word>(g.sh_addralign),
                               static_cast<Elf32_Word>(g.sh_entsize)};
            if (shoff > UINT32_MAX || g.sh_offset > UINT32_MAX || g.sh_size > UINT32_MAX) {
                close(out_fd);
                return -1;
            }
            std::memcpy(to, &s, sizeof s);
        }
    }
    if (is64) {
        Elf64_Ehdr e;
        std::memcpy(&e, out.data(), sizeof e);
        e.e_shoff = shoff;
        std::memcpy(out.data(), &e, sizeof e);
    } else {
        Elf32_Ehdr e;
        std::memcpy(&e, out.data(), sizeof e);
        e.e_shoff = static_cast<Elf32_Off>(shoff);
        std::memcpy(out.data(), &e, sizeof e);
    }
    return out_fd;
}

} // namespace mortix::analysis
