// The crash spool: one directory holding, per crash, ID.txt, ID.mcap and
// ID.json (published last: it marks the crash present), the collector's
// DIR/stats.json, and dot-named temporaries while a file is written.
// Every access goes through the directory's descriptor with O_NOFOLLOW,
// and no file name is ever taken from message text: names are built from
// crash ids only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "text.h"

namespace mortix_tool {

// A crash id, YYYYMMDDTHHMMSSZ-PID-SEQ: the UTC time of the record's first
// message, the record's pid (negative ones as "--5"), and a sequence
// number, any 64-bit value, that grows within one spool.  The one grammar
// of crash ids: every writer and reader of spool names goes through here.
struct CrashId {
    std::string text;
    time_t time = 0;
    int32_t pid = 0;
    uint64_t seq = 0;
};

// Whatever the pid and sequence number, the id parses back to them.
CrashId make_crash_id(time_t time, int32_t pid, uint64_t seq);
// Strict: exactly the form make_crash_id writes, a real UTC time.
bool parse_crash_id(const std::string &text, CrashId *out);
// Oldest first: by time, then by sequence number.
bool crash_before(const CrashId &a, const CrashId &b);

// The names a crash's files carry after its id; the first, .json, marks
// the crash present and is removed first.
constexpr const char *kCrashSuffixes[] = {".json", ".txt", ".txt.zst", ".mcap", ".mcap.zst"};
constexpr const char *kJsonSuffix = ".json";

// A spool file name as its crash id and which of kCrashSuffixes it ends
// in; false for any other name.
bool parse_crash_file(const std::string &name, CrashId *id, const char **suffix);

constexpr const char *kStatsFile = "stats.json";

// A spool file bigger than this is not one of ours (ID.json is capped far
// below it, see crash_json.h).
constexpr uint64_t kMaxSpoolDocBytes = 16u << 20;

// The spool's pieces on a directory descriptor, for the code that holds
// only that (retention, flood control); Spool's members use them too.
// Names in the directory, dot files left out.
bool spool_names(int dirfd, std::vector<std::string> *names, std::string *err);
// A regular file of the spool, whole, never through a link; more than
// max_bytes (0: no limit) is an error.  errno is ENOENT when missing.
bool read_spool_file(int dirfd, const std::string &name, uint64_t max_bytes, std::string *out,
                     std::string *err);
// A crash file (ID.txt, ID.mcap), or NAME.zst decompressed when only
// that is there, as read_spool_file reads it (at most 1 GiB either way).
bool read_crash_file(int dirfd, const std::string &name, std::string *out, std::string *err);
// The files of a crash that are there, ID.json first when it is, with
// their disk use (allocated blocks) and their sizes.
struct CrashFiles {
    std::vector<std::string> names;
    uint64_t disk = 0;
    uint64_t size = 0;
};
CrashFiles crash_files(int dirfd, const std::string &id);
// Removes a crash's files, its .json first so that it stops listing
// before anything else goes.  Missing files are no error.  Without its
// .json (*missing) nothing is removed: that may be a crash being
// published.  The directory is not synced.
bool remove_crash_files(int dirfd, const std::string &id, bool *missing, std::string *err);

// Writes a file's bytes to fd; false with errno set when that failed.
using FileWriter = std::function<bool(int fd)>;

// Writes all of size bytes to fd, going on after EINTR and short writes.
bool write_all(int fd, const char *data, size_t size);

class Spool {
public:
    Spool() = default;
    Spool(const Spool &) = delete;
    Spool &operator=(const Spool &) = delete;
    ~Spool();

    // Opens the spool directory; with create, makes it 0750 when it is
    // missing (its parent must exist).  A symbolic link, anything but a
    // directory, or a directory writable by others is refused.
    bool open(const std::string &path, bool create, std::string *err);
    const std::string &path() const { return path_; }
    int fd() const { return dir_; }

    // One collector per spool: an exclusive lock on the directory, held
    // while the descriptor is open.
    bool lock(std::string *err);
    // Whether a file can be created here now (a read-only mount, a
    // directory the user may not write).
    bool writable(std::string *err);
    // False when the path no longer names the directory that was opened
    // (renamed, removed, replaced by a link): nothing is written then.
    bool still_there(std::string *err) const;

    // Removes temporaries and the files of crashes whose .json never
    // appeared: what a collector that died while publishing leaves.
    // Returns how many files went.
    size_t sweep();
    // One past the greatest sequence number of any crash file here.
    uint64_t next_seq() const;

    // Writes bytes to a temporary, syncs it and links it in as name,
    // mode 0640.  Without replace an existing name is an error.  The
    // directory itself is synced by sync_dir().
    bool publish(const std::string &name, const std::string &bytes, bool replace, std::string *err);
    bool publish(const std::string &name, const FileWriter &write, bool replace, std::string *err);
    // Replaces name's bytes, atomically and durably, only while name is
    // there: a crash removed meanwhile is never recreated.  False with
    // errno ENOENT ("NAME is gone") when it was removed.
    bool update(const std::string &name, const std::string &bytes, std::string *err);
    bool sync_dir(std::string *err);
    // The three files of a crash, .json last, each made durable before
    // the next appears.  With compressed, text and mcap are zstd frames
    // and go to ID.txt.zst and ID.mcap.zst.
    bool publish_crash(const CrashId &id, const std::string &text, const std::string &mcap,
                       const std::string &json, bool compressed, std::string *err);
    // The same with the text and the capture written as they are made
    // (inflated, copied from a file).
    bool publish_crash(const CrashId &id, const FileWriter &text, const FileWriter &mcap,
                       const std::string &json, bool compressed, std::string *err);

    // An unnamed file of the spool for a crash's bytes until it is
    // published (gone when closed); -1 with *err.
    int scratch_file(std::string *err);

    // Crashes present (with a .json), oldest first.
    std::vector<CrashId> crashes() const;
    // A regular file of the spool, whole (read_spool_file).
    bool read(const std::string &name, std::string *out, std::string *err,
              uint64_t max_bytes = 0) const;
    // Removes a crash, .json first so that a half-removed one never
    // lists.  False with *missing set when there is no such crash.
    bool remove(const CrashId &id, bool *missing, std::string *err);

private:
    bool link_tmpfile(int fd, const std::string &name, std::string *err);
    // A synced file of bytes: an O_TMPFILE unless named, else a dot-named
    // temporary whose name goes to *tmp.  -1 on failure, nothing left.
    int write_temp(const std::string &name, const FileWriter &write, bool named, std::string *tmp,
                   std::string *err);

    std::string path_;
    int dir_ = -1;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
    unsigned tmp_count_ = 0;
};

} // namespace mortix_tool
