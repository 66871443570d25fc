// The stack section against a plain formatter written here from the
// format (one snprintf per field, isprint per byte): random stacks of every
// length from 0 to 80 and a few large ones, at odd start addresses and
// across the wrap at 2^32; the same again in a single-byte locale where
// bytes above 0x7F are printable.
#include <gtest/gtest.h>

#include <cctype>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "report_output.h"
#include "msg_builder.h"
#include "mortix.h"

namespace {

using mortix_test::Msg;

std::string reference_stack(uint32_t arch, uint32_t sp, const std::vector<uint8_t> &bytes)
{
    // The value as the message holds it: padded with zeros to 4 bytes.
    std::vector<uint8_t> v(bytes);
    v.resize((v.size() + 3) & ~size_t{3}, 0);
    char buf[64];
    std::string out = "\n";
    std::snprintf(buf, sizeof buf, "Stack: %d bytes. %s %08X, TOP %08X\n\n", static_cast<int>(bytes.size()),
                  arch == MORTIX_ARCH_X86_64 ? "RSP" : "ESP", sp, 0u);
    out += buf;
    for (size_t off = 0; off < bytes.size(); off += 16) {
        std::snprintf(buf, sizeof buf, "0x%08X: ", static_cast<uint32_t>(sp + off));
        out += buf;
        for (size_t k = 0; k < 16; k += 4) {
            if (off + k < bytes.size()) {
                uint32_t w;
                std::memcpy(&w, &v[off + k], 4);
                std::snprintf(buf, sizeof buf, "%08X ", w);
                out += buf;
            } else {
                out += "         ";
            }
        }
        for (size_t i = off; i < off + 16 && i < bytes.size(); ++i)
            out += std::isprint(bytes[i]) ? static_cast<char>(bytes[i]) : '.';
        out += '\n';
    }
    return out;
}

// A register record that puts sp where the report takes the stack pointer.
Msg stack_msg(uint32_t arch, uint32_t sp, const std::vector<uint8_t> &bytes)
{
    Msg m(100, 0x0b, arch);
    if (arch == MORTIX_ARCH_X86_64) {
        std::vector<uint64_t> regs(21, 0);
        regs[19] = 0xFFFFFFFF00000000ull | sp; // only the low half counts
        m.u64s(MORTIX_TLV_REGS, regs);
    } else {
        std::vector<uint32_t> regs(16, 0);
        regs[14] = sp;
        m.u32s(MORTIX_TLV_REGS, regs);
    }
    return m.tlv(MORTIX_TLV_STACK, bytes);
}

std::string stack_section(const Msg &m)
{
    const std::string all = mortix_test::message_report(m);
    const size_t at = all.find("Stack: ");
    return at == std::string::npos ? all : "\n" + all.substr(at);
}

void compare_all(std::mt19937 &rng)
{
    const uint32_t starts[] = {0, 1, 0x12345679, 0x7FFFFFFD, 0xFFFFFFF0, 0xFFFFFFF7, 0xFFFFFF01};
    std::vector<size_t> lengths;
    for (size_t n = 0; n <= 80; ++n)
        lengths.push_back(n);
    for (size_t n : {4093u, 4096u, 65531u, 65532u, 65535u})
        lengths.push_back(n);
    std::uniform_int_distribution<int> byte(0, 255);
    for (size_t n : lengths) {
        std::vector<uint8_t> bytes(n);
        for (auto &b : bytes)
            b = static_cast<uint8_t>(byte(rng));
        for (uint32_t arch : {MORTIX_ARCH_X86_64, MORTIX_ARCH_I386}) {
            const uint32_t sp = starts[(n + arch) % (sizeof starts / sizeof starts[0])];
            SCOPED_TRACE("length " + std::to_string(n) + ", arch " + std::to_string(arch) + ", sp " +
                         std::to_string(sp));
            const Msg m = stack_msg(arch, sp, bytes);
            ASSERT_EQ(stack_section(m), reference_stack(arch, sp, bytes));
        }
    }
    // Every start address at one length that crosses the wrap.
    std::vector<uint8_t> bytes(40);
    for (auto &b : bytes)
        b = static_cast<uint8_t>(byte(rng));
    for (uint32_t sp : starts) {
        SCOPED_TRACE(sp);
        ASSERT_EQ(stack_section(stack_msg(MORTIX_ARCH_X86_64, sp, bytes)),
                  reference_stack(MORTIX_ARCH_X86_64, sp, bytes));
    }
}

TEST(StackDifferential, MatchesThePlainFormatterInTheCLocale)
{
    std::mt19937 rng(20261222);
    compare_all(rng);
}

// The whole record report goes through one buffer; a large record is the
// sum of its messages' reports.
TEST(StackDifferential, RecordReportIsTheMessagesInOrder)
{
    std::mt19937 rng(7);
    std::vector<Msg> msgs;
    std::vector<uint32_t> ids;
    for (uint32_t i = 1; i < 6; ++i)
        ids.push_back(100 + i);
    for (uint32_t i = 0; i < 6; ++i) {
        std::vector<uint8_t> bytes(9000 + 37 * i);
        for (auto &b : bytes)
            b = static_cast<uint8_t>(rng());
        Msg m = stack_msg(MORTIX_ARCH_X86_64, 0xFFFFF000u + i, bytes);
        m.set_word(0, 100 + i);
        msgs.push_back(i == 0 ? Msg(100, 0x0b, MORTIX_ARCH_X86_64).threads(ids).tlv(MORTIX_TLV_STACK, bytes) : m);
    }
    mortix_db_t *saved = database;
    database = nullptr;
    int32_t result = 0;
    mortix_entry_t *rec = nullptr;
    for (const Msg &m : msgs)
        rec = libmortix_process_msg(m, &result);
    ASSERT_NE(rec, nullptr);
    std::string expected;
    for (const mortix_payload_t *p = rec->first_payload; p != nullptr; p = p->next) {
        expected += "\nPID: " + std::to_string(p->msg->pid) + " \nExit code: signal 11 (no core)\n";
        const mortix_msg_t *msg = p->msg;
        expected += mortix_test::stream_text([msg](FILE *s) { mortix_dump_logs(s, msg); });
    }
    EXPECT_EQ(mortix_test::stream_text([rec](FILE *s) { libmortix_dump_logs(s, rec); }), expected);
    uint32_t n = 0;
    libmortix_database_remove_entry(&database, libmortix_get_pid_array(rec, &n));
    std::free(database);
    database = saved;
}

bool on_ci()
{
    const char *ci = std::getenv("CI");
    return ci != nullptr && std::strcmp(ci, "true") == 0;
}

// Generates a Latin-1 locale into a temporary directory.  Empty when the
// machine cannot; why goes to *why.
std::string make_latin1_locale(std::string *why)
{
    char dir[] = "/tmp/mortix-locale-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        *why = "no temporary directory";
        return {};
    }
    const std::string cmd = std::string("localedef -c -i en_US -f ISO-8859-1 ") + dir +
                            "/en_US.ISO-8859-1 >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) {
        *why = "localedef could not generate en_US.ISO-8859-1 (locales package missing?)";
        return {};
    }
    return dir;
}

TEST(StackDifferential, MatchesThePlainFormatterInALatin1Locale)
{
    std::string why;
    const std::string dir = make_latin1_locale(&why);
    if (dir.empty()) {
        if (on_ci())
            FAIL() << why;
        GTEST_SKIP() << why;
    }
    setenv("LOCPATH", dir.c_str(), 1);
    const bool set = std::setlocale(LC_CTYPE, "en_US.ISO-8859-1") != nullptr;
    const bool high_printable = set && std::isprint(0xE9);
    if (!high_printable) {
        std::setlocale(LC_CTYPE, "C");
        unsetenv("LOCPATH");
        std::system(("rm -rf " + dir).c_str());
        const std::string reason = set ? "the generated locale does not class 0xE9 as printable"
                                       : "the generated locale cannot be loaded on this build";
        if (on_ci())
            FAIL() << reason;
        GTEST_SKIP() << reason;
    }

    // A byte above 0x7F shows as itself now.
    const std::vector<uint8_t> latin = {'c', 'a', 'f', 0xE9, 0x00, 0x7F, 0xA0, 0xFF};
    const std::string section = stack_section(stack_msg(MORTIX_ARCH_I386, 0, latin));
    EXPECT_NE(section.find("caf\xE9.."), std::string::npos) << section;

    std::mt19937 rng(42);
    compare_all(rng);

    std::setlocale(LC_CTYPE, "C");
    unsetenv("LOCPATH");
    std::system(("rm -rf " + dir).c_str());
    // And back in the C locale, the same byte is a dot again.
    EXPECT_NE(stack_section(stack_msg(MORTIX_ARCH_I386, 0, latin)).find("caf..."), std::string::npos);
}

} // namespace
