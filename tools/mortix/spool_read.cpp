// Helpers of the spool's reading verbs.
#include "spool_read.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>

#include <cerrno>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include <CLI/CLI.hpp>

namespace mortix_tool {

bool signal_number(const std::string &text, int *out)
{
    if (text.empty())
        return false;
    char *end = nullptr;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (*end == '\0')
        return v >= 1 && v < NSIG && (*out = static_cast<int>(v), true);
    std::string name;
    for (char c : text)
        name.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    if (name.compare(0, 3, "SIG") == 0)
        name.erase(0, 3);
    for (int sig = 1; sig < NSIG; ++sig) {
        const char *abbrev = sigabbrev_np(sig);
        if (abbrev != nullptr && name == abbrev) {
            *out = sig;
            return true;
        }
    }
    return false;
}

bool read_crash_json(const Spool &spool, const CrashId &id, nlohmann::ordered_json *doc,
                     std::string *err)
{
    std::string text;
    if (!spool.read(id.text + ".json", &text, err))
        return false;
    *doc = nlohmann::ordered_json::parse(text, nullptr, false);
    if (doc->is_discarded() || !doc->is_object()) {
        *err = id.text + ".json: not a crash document";
        errno = EINVAL;
        return false;
    }
    return true;
}

bool resolve_crash(const Spool &spool, const std::string &text, CrashId *id, std::string *err,
                   int *status)
{
    if (text == "latest") {
        const std::vector<CrashId> all = spool.crashes();
        if (all.empty()) {
            *err = "no crashes in " + spool.path();
            *status = kExitNoCrash;
            return false;
        }
        *id = all.back();
        return true;
    }
    if (!parse_crash_id(text, id)) {
        *err = "not a crash id (YYYYMMDDTHHMMSSZ-PID-SEQ or latest): " + text;
        *status = kExitUsage;
        return false;
    }
    // Its .json marks a crash present.
    struct stat st {};
    if (fstatat(spool.fd(), (id->text + ".json").c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        *err = "no such crash: " + id->text;
        *status = kExitNoCrash;
        return false;
    }
    return true;
}

} // namespace mortix_tool
