// The spool's readers on hostile input: a crash's ID.json as list,
// retention and flood control read it (each field by its type), and a
// configuration file as the collector and the verbs load it.  The first
// input byte picks which; the rest is the document or the file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "collect_config.h"
#include "crash_doc.h"
#include "json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
    std::string err;
    if (data[0] & 1) {
        const int fd = memfd_create("collect.conf", MFD_CLOEXEC);
        if (fd < 0)
            return 0;
        if (write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
            mortix_tool::CollectConfig cfg;
            if (mortix_tool::load_config_file("/proc/self/fd/" + std::to_string(fd), &cfg, &err)) {
                // What loads prints back to what loads the same.
                mortix_tool::CollectConfig back;
                const std::string printed = mortix_tool::format_config(cfg);
                if (ftruncate(fd, 0) == 0 && pwrite(fd, printed.data(), printed.size(), 0) ==
                                                 static_cast<ssize_t>(printed.size())) {
                    if (!mortix_tool::load_config_file("/proc/self/fd/" + std::to_string(fd), &back, &err) ||
                        mortix_tool::format_config(back) != printed)
                        __builtin_trap();
                }
            }
        }
        close(fd);
        return 0;
    }
    nlohmann::ordered_json doc;
    mortix_tool::CrashId id;
    mortix_tool::parse_crash_id("20261222T101500Z--1-18446744073709551615", &id);
    if (!mortix_tool::parse_object(text, "x.json", &doc, &err))
        return 0;
    std::vector<std::string> warnings;
    const mortix_tool::CrashDoc c = mortix_tool::crash_doc(id, doc, &warnings);
    mortix_tool::json_line(mortix_tool::crash_summary(c, 0));
    return 0;
}
