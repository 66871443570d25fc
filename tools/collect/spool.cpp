// The crash spool: ids, safe opening, atomic publishing, the start-up
// sweep and reading.
#include "spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>

namespace mortix_tool {

namespace {

constexpr mode_t kFileMode = 0640;
constexpr mode_t kDirMode = 0750;
constexpr const char *kTmpPrefix = ".tmp-";
// The names a crash's files may carry after its id; .json marks it present.
constexpr const char *kCrashSuffixes[] = {".json", ".txt", ".mcap", ".txt.zst", ".mcap.zst"};

std::string sys_error(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

bool all_digits(const std::string &s, size_t from, size_t n)
{
    if (from + n > s.size())
        return false;
    for (size_t i = from; i < from + n; ++i)
        if (s[i] < '0' || s[i] > '9')
            return false;
    return true;
}

bool write_all(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// The crash id a spool file name belongs to, and whether it is the .json.
bool crash_file(const std::string &name, CrashId *id, bool *is_json)
{
    for (const char *suffix : kCrashSuffixes) {
        const size_t n = std::strlen(suffix);
        if (name.size() > n && name.compare(name.size() - n, n, suffix) == 0 &&
            parse_crash_id(name.substr(0, name.size() - n), id)) {
            *is_json = std::strcmp(suffix, ".json") == 0;
            return true;
        }
    }
    return false;
}

std::vector<std::string> entries(int dir)
{
    std::vector<std::string> names;
    const int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return names;
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        close(fd);
        return names;
    }
    while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(d);
    return names;
}

} // namespace

CrashId make_crash_id(time_t time, int32_t pid, uint64_t seq)
{
    tm t{};
    gmtime_r(&time, &t);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &t);
    CrashId id;
    id.text = std::string(stamp) + "-" + std::to_string(pid) + "-" + std::to_string(seq);
    id.time = time;
    id.pid = pid;
    id.seq = seq;
    return id;
}

bool parse_crash_id(const std::string &text, CrashId *out)
{
    // 20261222T101500Z-1234-7; the pid may be negative (the device sends
    // whatever the header holds): 20261222T101500Z--1-8
    if (text.size() < 20 || !all_digits(text, 0, 8) || text[8] != 'T' || !all_digits(text, 9, 6) ||
        text[15] != 'Z' || text[16] != '-')
        return false;
    const size_t dash = text.rfind('-');
    const bool negative = text[17] == '-';
    const size_t pid_at = negative ? 18 : 17;
    if (dash <= pid_at || dash + 1 == text.size())
        return false;
    const size_t pid_len = dash - pid_at, seq_len = text.size() - dash - 1;
    // No leading zeros, no plus signs: one text per id.
    if (pid_len > 10 || seq_len > 19 || !all_digits(text, pid_at, pid_len) ||
        !all_digits(text, dash + 1, seq_len) || (text[pid_at] == '0' && (pid_len > 1 || negative)) ||
        (text[dash + 1] == '0' && seq_len > 1))
        return false;
    const long long pid = std::stoll(text.substr(17, dash - 17));
    if (pid > INT32_MAX || pid < INT32_MIN)
        return false;
    tm t{};
    t.tm_year = std::stoi(text.substr(0, 4)) - 1900;
    t.tm_mon = std::stoi(text.substr(4, 2)) - 1;
    t.tm_mday = std::stoi(text.substr(6, 2));
    t.tm_hour = std::stoi(text.substr(9, 2));
    t.tm_min = std::stoi(text.substr(11, 2));
    t.tm_sec = std::stoi(text.substr(13, 2));
    const time_t time = timegm(&t);
    // timegm normalises: a 30 February comes back as a March date.
    if (make_crash_id(time, 0, 0).text.compare(0, 16, text, 0, 16) != 0)
        return false;
    out->text = text;
    out->time = time;
    out->pid = static_cast<int32_t>(pid);
    out->seq = std::stoull(text.substr(dash + 1));
    return true;
}

bool crash_before(const CrashId &a, const CrashId &b)
{
    if (a.time != b.time)
        return a.time < b.time;
    if (a.seq != b.seq)
        return a.seq < b.seq;
    return a.pid < b.pid;
}

std::string rfc3339_utc(time_t time)
{
    tm t{};
    gmtime_r(&time, &t);
    char s[32];
    std::strftime(s, sizeof s, "%Y-%m-%dT%H:%M:%SZ", &t);
    return s;
}

Spool::~Spool()
{
    if (dir_ >= 0)
        close(dir_);
}

bool Spool::open(const std::string &path, bool create, std::string *err)
{
    path_ = path;
    bool created = false;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT || !create) {
            *err = sys_error("spool " + path);
            return false;
        }
        if (mkdir(path.c_str(), kDirMode) != 0 && errno != EEXIST) {
            *err = sys_error("spool " + path + ": cannot create it");
            return false;
        }
        created = true;
    }
    // O_NOFOLLOW: a link put in place after the check above fails here.
    dir_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_ < 0) {
        if (errno == ELOOP || (errno == ENOTDIR && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)))
            *err = "spool " + path + ": is a symbolic link; refusing it";
        else if (errno == ENOTDIR)
            *err = "spool " + path + ": not a directory";
        else
            *err = sys_error("spool " + path);
        return false;
    }
    // The mode asked of mkdir is cut by the umask.
    if ((created && fchmod(dir_, kDirMode) != 0) || fstat(dir_, &st) != 0) {
        *err = sys_error("spool " + path);
        return false;
    }
    if ((st.st_mode & S_IWOTH) != 0) {
        *err = "spool " + path + ": writable by others; refusing it";
        close(dir_);
        dir_ = -1;
        return false;
    }
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    return true;
}

bool Spool::lock(std::string *err)
{
    if (flock(dir_, LOCK_EX | LOCK_NB) == 0)
        return true;
    *err = errno == EWOULDBLOCK ? "spool " + path_ + ": another collector is using it"
                                : sys_error("spool " + path_ + ": lock");
    return false;
}

bool Spool::writable(std::string *err)
{
    // A real creation: access() would pass for root on a read-only mount.
    const std::string name = std::string(kTmpPrefix) + "probe-" + std::to_string(getpid());
    const int fd = openat(dir_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          kFileMode);
    if (fd < 0) {
        *err = sys_error("spool " + path_ + ": cannot write to it");
        return false;
    }
    close(fd);
    unlinkat(dir_, name.c_str(), 0);
    return true;
}

bool Spool::still_there(std::string *err) const
{
    struct stat st {};
    if (lstat(path_.c_str(), &st) != 0) {
        *err = sys_error("spool " + path_ + " is gone");
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        *err = "spool " + path_ + " was replaced by a symbolic link; writing nothing through it";
        return false;
    }
    if (st.st_dev != dev_ || st.st_ino != ino_) {
        *err = "spool " + path_ + " was replaced by another directory";
        return false;
    }
    return true;
}

size_t Spool::sweep()
{
    const std::vector<std::string> names = entries(dir_);
    std::set<std::string> present;
    for (const std::string &name : names) {
        CrashId id;
        bool is_json = false;
        if (crash_file(name, &id, &is_json) && is_json)
            present.insert(id.text);
    }
    size_t removed = 0;
    for (const std::string &name : names) {
        CrashId id;
        bool is_json = false;
        const bool stale = name.compare(0, std::strlen(kTmpPrefix), kTmpPrefix) == 0 ||
                           (crash_file(name, &id, &is_json) && present.count(id.text) == 0);
        if (stale && unlinkat(dir_, name.c_str(), 0) == 0)
            ++removed;
    }
    return removed;
}

uint64_t Spool::next_seq() const
{
    uint64_t next = 1;
    for (const std::string &name : entries(dir_)) {
        CrashId id;
        bool is_json = false;
        if (crash_file(name, &id, &is_json))
            next = std::max(next, id.seq + 1);
    }
    return next;
}

bool Spool::link_tmpfile(int fd, const std::string &name, std::string *err)
{
    // Linking an O_TMPFILE by descriptor needs privilege; through /proc
    // it does not.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (linkat(AT_FDCWD, self.c_str(), dir_, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return true;
    if (errno == ENOENT || errno == EPERM || errno == EACCES) {
        if (linkat(fd, "", dir_, name.c_str(), AT_EMPTY_PATH) == 0)
            return true;
    }
    *err = sys_error(name);
    return false;
}

bool Spool::publish(const std::string &name, const std::string &bytes, bool replace, std::string *err)
{
    int fd = -1;
    std::string tmp;
    if (!replace)
        fd = openat(dir_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, kFileMode);
    if (fd < 0) {
        // No O_TMPFILE here (or a replacing write): a dot-named file that
        // the sweep removes should this run die before the rename.
        tmp = std::string(kTmpPrefix) + name + "-" + std::to_string(getpid()) + "-" +
              std::to_string(++tmp_count_);
        fd = openat(dir_, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
        if (fd < 0) {
            *err = sys_error(name);
            return false;
        }
    }
    // The mode asked for at creation is cut by the umask.
    bool ok = fchmod(fd, kFileMode) == 0 && write_all(fd, bytes) && fsync(fd) == 0;
    if (!ok)
        *err = sys_error(name);
    if (ok && tmp.empty()) {
        ok = link_tmpfile(fd, name, err);
    } else if (ok) {
        if (!replace) {
            // rename would overwrite: link first, then drop the temporary.
            ok = linkat(dir_, tmp.c_str(), dir_, name.c_str(), 0) == 0;
            if (!ok)
                *err = sys_error(name);
            unlinkat(dir_, tmp.c_str(), 0);
        } else {
            ok = renameat(dir_, tmp.c_str(), dir_, name.c_str()) == 0;
            if (!ok)
                *err = sys_error(name);
        }
    }
    if (!ok && !tmp.empty())
        unlinkat(dir_, tmp.c_str(), 0);
    close(fd);
    return ok;
}

bool Spool::sync_dir(std::string *err)
{
    if (fsync(dir_) == 0)
        return true;
    *err = sys_error("spool " + path_ + ": fsync");
    return false;
}

bool Spool::publish_crash(const CrashId &id, const std::string &text, const std::string &mcap,
                          const std::string &json, bool compressed, std::string *err)
{
    if (!still_there(err))
        return false;
    const char *zst = compressed ? ".zst" : "";
    const std::string txt_name = id.text + ".txt" + zst, mcap_name = id.text + ".mcap" + zst;
    const bool ok = publish(txt_name, text, false, err) && publish(mcap_name, mcap, false, err) &&
                    sync_dir(err) && publish(id.text + ".json", json, false, err) && sync_dir(err);
    if (!ok) {
        // Leave no half crash behind; what is missing here was never linked.
        const int saved = errno;
        struct stat st {};
        if (fstatat(dir_, (id.text + ".json").c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            unlinkat(dir_, txt_name.c_str(), 0);
            unlinkat(dir_, mcap_name.c_str(), 0);
        }
        errno = saved;
    }
    return ok;
}

std::vector<CrashId> Spool::crashes() const
{
    std::vector<CrashId> ids;
    for (const std::string &name : entries(dir_)) {
        CrashId id;
        bool is_json = false;
        if (crash_file(name, &id, &is_json) && is_json)
            ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end(), crash_before);
    return ids;
}

bool Spool::read(const std::string &name, std::string *out, std::string *err) const
{
    const int fd = openat(dir_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *err = sys_error(name);
        return false;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *err = name + ": not a regular file";
        close(fd);
        errno = EINVAL;
        return false;
    }
    out->clear();
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *err = sys_error(name);
            close(fd);
            return false;
        }
        if (n == 0)
            break;
        out->append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return true;
}

bool Spool::remove(const CrashId &id, bool *missing, std::string *err)
{
    *missing = false;
    const std::string json = id.text + ".json";
    if (unlinkat(dir_, json.c_str(), 0) != 0) {
        *missing = errno == ENOENT;
        *err = *missing ? "no such crash: " + id.text : sys_error(json);
        return false;
    }
    bool ok = true;
    for (const char *suffix : kCrashSuffixes) {
        const std::string name = id.text + suffix;
        if (unlinkat(dir_, name.c_str(), 0) != 0 && errno != ENOENT && ok) {
            *err = sys_error(name);
            ok = false;
        }
    }
    std::string sync_err;
    if (!sync_dir(&sync_err) && ok) {
        *err = sync_err;
        ok = false;
    }
    return ok;
}

} // namespace mortix_tool
