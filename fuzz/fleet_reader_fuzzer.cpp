// The fleet's reader over damaged input: the first byte picks JSON lines
// (even) or the journal export format (odd), the second the size of the
// pieces the export is fed in.  Every entry that reads goes through the
// grouping and out as text, JSON and the HTML page.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fleet.h"
#include "journal.h"
#include "json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    const bool export_format = (data[0] & 1) != 0;
    const size_t chunk = 1 + data[1];
    const std::string input(reinterpret_cast<const char *>(data) + 2, size - 2);
    mortix_tool::Fleet fleet;
    if (export_format) {
        mortix_tool::ExportReader reader;
        size_t n = 0;
        reader.on_entry([&](const mortix_tool::ExportReader::Entry &e) {
            fleet.add(e, "entry " + std::to_string(++n));
        });
        std::string err;
        bool ok = true;
        for (size_t at = 0; ok && at < input.size(); at += chunk)
            ok = reader.feed(input.data() + at, std::min(chunk, input.size() - at), &err);
        if (ok)
            reader.finish(&err);
        // The whole input at once reads the same entries.
        mortix_tool::Fleet whole;
        whole.read_export_text(input, "input");
        if (whole.entries() != fleet.entries())
            std::abort();
    } else {
        fleet.read_jsonl_text(input, "input");
    }
    (void)mortix_tool::json_line(fleet.to_json());
    (void)fleet.html();
    FILE *out = std::fopen("/dev/null", "w");
    if (out != nullptr) {
        fleet.write_text(out);
        std::fclose(out);
    }
    return 0;
}
