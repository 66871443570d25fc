// Helpers of the limits tests: scratch directories, files, spool
// fixtures, and skipping that fails instead under CI=true.
#pragma once

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "files.h"

namespace limits_test {

inline bool in_ci()
{
    const char *ci = std::getenv("CI");
    return ci != nullptr && std::strcmp(ci, "true") == 0;
}

// Skips a test the machine cannot run; under CI=true that is a failure.
#define LIMITS_SKIP(why)                                                   \
    do {                                                                   \
        if (limits_test::in_ci())                                          \
            FAIL() << "cannot run here (CI=true): " << (why);              \
        GTEST_SKIP() << (why);                                             \
    } while (0)

using mortix_test::read_file;

inline void write_file(const std::string &path, const std::string &bytes)
{
    ASSERT_TRUE(mortix_test::write_file(path, bytes)) << path;
}

inline bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A fresh directory, removed with everything in it at the end.
class ScratchDir {
public:
    ScratchDir()
    {
        std::string tmpl = "/tmp/mortix-limits-XXXXXX";
        if (mkdtemp(&tmpl[0]) == nullptr)
            std::abort();
        path_ = tmpl;
    }
    ~ScratchDir()
    {
        nftw(path_.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
             FTW_DEPTH | FTW_PHYS);
    }
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A spool directory and its descriptor.
class SpoolDir : public ScratchDir {
public:
    SpoolDir() : fd_(open(path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
    ~SpoolDir() { close(fd_); }
    int fd() const { return fd_; }

    // A stored crash: ID.json with time and signature, ID.txt of txt_bytes,
    // ID.mcap of 100 bytes.  The id is made from the time.
    std::string add_crash(const std::string &time, const std::string &signature, int pid, size_t txt_bytes = 100)
    {
        std::string id = time.substr(0, 4) + time.substr(5, 2) + time.substr(8, 2) + "T" + time.substr(11, 2) +
                         time.substr(14, 2) + time.substr(17, 2) + "Z-" + std::to_string(pid) + "-" +
                         std::to_string(++seq_);
        write_file(*this / (id + ".txt"), std::string(txt_bytes, 'r'));
        write_file(*this / (id + ".mcap"), std::string(100, 'm'));
        write_file(*this / (id + ".json"), "{\"id\":\"" + id + "\",\"time\":\"" + time + "\",\"signature\":\"" +
                                               signature + "\",\"pid\":" + std::to_string(pid) + "}\n");
        return id;
    }

private:
    int fd_;
    int seq_ = 0;
};

} // namespace limits_test
