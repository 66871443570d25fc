// A debug file whose compressed sections the analysis inflates before
// libdw reads it (tools/analysis/debug_file.h): any bytes as an ELF file.
#include <libelf.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "debug_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    elf_version(EV_CURRENT);
    std::vector<char> image(data, data + size);
    Elf *elf = elf_memory(image.data(), image.size());
    if (elf == nullptr)
        return 0;
    const int fd = mortix::analysis::inflated_copy(elf);
    if (fd >= 0) {
        // What libdw is then given must be an ELF file again.
        Elf *copy = elf_begin(fd, ELF_C_READ, nullptr);
        elf_end(copy);
        close(fd);
    }
    elf_end(elf);
    return 0;
}
