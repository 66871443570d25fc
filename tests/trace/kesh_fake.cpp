// The fake stands in for the library's five symbols; kesh.h keeps the
// signatures the same as the stand-in's.
#include "kesh_fake.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <kesh.h>

namespace kesh_fake {

// Each faked function fills a Call from its arguments, appends it here and then returns what the
// test chose, so the list keeps the calls of all four in the order made. The two checks ask a
// std::function, passing a zero-based index; the other two return a plain int. reset() has to run
// before the first check, because calling an empty std::function throws.
std::vector<Call> calls;
std::function<int(size_t)> subtype_check_result;
std::function<int(size_t)> chk_int_result;
int hist_event_result;
int tracef_result;

namespace {
// Counted apart, so an index means the same call of one function whatever was called in between.
size_t n_subtype_checks, n_chk_ints;

std::string quoted(const std::string &s)
{
    std::string out = "\"";
    // As unsigned char, byte 0xe9 is 233 and prints as \xe9; a negative char would be
    // sign-extended by %02x.
    for (unsigned char ch : s) {
        if (ch == '\n') {
            out += "\\n";
        } else if (ch == '\0') {
            out += "\\0";
        } else if (ch == '"' || ch == '\\') {
            out += '\\';
            out += static_cast<char>(ch);
        } else if (ch < 0x20 || ch >= 0x7f) {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", ch);
            out += b;
        } else {
            out += static_cast<char>(ch);
        }
    }
    return out + "\"";
}
} // namespace

void reset()
{
    calls.clear();
    n_subtype_checks = n_chk_ints = 0;
    // The two checks answer in opposite senses: 0 here lets the history event through, while 1
    // from chk_int lets the print through, so by default both sinks are open.
    subtype_check_result = [](size_t) { return 0; };
    chk_int_result = [](size_t) { return 1; };
    hist_event_result = 0;
    tracef_result = 0;
}

std::string render(const Call &c)
{
    char b[96];
    switch (c.kind) {
    case Call::kSubtypeCheck:
        std::snprintf(b, sizeof b, "subtype_check(0x%x, %u)", c.subtype, c.handle);
        return b;
    case Call::kHistEvent:
        if (c.record_null) {
            std::snprintf(b, sizeof b, "hist_event(0x%x, %u, NULL)", c.subtype, c.length);
            return b;
        }
        std::snprintf(b, sizeof b, "hist_event(0x%x, %u, {%u, ", c.subtype, c.length, c.handle);
        return b + quoted(c.record_tail) + "})";
    case Call::kChkInt:
        std::snprintf(b, sizeof b, "chk_int(%u, %d, %d, %d)", c.handle, c.chk[0], c.chk[1], c.chk[2]);
        return b;
    case Call::kTracef: {
        // Compared by address: another object with equal contents still shows as "?".
        std::snprintf(b, sizeof b, "tracef(%d, %s, %d, ", c.level,
                      c.module == &tolva_dbg_modname ? "&tolva_dbg_modname" : "?", c.flags);
        std::string s = b + quoted(c.fmt);
        for (const Arg &a : c.args) {
            s += ", ";
            if (!a.is_str)
                s += std::to_string(a.num);
            else if (a.null_str)
                s += "NULL";
            else
                s += quoted(a.str);
        }
        return s + ") -> " + quoted(c.line);
    }
    }
    return "?";
}

std::vector<std::string> render(const std::vector<Call> &list)
{
    std::vector<std::string> out;
    for (const Call &c : list)
        out.push_back(render(c));
    return out;
}

} // namespace kesh_fake

using kesh_fake::Call;

const tolva_dbg_module_t tolva_dbg_modname = {"fake"};

int tolva_hist_event_subtype_check(uint32_t subtype, uint32_t handle)
{
    Call c(Call::kSubtypeCheck);
    c.subtype = subtype;
    c.handle = handle;
    kesh_fake::calls.push_back(c);
    return kesh_fake::subtype_check_result(kesh_fake::n_subtype_checks++);
}

int tolva_hist_event(uint32_t subtype, uint32_t length, const void *record)
{
    Call c(Call::kHistEvent);
    c.subtype = subtype;
    c.length = length;
    c.record_null = record == nullptr;
    // The first four bytes are the handle in host byte order, copied because record may be
    // unaligned. With length 12 the tail is the 8 bytes after it, NULs included. A shorter record
    // leaves handle 0 and the tail empty, but length still shows.
    if (record != nullptr && length >= 4) {
        std::memcpy(&c.handle, record, 4);
        c.record_tail.assign(static_cast<const char *>(record) + 4, length - 4);
    }
    kesh_fake::calls.push_back(c);
    return kesh_fake::hist_event_result;
}

int tolva_chk_int(uint32_t handle, int module, int category, int level)
{
    Call c(Call::kChkInt);
    c.handle = handle;
    c.chk[0] = module;
    c.chk[1] = category;
    c.chk[2] = level;
    kesh_fake::calls.push_back(c);
    return kesh_fake::chk_int_result(kesh_fake::n_chk_ints++);
}

int tracef(int level, const void *module, int flags, const char *fmt, ...)
{
    Call c(Call::kTracef);
    c.level = level;
    c.module = module;
    c.flags = flags;
    c.fmt = fmt != nullptr ? fmt : "<NULL format>";

    va_list ap;
    va_start(ap, fmt);
    va_list whole;
    // The loop below uses up ap, so the formatting needs a copy taken before it.
    va_copy(whole, ap);
    // Read each argument as its conversion names it; only %s, %i, %d and
    // %% occur in the trace's formats.
    bool any_null = false, unknown = false;
    for (const char *p = fmt; p != nullptr && *p != '\0'; p++) {
        if (*p != '%')
            continue;
        p++;
        if (*p == 's') {
            const char *s = va_arg(ap, const char *);
            any_null |= s == nullptr;
            c.args.push_back({true, s == nullptr, s != nullptr ? s : "", 0});
        } else if (*p == 'i' || *p == 'd') {
            c.args.push_back({false, false, "", va_arg(ap, int)});
        } else if (*p != '%') {
            // The argument's type is not known, so nothing after it can be read in step. A lone %
            // at the end also lands here, and leaving the loop keeps p from passing the
            // terminator.
            unknown = true;
            break;
        }
    }
    va_end(ap);
    // Neither of the first two cases may reach vsnprintf: a null pointer for %s is undefined
    // behaviour.
    if (unknown) {
        c.line = "<unexpected conversion>";
    } else if (any_null) {
        c.line = "<null %s argument>";
    } else if (fmt != nullptr) {
        va_list size_ap;
        // Measuring consumes a va_list too, so it gets its own copy and whole stays fresh for the
        // real formatting.
        va_copy(size_ap, whole);
        const int n = std::vsnprintf(nullptr, 0, fmt, size_ap);
        va_end(size_ap);
        if (n >= 0) {
            // One byte more for the terminator, dropped again below: n = 20 needs a buffer of 21
            // and leaves a line of 20.
            std::string line(static_cast<size_t>(n) + 1, '\0');
            std::vsnprintf(&line[0], line.size(), fmt, whole);
            line.resize(static_cast<size_t>(n));
            c.line = line;
        }
    }
    va_end(whole);
    kesh_fake::calls.push_back(c);
    return kesh_fake::tracef_result;
}
