#include "debug_file.h"

#include <gelf.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <thread>
#include <functional>
#include <limits>
#include <vector>

namespace mortix::analysis {

namespace {

// Where one section's inflated bytes go in the copy.
struct Inflate {
    size_t index = 0;
    const uint8_t *from = nullptr;
    size_t from_size = 0;
    uint64_t at = 0;
    uint64_t size = 0;
    uint64_t align = 1;
    bool ok = false;
};

void inflate_into(Inflate &job, uint8_t *out)
{
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return;
    z.next_in = const_cast<Bytef *>(job.from);
    z.avail_in = static_cast<uInt>(job.from_size);
    z.next_out = out + job.at;
    z.avail_out = static_cast<uInt>(job.size);
    job.ok = inflate(&z, Z_FINISH) == Z_STREAM_END && z.avail_out == 0;
    inflateEnd(&z);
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

// Sections this large are not a debug file's: a damaged file.
constexpr uint64_t kMaxInflated = uint64_t{1} << 30;

} // namespace

int inflated_copy(Elf *elf)
{
    // A 32-bit analysis (the device's own collector) keeps its memory and
    // address space small: there libdw inflates, one section at a time.
    if (sizeof(void *) < 8)
        return -1;
    size_t raw_size = 0;
    const auto *raw = reinterpret_cast<const uint8_t *>(elf_rawfile(elf, &raw_size));
    size_t shnum = 0;
    GElf_Ehdr eh;
    if (raw == nullptr || gelf_getehdr(elf, &eh) == nullptr || elf_getshdrnum(elf, &shnum) != 0 ||
        shnum == 0 || eh.e_shnum != shnum)
        return -1;
    const bool is64 = gelf_getclass(elf) == ELFCLASS64;
    const size_t chdr_size = is64 ? sizeof(Elf64_Chdr) : sizeof(Elf32_Chdr);
    const size_t shdr_size = is64 ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);

    // The copy: the file, then each inflated section, then the section
    // headers.
    std::vector<GElf_Shdr> shdrs(shnum);
    std::vector<Inflate> jobs;
    uint64_t end = raw_size;
    for (size_t i = 0; i < shnum; ++i) {
        Elf_Scn *scn = elf_getscn(elf, i);
        if (scn == nullptr || gelf_getshdr(scn, &shdrs[i]) == nullptr)
            return -1;
        const GElf_Shdr &sh = shdrs[i];
        if ((sh.sh_flags & SHF_COMPRESSED) == 0 || sh.sh_type == SHT_NOBITS)
            continue;
        GElf_Chdr ch;
        if (gelf_getchdr(scn, &ch) == nullptr || ch.ch_type != ELFCOMPRESS_ZLIB || ch.ch_size > kMaxInflated ||
            sh.sh_offset > raw_size || sh.sh_size > raw_size - sh.sh_offset || sh.sh_size < chdr_size ||
            sh.sh_size > kMaxInflated)
            return -1;
        Inflate job;
        job.index = i;
        job.from = raw + sh.sh_offset + chdr_size;
        job.from_size = sh.sh_size - chdr_size;
        job.align = ch.ch_addralign > 0 && ch.ch_addralign <= 4096 ? ch.ch_addralign : 1;
        job.at = (end + job.align - 1) / job.align * job.align;
        job.size = ch.ch_size;
        end = job.at + job.size;
        jobs.push_back(job);
    }
    if (jobs.empty() || end > 4 * kMaxInflated)
        return -1;
    const uint64_t shoff = (end + 7) & ~uint64_t{7};
    const uint64_t total64 = shoff + shnum * shdr_size;
    if (total64 > std::numeric_limits<size_t>::max() / 2)
        return -1;
    const size_t total = static_cast<size_t>(total64);
    const int fd = memfd_create("debug", MFD_CLOEXEC);
    if (fd < 0)
        return -1;
    void *map = ftruncate(fd, static_cast<off_t>(total)) == 0
                    ? mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0)
                    : MAP_FAILED;
    if (map == MAP_FAILED) {
        close(fd);
        return -1;
    }
    // The file but for its compressed sections, which nothing reads now.
    Copy out{static_cast<uint8_t *>(map), total};
    uint64_t from = 0;
    for (const Inflate &job : jobs) {
        const GElf_Shdr &sh = shdrs[job.index];
        if (sh.sh_offset > from)
            std::memcpy(out.data() + from, raw + from, sh.sh_offset - from);
        from = std::max(from, sh.sh_offset + sh.sh_size);
    }
    if (raw_size > from)
        std::memcpy(out.data() + from, raw + from, raw_size - from);

    std::vector<std::thread> threads;
    for (size_t k = 1; k < jobs.size(); ++k)
        threads.emplace_back(inflate_into, std::ref(jobs[k]), out.data());
    inflate_into(jobs[0], out.data());
    for (std::thread &t : threads)
        t.join();
    for (const Inflate &job : jobs) {
        if (!job.ok) {
            close(fd);
            return -1;
        }
        GElf_Shdr &sh = shdrs[job.index];
        sh.sh_flags &= ~static_cast<GElf_Xword>(SHF_COMPRESSED);
        sh.sh_offset = job.at;
        sh.sh_size = job.size;
        sh.sh_addralign = job.align;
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
                close(fd);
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
    return fd;
}

} // namespace mortix::analysis
