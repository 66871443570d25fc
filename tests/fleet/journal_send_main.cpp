// Sends the journal entry of the stored crash in ID.json, then the short
// entry of one repeat counted on it: what the collector's store sends.
#include <cstdio>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "journal.h"

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: fleet_journal_send ID.json\n");
        return 2;
    }
    std::ifstream in(argv[1]);
    std::stringstream text;
    text << in.rdbuf();
    const auto doc = nlohmann::ordered_json::parse(text.str(), nullptr, false);
    if (doc.is_discarded()) {
        std::fprintf(stderr, "%s: not JSON\n", argv[1]);
        return 1;
    }
    using namespace mortix_tool;
    const auto summary = crash_summary(doc, 0);
    std::string err;
    if (!journal_send(journal_fields(summary, doc), JournalMode::Yes, &err) ||
        !journal_send(journal_repeat_fields(summary), JournalMode::Yes, &err)) {
        std::fprintf(stderr, "%s\n", err.c_str());
        return 1;
    }
    return 0;
}
