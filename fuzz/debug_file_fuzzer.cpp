// A debug file whose compressed sections the analysis inflates before
// libdw reads it (tools/analysis/debug_file.h): any bytes as an ELF file.
#include <libelf.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "debug_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    elf_version(EV_CURRENT);
    // A file, as the analysis opens debug files: the copy reads from it.
    const int file = memfd_create("fuzz", MFD_CLOEXEC);
    if (file < 0 || write(file, data, size) != static_cast<ssize_t>(size)) {
        if (file >= 0)
            close(file);
        return 0;
    }
    Elf *elf = elf_begin(file, ELF_C_READ_MMAP, nullptr);
    if (elf == nullptr) {
        close(file);
        return 0;
    }
    const int fd = mortix::analysis::inflated_copy(elf, file);
    if (fd >= 0) {
        // What libdw is then given must be an ELF file again.
        Elf *copy = elf_begin(fd, ELF_C_READ, nullptr);
        elf_end(copy);
        close(fd);
    }
    elf_end(elf);
    close(file);
    return 0;
}
