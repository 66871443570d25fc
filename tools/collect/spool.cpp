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

#include "compress.h"
#include "summary.h"

namespace mortix_tool {

namespace {

constexpr mode_t kFileMode = 0640;
constexpr mode_t kDirMode = 0750;
constexpr const char *kTmpPrefix = ".tmp-";

// Appends the text of the current errno, so it has to be called before a clean-up call such as
// close() can overwrite the cause.
std::string sys_error(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

// A range that runs past the end is false, not an error, so parse_crash_id() can test fields
// without checking the length for each. With n of 0 it is true.
bool all_digits(const std::string &s, size_t from, size_t n)
{
    if (from + n > s.size())
        return false;
    for (size_t i = from; i < from + n; ++i)
        if (s[i] < '0' || s[i] > '9')
            return false;
    return true;
}

} // namespace

bool write_all(int fd, const char *data, size_t size)
{
    size_t done = 0;
    while (done < size) {
        // write() may take fewer bytes than asked, or be interrupted by a signal before taking
        // any; the loop goes on from what was taken.
        const ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write of zero bytes sets no errno, and callers build their message from it.
            if (n == 0)
                errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

namespace {

// Every name in the directory, dot files included (the sweep needs them).
bool all_names(int dir, std::vector<std::string> *names, std::string *err)
{
    names->clear();
    // Opening "." anew gives a descriptor with its own read position. A duplicate of dir would
    // share one, and a second listing would start where the first had ended.
    const int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *d = fd < 0 ? nullptr : fdopendir(fd);
    if (d == nullptr) {
        *err = sys_error("cannot read the spool");
        // Only a successful fdopendir() takes the descriptor over, to be closed by closedir();
        // otherwise it is still ours to close.
        if (fd >= 0)
            close(fd);
        return false;
    }
    // readdir() returns null both at the end and on an error, and only errno tells them apart, so
    // it is cleared before the loop and saved before closedir() can change it.
    errno = 0;
    while (const dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..")
            names->push_back(name);
    }
    const int read_errno = errno;
    closedir(d);
    if (read_errno != 0) {
        errno = read_errno;
        *err = sys_error("cannot read the spool");
        return false;
    }
    return true;
}

std::vector<std::string> entries(int dir)
{
    std::vector<std::string> names;
    std::string err;
    all_names(dir, &names, &err);
    return names;
}

bool is_json_suffix(const char *suffix)
{
    return std::strcmp(suffix, kJsonSuffix) == 0;
}

} // namespace

CrashId make_crash_id(time_t time, int32_t pid, uint64_t seq)
{
    // Four-digit years: a clock before 1970 or past 9999 gives the range's
    // end, so that the id still parses.
    constexpr time_t kLast = 253402300799; // 9999-12-31T23:59:59Z
    time = time < 0 ? 0 : time > kLast ? kLast : time;
    tm t{};
    gmtime_r(&time, &t);
    char stamp[32];
    // The stamp has 16 characters, which parse_crash_id() compares as a block: time 0 gives
    // 19700101T000000Z, and with pid 12 and sequence number 3 the id is 19700101T000000Z-12-3.
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &t);
    CrashId id;
    id.text = std::string(stamp) + "-" + std::to_string(pid) + "-" + std::to_string(seq);
    // The limited time, not the one passed in, so that the number and the text agree.
    id.time = time;
    id.pid = pid;
    id.seq = seq;
    return id;
}

// Accepts only text that make_crash_id() could have written. The shortest has 20 characters: 16 of
// stamp, a dash, one digit of pid, a dash and one digit of sequence number. The result is usable
// only when this returns true.
bool parse_crash_id(const std::string &text, CrashId *out)
{
    // 20261222T101500Z-1234-7; the pid may be negative (the device sends
    // whatever the header holds): 20261222T101500Z--1-8
    if (text.size() < 20 || !all_digits(text, 0, 8) || text[8] != 'T' || !all_digits(text, 9, 6) ||
        text[15] != 'Z' || text[16] != '-')
        return false;
    // The sequence number has no sign, so the last dash is the one before it. In
    // 20261222T101500Z--1-8 that is at 19, the sign is at 17 and the pid's digits start at 18.
    const size_t dash = text.rfind('-');
    const bool negative = text[17] == '-';
    const size_t pid_at = negative ? 18 : 17;
    if (dash <= pid_at || dash + 1 == text.size())
        return false;
    // Ten digits are enough for any 32-bit pid and twenty for any 64-bit sequence number. The
    // bound on the pid also keeps std::stoll() from throwing.
    const size_t pid_len = dash - pid_at, seq_len = text.size() - dash - 1;
    // No leading zeros, no plus signs: one text per id.
    if (pid_len > 10 || seq_len > 20 || !all_digits(text, pid_at, pid_len) ||
        !all_digits(text, dash + 1, seq_len) || (text[pid_at] == '0' && (pid_len > 1 || negative)) ||
        (text[dash + 1] == '0' && seq_len > 1))
        return false;
    // Starts at 17, not at pid_at, so that a minus sign is part of the number. Ten digits can
    // still exceed 32 bits, as 9999999999 does, hence the range check after it.
    const long long pid = std::stoll(text.substr(17, dash - 17));
    if (pid > INT32_MAX || pid < INT32_MIN)
        return false;
    tm t{};
    // tm counts years from 1900 and months from 0.
    t.tm_year = std::stoi(text.substr(0, 4)) - 1900;
    t.tm_mon = std::stoi(text.substr(4, 2)) - 1;
    t.tm_mday = std::stoi(text.substr(6, 2));
    t.tm_hour = std::stoi(text.substr(9, 2));
    t.tm_min = std::stoi(text.substr(11, 2));
    t.tm_sec = std::stoi(text.substr(13, 2));
    // Writing the time out again checks all six fields at once: hour 25 rolls over into the next
    // day and no longer matches. A year before 1970 fails too, since make_crash_id() raises a
    // negative time to 0.
    const time_t time = timegm(&t);
    // timegm normalises: a 30 February comes back as a March date.
    if (make_crash_id(time, 0, 0).text.compare(0, 16, text, 0, 16) != 0)
        return false;
    out->text = text;
    out->time = time;
    out->pid = static_cast<int32_t>(pid);
    // Any 64-bit sequence number, and nothing past it: the collector's
    // counter wraps there, so an id it writes always parses.
    errno = 0;
    // Twenty digits may still be too large: 99999999999999999999 gives ERANGE.
    const unsigned long long seq = std::strtoull(text.c_str() + dash + 1, nullptr, 10);
    if (errno == ERANGE || seq > UINT64_MAX)
        return false;
    out->seq = seq;
    return true;
}

// Within one second the sequence number decides, as next_seq() starts it above those already in
// the spool. The pid says nothing about order and only settles ties.
bool crash_before(const CrashId &a, const CrashId &b)
{
    if (a.time != b.time)
        return a.time < b.time;
    if (a.seq != b.seq)
        return a.seq < b.seq;
    return a.pid < b.pid;
}

bool parse_crash_file(const std::string &name, CrashId *id, const char **suffix)
{
    // What stands before the suffix has to be a whole id, so a name with anything extra in between
    // is not a crash file. The suffix handed back is the table's own string, which the caller must
    // not free.
    for (const char *s : kCrashSuffixes) {
        const size_t n = std::strlen(s);
        if (name.size() > n && name.compare(name.size() - n, n, s) == 0 &&
            parse_crash_id(name.substr(0, name.size() - n), id)) {
            *suffix = s;
            return true;
        }
    }
    return false;
}

bool spool_names(int dirfd, std::vector<std::string> *names, std::string *err)
{
    if (!all_names(dirfd, names, err))
        return false;
    // Temporaries start with a dot, so readers of the spool don't see files still being written.
    names->erase(std::remove_if(names->begin(), names->end(),
                                [](const std::string &n) { return n[0] == '.'; }),
                 names->end());
    return true;
}

// A failure leaves its cause in errno as well as in err, because read_crash_file() goes by ENOENT.
// That is why errno is set or restored after close(). With max_bytes 0 there is no limit.
bool read_spool_file(int dirfd, const std::string &name, uint64_t max_bytes, std::string *out,
                     std::string *err)
{
    // O_NONBLOCK: a FIFO planted under the name never blocks the open.
    const int fd = openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // O_NOFOLLOW's ELOOP says nothing a person can act on.
        *err = errno == ELOOP ? name + " is a symbolic link; refusing it" : sys_error(name);
        return false;
    }
    struct stat st {};
    // The open descriptor is examined, not the name, so what is checked is the very file that is
    // read, even if the name is replaced meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *err = name + ": not a regular file";
        close(fd);
        errno = EINVAL;
        return false;
    }
    if (max_bytes != 0 && static_cast<uint64_t>(st.st_size) > max_bytes) {
        *err = name + ": larger than " + std::to_string(max_bytes) + " bytes";
        close(fd);
        errno = EFBIG;
        return false;
    }
    out->clear();
    // Only a hint: the loop reads until the end of the file, whatever size fstat() gave.
    out->reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int e = errno;
            *err = sys_error(name);
            close(fd);
            errno = e;
            return false;
        }
        if (n == 0)
            break;
        out->append(buf, static_cast<size_t>(n));
        // Checked again while reading, since the file may have grown after fstat(). At most one
        // buffer is read past the limit.
        if (max_bytes != 0 && out->size() > max_bytes) {
            *err = name + ": larger than " + std::to_string(max_bytes) + " bytes";
            close(fd);
            errno = EFBIG;
            return false;
        }
    }
    close(fd);
    return true;
}

bool read_crash_file(int dirfd, const std::string &name, std::string *out, std::string *err)
{
    // Crash files are capped far below this; anything bigger is not ours.
    constexpr uint64_t kMaxCrashFile = uint64_t(1) << 30;
    if (read_spool_file(dirfd, name, kMaxCrashFile, out, err))
        return true;
    // Only a missing plain file leads on to the packed one; a plain file that exists but cannot be
    // read is reported as it is.
    if (errno != ENOENT)
        return false;
    const std::string packed_name = name + ".zst";
    std::string packed, why;
    if (!read_spool_file(dirfd, packed_name, kMaxCrashFile, &packed, &why)) {
        // When both are missing, err keeps the message about the plain name, the one the caller
        // asked for, and errno stays ENOENT.
        if (errno != ENOENT)
            *err = why;
        return false;
    }
    // The limit is passed on for the unpacked text too, since a small packed file can expand to
    // far more than its own size.
    if (!zstd_decompress(packed.data(), packed.size(), kMaxCrashFile, out, &why)) {
        *err = packed_name + ": " + why;
        return false;
    }
    return true;
}

CrashFiles crash_files(int dirfd, const std::string &id)
{
    CrashFiles files;
    for (const char *suffix : kCrashSuffixes) {
        const std::string name = id + suffix;
        struct stat st {};
        // A missing file is simply left out, and so is a link or a directory under a crash file's
        // name.
        if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
            continue;
        files.names.push_back(name);
        // st_blocks counts units of 512 bytes whatever the filesystem's block size. A file of 5000
        // bytes in two blocks of 4096 adds 8192 to disk and 5000 to size.
        files.disk += static_cast<uint64_t>(st.st_blocks) * 512;
        files.size += static_cast<uint64_t>(st.st_size);
    }
    return files;
}

bool remove_crash_files(int dirfd, const std::string &id, bool *missing, std::string *err)
{
    *missing = false;
    bool ok = true;
    // The early returns for the .json protect the other files only if its suffix comes first in
    // kCrashSuffixes. Once it is gone, a file that cannot be removed doesn't stop the loop, and
    // err keeps the first failure.
    for (const char *suffix : kCrashSuffixes) {
        const std::string name = id + suffix;
        if (unlinkat(dirfd, name.c_str(), 0) == 0)
            continue;
        if (errno == ENOENT) {
            // No .json: no crash, or one still being published, whose
            // files are not ours to take.
            if (is_json_suffix(suffix)) {
                *missing = true;
                return true;
            }
            continue;
        }
        if (ok)
            *err = sys_error("cannot remove " + name);
        ok = false;
        // Left listing: the rest stays for it.
        if (is_json_suffix(suffix))
            return false;
    }
    return ok;
}

Spool::~Spool()
{
    // Closing the descriptor also gives up the lock taken by lock().
    if (dir_ >= 0)
        close(dir_);
}

bool Spool::open(const std::string &path, bool create, std::string *err)
{
    path_ = path;
    bool created = false;
    struct stat st {};
    // lstat() rather than stat(), so that a link counts as present and mkdir() is not tried; the
    // open below then refuses it.
    if (lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT || !create) {
            *err = sys_error("spool " + path);
            return false;
        }
        // EEXIST means that something took the name after the check above; the open below decides
        // whether it will do.
        if (mkdir(path.c_str(), kDirMode) != 0 && errno != EEXIST) {
            *err = sys_error("spool " + path + ": cannot create it");
            return false;
        }
        created = true;
    }
    // O_NOFOLLOW: a link put in place after the check above fails here.
    dir_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_ < 0) {
        // With O_DIRECTORY and O_NOFOLLOW together, a link may be reported as ENOTDIR, so a second
        // lstat() tells a link from a plain file.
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
    // In a directory open to everyone, any user could add files under crash names. The descriptor
    // is reset to -1 so that the destructor does not close it a second time.
    if ((st.st_mode & S_IWOTH) != 0) {
        *err = "spool " + path + ": writable by others; refusing it";
        close(dir_);
        dir_ = -1;
        return false;
    }
    // Device and inode number identify the directory itself, whatever its path later leads to;
    // still_there() compares them.
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    return true;
}

bool Spool::lock(std::string *err)
{
    // The lock is on the directory's open description, so it needs no lock file and ends with the
    // process, even a killed one. LOCK_NB makes a second collector fail at once instead of
    // waiting. open() has to come first.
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

// The descriptor goes on working after the directory is moved or removed, and files made through
// it would then not be found under the path. So the path is looked up afresh and compared with
// what open() saw.
bool Spool::still_there(std::string *err) const
{
    struct stat st {};
    if (lstat(path_.c_str(), &st) != 0) {
        if (errno == EACCES) {
            // Name the directory this user cannot search, not the spool.
            const int saved = errno;
            // Starts at 1 to pass over the root's slash: for /var/lib/spool it tests /var, then
            // /var/lib. The spool itself is not tested, since lstat() needs search permission only
            // on the directories above it.
            for (size_t slash = path_.find('/', 1); slash != std::string::npos;
                 slash = path_.find('/', slash + 1)) {
                // From the top down, the first one refused is the one.
                if (faccessat(AT_FDCWD, path_.substr(0, slash).c_str(), X_OK, AT_EACCESS) != 0 &&
                    errno == EACCES) {
                    *err = "spool " + path_ + ": this user cannot search the directory " +
                           path_.substr(0, slash) + " above it (no execute permission)";
                    return false;
                }
            }
            // faccessat() may have changed errno, and the message below is to give the cause of
            // the lstat() failure.
            errno = saved;
            *err = sys_error("spool " + path_ + ": cannot reach it");
            return false;
        }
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

// Belongs before the first publish_crash(), which links the .txt and .mcap ahead of the .json: a
// sweep in between would take them for leftovers.
size_t Spool::sweep()
{
    const std::vector<std::string> names = entries(dir_);
    // Two passes, because the directory's order is arbitrary: a .txt may be listed before the
    // .json that keeps it.
    std::set<std::string> present;
    for (const std::string &name : names) {
        CrashId id;
        const char *suffix = nullptr;
        if (parse_crash_file(name, &id, &suffix) && is_json_suffix(suffix))
            present.insert(id.text);
    }
    size_t removed = 0;
    for (const std::string &name : names) {
        CrashId id;
        const char *suffix = nullptr;
        const bool stale = name.compare(0, std::strlen(kTmpPrefix), kTmpPrefix) == 0 ||
                           (parse_crash_file(name, &id, &suffix) && present.count(id.text) == 0);
        if (stale && unlinkat(dir_, name.c_str(), 0) == 0)
            ++removed;
    }
    return removed;
}

uint64_t Spool::next_seq() const
{
    // Every crash file counts, not only a .json. Names with sequence numbers 4 and 9 give 10, and
    // a spool without crash files gives 1.
    uint64_t next = 1;
    for (const std::string &name : entries(dir_)) {
        CrashId id;
        const char *suffix = nullptr;
        // The greatest sequence number wraps to 0: ids stay in range and
        // the time in each id keeps them apart.
        if (parse_crash_file(name, &id, &suffix))
            next = id.seq == UINT64_MAX ? std::max<uint64_t>(next, 0) : std::max(next, id.seq + 1);
    }
    return next;
}

bool Spool::link_tmpfile(int fd, const std::string &name, std::string *err)
{
    // Linking an O_TMPFILE by descriptor needs privilege; through /proc
    // it does not.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    // AT_SYMLINK_FOLLOW is needed because the entry in /proc is itself a symbolic link. linkat()
    // fails with EEXIST when the name is taken, so a file already there is not overwritten.
    if (linkat(AT_FDCWD, self.c_str(), dir_, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return true;
    // These errors can mean that /proc is not mounted or may not be used; linking by descriptor
    // may still work then.
    if (errno == ENOENT || errno == EPERM || errno == EACCES) {
        if (linkat(fd, "", dir_, name.c_str(), AT_EMPTY_PATH) == 0)
            return true;
    }
    *err = sys_error(name);
    return false;
}

// Writes the contents and syncs them before they get their final name, so that a power loss does
// not leave that name on a half-written file. On success the caller owns the descriptor; an empty
// tmp means the file has no name yet, otherwise tmp has to be renamed or unlinked. Pass named when
// a rename or exchange follows, as those need a name to work on.
int Spool::write_temp(const std::string &name, const FileWriter &write, bool named, std::string *tmp,
                      std::string *err)
{
    int fd = -1;
    tmp->clear();
    if (!named)
        fd = openat(dir_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, kFileMode);
    if (fd < 0) {
        // No O_TMPFILE here (or a rename to come): a dot-named file that
        // the sweep removes should this run die before the rename.
        *tmp = std::string(kTmpPrefix) + name + "-" + std::to_string(getpid()) + "-" +
               std::to_string(++tmp_count_);
        fd = openat(dir_, tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
        if (fd < 0) {
            tmp->clear();
            *err = sys_error(name);
            return -1;
        }
    }
    // The mode asked for at creation is cut by the umask.
    if (fchmod(fd, kFileMode) == 0 && write(fd) && fsync(fd) == 0)
        return fd;
    *err = sys_error(name);
    close(fd);
    if (!tmp->empty())
        unlinkat(dir_, tmp->c_str(), 0);
    tmp->clear();
    return -1;
}

namespace {

// A writer of bytes that stay the caller's.
FileWriter bytes_writer(const std::string &bytes)
{
    // Holds a reference, not a copy, so the string has to outlive the writer. The callers here use
    // the writer up before they return.
    return [&bytes](int fd) { return write_all(fd, bytes.data(), bytes.size()); };
}

} // namespace

// Gives a file without a name for data to be written and read back, hence O_RDWR. The caller owns
// the descriptor, and the space is freed when it is closed, even by the death of the process.
int Spool::scratch_file(std::string *err)
{
    int fd = openat(dir_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, kFileMode);
    if (fd >= 0)
        return fd;
    // No O_TMPFILE here: a dot-named file, unlinked at once.
    const std::string tmp = std::string(kTmpPrefix) + "scratch-" + std::to_string(getpid()) + "-" +
                            std::to_string(++tmp_count_);
    fd = openat(dir_, tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (fd < 0) {
        *err = sys_error(tmp);
        return -1;
    }
    unlinkat(dir_, tmp.c_str(), 0);
    return fd;
}

bool Spool::publish(const std::string &name, const std::string &bytes, bool replace, std::string *err)
{
    return publish(name, bytes_writer(bytes), replace, err);
}

// Makes a complete file appear under name in one step. Without replace, an existing file is kept
// and the call fails; with it, the rename swaps the old file for the new. The name is sure to
// outlast a power loss only after sync_dir(), which is left to the caller so that one sync can
// serve several files.
bool Spool::publish(const std::string &name, const FileWriter &write, bool replace, std::string *err)
{
    std::string tmp;
    const int fd = write_temp(name, write, replace, &tmp, err);
    if (fd < 0)
        return false;
    bool ok = true;
    // The descriptor has to stay open until the link is made: a file without a name vanishes when
    // its last descriptor closes.
    if (tmp.empty()) {
        ok = link_tmpfile(fd, name, err);
    } else if (!replace) {
        // rename would overwrite: link first, then drop the temporary.
        ok = linkat(dir_, tmp.c_str(), dir_, name.c_str(), 0) == 0;
        if (!ok)
            *err = sys_error(name);
        // After a successful link both names lead to the same file, so dropping this one loses
        // nothing; after a failed one it discards the new bytes.
        unlinkat(dir_, tmp.c_str(), 0);
    } else {
        ok = renameat(dir_, tmp.c_str(), dir_, name.c_str()) == 0;
        if (!ok) {
            *err = sys_error(name);
            unlinkat(dir_, tmp.c_str(), 0);
        }
    }
    close(fd);
    return ok;
}

bool Spool::update(const std::string &name, const std::string &bytes, std::string *err)
{
    std::string tmp;
    // Asks for a named temporary, since the exchange below works on two names. That is also why
    // the descriptor can be closed before it.
    const int fd = write_temp(name, bytes_writer(bytes), true, &tmp, err);
    if (fd < 0)
        return false;
    close(fd);
    // An exchange needs both names: a file removed meanwhile (mortix rm,
    // vacuum) stays removed.  The temporary then holds the old bytes.
    int rc = renameat2(dir_, tmp.c_str(), dir_, name.c_str(), RENAME_EXCHANGE);
    if (rc != 0 && errno == EINVAL) {
        // A filesystem without the exchange: check, then rename, which
        // leaves only the moment between the two.
        struct stat st {};
        rc = fstatat(dir_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
        if (rc == 0)
            rc = renameat(dir_, tmp.c_str(), dir_, name.c_str());
    }
    const int saved = errno;
    // After an exchange this drops the old bytes, and after a failure the new ones. After the
    // plain rename the temporary name no longer exists and the call does nothing. errno is saved
    // because this call may change it.
    unlinkat(dir_, tmp.c_str(), 0);
    if (rc != 0) {
        errno = saved;
        *err = errno == ENOENT ? name + " is gone" : sys_error(name);
        return false;
    }
    return true;
}

bool Spool::sync_dir(std::string *err)
{
    // Syncing a file does not cover its entry in the directory; links, renames and unlinks are
    // made durable by syncing the directory.
    if (fsync(dir_) == 0)
        return true;
    *err = sys_error("spool " + path_ + ": fsync");
    return false;
}

bool Spool::publish_crash(const CrashId &id, const std::string &text, const std::string &mcap,
                          const std::string &json, bool compressed, std::string *err)
{
    return publish_crash(id, bytes_writer(text), bytes_writer(mcap), json, compressed, err);
}

bool Spool::publish_crash(const CrashId &id, const FileWriter &text, const FileWriter &mcap,
                          const std::string &json, bool compressed, std::string *err)
{
    // Checked before anything is written, so that a spool moved or replaced while the daemon runs
    // gets no more crashes.
    if (!still_there(err))
        return false;
    const char *zst = compressed ? ".zst" : "";
    const std::string txt_name = id.text + ".txt" + zst, mcap_name = id.text + ".mcap" + zst;
    // The .json marks a crash as present, so it comes last. The sync before it keeps a power loss
    // from leaving a .json whose .txt and .mcap entries never reached the disk; the one after it
    // makes the crash itself durable. The first failure skips the remaining steps.
    const bool ok = publish(txt_name, text, false, err) && publish(mcap_name, mcap, false, err) &&
                    sync_dir(err) && publish(id.text + ".json", json, false, err) && sync_dir(err);
    if (!ok) {
        // Leave no half crash behind; what is missing here was never linked.
        const int saved = errno;
        struct stat st {};
        // If only the last sync failed, the .json is already in place and the crash is listed, so
        // its files have to stay.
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
        const char *suffix = nullptr;
        if (parse_crash_file(name, &id, &suffix) && is_json_suffix(suffix))
            ids.push_back(id);
    }
    // Sorted by number, not by name: as text, sequence number 10 would come before 9.
    std::sort(ids.begin(), ids.end(), crash_before);
    return ids;
}

bool Spool::read(const std::string &name, std::string *out, std::string *err, uint64_t max_bytes) const
{
    return read_spool_file(dir_, name, max_bytes, out, err);
}

bool Spool::remove(const CrashId &id, bool *missing, std::string *err)
{
    bool ok = remove_crash_files(dir_, id.text, missing, err);
    // Here a missing crash is a failure, as the caller asked for this one; evict_crash() takes the
    // same case as success.
    if (*missing) {
        *err = "no such crash: " + id.text;
        return false;
    }
    // Synced even when some file could not be removed, so that the unlinks that did happen last. A
    // sync error is reported only if there was none before it.
    std::string sync_err;
    if (!sync_dir(&sync_err) && ok) {
        *err = sync_err;
        ok = false;
    }
    return ok;
}

} // namespace mortix_tool
