// Runs a report into a memory stream and hands back its exact bytes.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "msg_builder.h"
#include "mortix.h"

namespace mortix_test {

template <typename F>
std::string stream_text(F &&print)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *stream = open_memstream(&buf, &len);
    EXPECT_NE(stream, nullptr);
    if (stream == nullptr)
        return {};
    print(stream);
    std::fclose(stream);
    std::string out(buf, len);
    std::free(buf);
    return out;
}

// The report of one message.
inline std::string message_report(const Msg &m)
{
    const mortix_msg_t *msg = m.get();
    return stream_text([msg](FILE *s) { mortix_dump_logs(s, msg); });
}

// The report of one record.
inline std::string record_report(const mortix_entry_t *entry)
{
    return stream_text([entry](FILE *s) { libmortix_dump_logs(s, entry); });
}

// Total in KB that a memory-layout section shows for this many pages.
inline std::string total_kb(uint32_t pages)
{
    const unsigned long long page = static_cast<unsigned>(getpagesize());
    return std::to_string(static_cast<unsigned long long>(pages) * page / 1024u);
}

} // namespace mortix_test
