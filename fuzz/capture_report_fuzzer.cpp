// A capture file through the report verb's own code: the capture reader,
// the intake, and the text, JSON or traced report of every record, with
// the store emptied at the end as the verb leaves it.  The first input
// byte picks the output form; the rest is the file.  Reports go to
// /dev/null; run with -close_fd_mask=2 to silence the error lines too.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mortix.h"
#include "tool.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const int fd = memfd_create("capture", MFD_CLOEXEC);
    if (fd < 0)
        return 0;
    size_t done = 0;
    while (done < size - 1) {
        const ssize_t n = write(fd, data + 1 + done, size - 1 - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    std::vector<std::string> args{"report"};
    switch (data[0] % 3) {
    case 1:
        args.push_back("--json");
        break;
    case 2:
        args.push_back("--trace");
        break;
    default:
        break;
    }
    args.push_back(path);
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    mortix_tool::report_main(static_cast<int>(args.size()), argv.data());
    close(fd);
    // The verb releases every record it filed, whatever the input.
    if (database != nullptr && database->next != nullptr)
        std::abort();
    return 0;
}
