/*
 * Reads /proc files and links whole and turns their text into values for a snapshot. The parsers
 * walk their text with a pointer and an end, and the small helpers move the caller's pointer past
 * what they took, so the calls in a parser must follow the order of the fields. No state is kept
 * between calls.
 */
#include "procfs.h"

#include <cctype>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace mortix_capture {

namespace {

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// Hex digits from p; p is left at the first other character.
bool hex_at(const char *&p, const char *end, uint64_t &out)
{
    const char *start = p;
    uint64_t v = 0;
    for (; p < end; ++p) {
        const char c = *p;
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else
            break;
        v = (v << 4) | d;
    }
    out = v;
    return p > start;
}

// The next blank-separated word from p.
void word_at(const char *&p, const char *end, const char *&w, const char *&w_end)
{
    // At the end of the text the word comes back empty, with w equal to w_end.
    while (p < end && is_blank(*p))
        ++p;
    w = p;
    while (p < end && !is_blank(*p))
        ++p;
    w_end = p;
}

// Stops at the first character that is not a digit, so "-1" and "S" both give 0.
uint64_t decimal(const char *p, const char *end)
{
    uint64_t v = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p)
        v = v * 10 + static_cast<uint64_t>(*p - '0');
    return v;
}

} // namespace

bool read_file(const std::string &path, std::string &out)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    out.clear();
    size_t got = 0;
    out.resize(4096);
    for (;;) {
        // A full buffer must grow first: a read of zero bytes returns 0, which would pass for the
        // end of the file.
        if (got == out.size())
            out.resize(out.size() * 2);
        const ssize_t n = read(fd, &out[got], out.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        // On a read error out keeps the bytes read so far, but the result is false.
        if (n <= 0) {
            close(fd);
            out.resize(got);
            return n == 0;
        }
        got += static_cast<size_t>(n);
    }
}

bool read_link(const std::string &path, std::string &out, size_t max_bytes)
{
    std::string buf(4096, '\0');
    for (;;) {
        const ssize_t n = readlink(path.c_str(), &buf[0], buf.size());
        if (n < 0)
            return false;
        const auto len = static_cast<size_t>(n);
        // readlink cuts a long target without saying so, so a result that fills the buffer may be
        // incomplete and is read again into one twice as large. With the default limit the sizes
        // run from 4096 to 65536.
        if (len < buf.size() && len < max_bytes) {
            buf.resize(len);
            out = buf;
            return true;
        }
        if (buf.size() >= max_bytes)
            return false;
        buf.resize(buf.size() * 2);
    }
}

// START-END PERMS OFFSET DEV INODE [PATH]
std::vector<MapEntry> parse_maps(const std::string &text)
{
    std::vector<MapEntry> maps;
    const char *p = text.data();
    const char *const text_end = p + text.size();
    while (p < text_end) {
        const char *nl = p;
        while (nl < text_end && *nl != '\n')
            ++nl;
        const char *const end = nl;
        MapEntry m;
        const char *q = p;
        // Moved to the next line before parsing, so that each continue below makes progress.
        p = nl < text_end ? nl + 1 : nl;
        if (!hex_at(q, end, m.start) || q == end || *q != '-')
            continue;
        ++q;
        if (!hex_at(q, end, m.end))
            continue;
        const char *w, *w_end;
        word_at(q, end, w, w_end);
        m.perms.assign(w, w_end);
        word_at(q, end, w, w_end);
        // A line that ends early gives an empty word here, and the offset stays 0.
        hex_at(w, w_end, m.offset);
        word_at(q, end, w, w_end); // device
        word_at(q, end, w, w_end); // inode
        // The path is the rest of the line and not one word, since it may contain blanks.
        while (q < end && is_blank(*q))
            ++q;
        const char *path_end = end;
        while (path_end > q && path_end[-1] == ' ')
            --path_end;
        m.path.assign(q, path_end);
        maps.push_back(std::move(m));
    }
    return maps;
}

bool parse_stat(const std::string &text, std::vector<uint64_t> &out)
{
    // The command name may itself hold blanks and parentheses, so the last one ends it: "7 (a) b)
    // S 1" leaves "S 1", stored as 0 and 1.
    const size_t paren = text.rfind(')');
    if (paren == std::string::npos)
        return false;
    out.clear();
    const char *p = text.data() + paren + 1;
    const char *const end = text.data() + text.size();
    for (;;) {
        while (p < end && (is_blank(*p) || *p == '\n'))
            ++p;
        if (p == end)
            return true;
        const char *w = p;
        while (p < end && !is_blank(*p) && *p != '\n')
            ++p;
        out.push_back(decimal(w, p));
    }
}

bool parse_rlimit_as(const std::string &text, uint64_t &out)
{
    static const std::string key = "Max address space";
    const size_t at = text.find(key);
    if (at == std::string::npos)
        return false;
    const char *p = text.data() + at + key.size();
    const char *const end = text.data() + text.size();
    while (p < end && (is_blank(*p) || *p == '\n'))
        ++p;
    // The first word after the key is the soft limit; the hard limit behind it is not read.
    const char *w = p;
    while (p < end && !is_blank(*p) && *p != '\n')
        ++p;
    const std::string soft(w, p);
    out = soft == "unlimited" ? UINT64_MAX : decimal(w, p);
    return true;
}

bool parse_status_mask(const std::string &text, const char *key, uint64_t &out)
{
    // The newline and colon make the key match a whole name at the start of a line; a key on the
    // text's first line is not found.
    const std::string line = std::string("\n") + key + ":";
    const size_t at = text.find(line);
    if (at == std::string::npos)
        return false;
    const char *p = text.data() + at + line.size();
    const char *const end = text.data() + text.size();
    while (p < end && is_blank(*p))
        ++p;
    out = 0;
    const char *const first = p;
    // Setting bit 0x20 lowers the letter: 'B' (0x42) becomes 'b', which gives 11.
    for (; p < end && std::isxdigit(static_cast<unsigned char>(*p)); ++p)
        out = out << 4 | static_cast<uint64_t>(std::isdigit(static_cast<unsigned char>(*p)) ? *p - '0'
                                                                                           : (*p | 0x20) - 'a' + 10);
    // Beyond 16 digits the top bits have been shifted out, so out holds a value to ignore.
    return p > first && p - first <= 16;
}

std::vector<std::string> parse_cmdline(const std::string &text)
{
    std::vector<std::string> args;
    size_t from = 0;
    // An empty argument is kept, while the final NUL adds none: "a\0\0b\0" gives "a", "" and "b".
    while (from < text.size()) {
        size_t nul = text.find('\0', from);
        if (nul == std::string::npos)
            nul = text.size();
        args.push_back(text.substr(from, nul - from));
        from = nul + 1;
    }
    return args;
}

} // namespace mortix_capture
