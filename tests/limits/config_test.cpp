// The collector's configuration: defaults, the main file and its
// drop-ins, overrides, errors naming file:line and the key, printing.
#include "collect_config.h"
#include "compress.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "limits_test.h"

using namespace mortix_tool;
using limits_test::ScratchDir;
using limits_test::write_file;

namespace {

struct Etc {
    ScratchDir dir;
    ConfigSources src;
    Etc()
    {
        src.file = dir / "collect.conf";
        src.dropin_dir = dir / "collect.conf.d";
        mkdir(src.dropin_dir.c_str(), 0755);
    }
    void main_file(const std::string &text) { write_file(src.file, text); }
    void dropin(const std::string &name, const std::string &text) { write_file(src.dropin_dir + "/" + name, text); }
};

TEST(CollectConfig, DefaultsWithoutAnyFile)
{
    Etc etc;
    CollectConfig cfg;
    cfg.max_count = 7; // replaced: loading starts from the defaults
    std::string err;
    ASSERT_TRUE(load_collect_config(etc.src, &cfg, &err)) << err;
    EXPECT_EQ(format_config(cfg), "[Collect]\n"
                                  "Spool=/var/lib/mortix/crashes\n"
                                  "Unit=0\n"
                                  "Timeout=30\n"
                                  "MaxCount=100\n"
                                  "MaxUse=64M\n"
                                  "KeepFree=15%\n"
                                  "MaxAgeSec=2592000\n"
                                  "RateLimitIntervalSec=3600\n"
                                  "RateLimitBurst=5\n"
                                  "MaxReportSize=4M\n"
                                  "Compress=no\n"
                                  "User=\n"
                                  "Group=\n"
                                  "Syslog=no\n");
}

TEST(CollectConfig, DropInsOverrideTheMainFileInLexicalOrder)
{
    Etc etc;
    etc.main_file("# main\n[Collect]\nMaxCount=10\nMaxUse=1M\nUser=nobody\n");
    etc.dropin("20-b.conf", "[Collect]\nMaxCount=30\nKeepFree=2K\n");
    etc.dropin("10-a.conf", "[Collect]\nMaxCount=20\nMaxUse=10%\nKeepFree=1K\n");
    etc.dropin("30-c.conf.disabled", "[Collect]\nMaxCount=99\n");
    etc.dropin(".40-hidden.conf", "[Collect]\nMaxCount=98\n");
    CollectConfig cfg;
    std::string err;
    ASSERT_TRUE(load_collect_config(etc.src, &cfg, &err)) << err;
    EXPECT_EQ(cfg.max_count, 30u);
    EXPECT_EQ(cfg.max_use, (SizeLimit{0, 10, true}));
    EXPECT_EQ(cfg.keep_free, (SizeLimit{2048, 0, false}));
    EXPECT_EQ(cfg.user, "nobody");

    // A command-line override goes on top of all of them.
    ASSERT_TRUE(apply_setting(&cfg, "MaxCount", "5", &err)) << err;
    EXPECT_EQ(cfg.max_count, 5u);
    EXPECT_EQ(cfg.max_use, (SizeLimit{0, 10, true}));
}

TEST(CollectConfig, ConfigOptionReplacesTheMainFileButNotTheDropIns)
{
    Etc etc;
    etc.main_file("[Collect]\nMaxCount=10\nRateLimitBurst=9\n");
    etc.dropin("10.conf", "[Collect]\nMaxAgeSec=60\n");
    const std::string other = etc.dir / "other.conf";
    write_file(other, "[Collect]\nMaxCount=11\nSyslog=yes\n");

    ConfigSources src = config_sources(other);
    EXPECT_TRUE(src.file_required);
    src.dropin_dir = etc.src.dropin_dir;
    CollectConfig cfg;
    std::string err;
    ASSERT_TRUE(load_collect_config(src, &cfg, &err)) << err;
    EXPECT_EQ(cfg.max_count, 11u);
    EXPECT_EQ(cfg.rate_limit_burst, 5u); // the main file was not read
    EXPECT_EQ(cfg.max_age_sec, 60u);
    EXPECT_TRUE(cfg.syslog);

    // A --config file must exist; the default main file need not.
    src.file = etc.dir / "missing.conf";
    EXPECT_FALSE(load_collect_config(src, &cfg, &err));
    EXPECT_EQ(err, src.file + ": No such file or directory");
    EXPECT_FALSE(config_sources("").file_required);
}

TEST(CollectConfig, EveryKeyAndItsValueForms)
{
    struct Case {
        const char *line;
        const char *printed; // as the printer shows it
    };
    const Case cases[] = {
        {"Spool=/data/crashes", "Spool=/data/crashes"},
        {"Unit=3", "Unit=3"},
        {"Timeout=5", "Timeout=5"},
        {"MaxCount=0", "MaxCount=0"},
        {"MaxUse=4096", "MaxUse=4K"},
        {"MaxUse=1000", "MaxUse=1000"},
        {"MaxUse=2g", "MaxUse=2G"},
        {"MaxUse=100%", "MaxUse=100%"},
        {"KeepFree=0", "KeepFree=0"},
        {"KeepFree=1T", "KeepFree=1T"},
        {"MaxAgeSec=0", "MaxAgeSec=0"},
        {"RateLimitIntervalSec=60", "RateLimitIntervalSec=60"},
        {"RateLimitBurst=1", "RateLimitBurst=1"},
        {"MaxReportSize=64K", "MaxReportSize=64K"},
        {"Compress=true", "Compress=yes"},
        {"Compress=off", "Compress=no"},
        {"User=nobody", "User=nobody"},
        {"Group=", "Group="},
        {"Syslog=YES", "Syslog=yes"},
        {"  MaxCount = 12 ; a comment", "MaxCount=12"},
    };
    for (const Case &c : cases) {
        if (!have_zstd() && std::string(c.line) == "Compress=true")
            continue; // refused, see below
        Etc etc;
        etc.main_file(std::string("[Collect]\n") + c.line + "\n");
        CollectConfig cfg;
        std::string err;
        ASSERT_TRUE(load_collect_config(etc.src, &cfg, &err)) << c.line << ": " << err;
        const std::string printed = format_config(cfg);
        EXPECT_NE(printed.find(std::string("\n") + c.printed + "\n"), std::string::npos) << c.line << "\n"
                                                                                         << printed;
    }
}

TEST(CollectConfig, PrintedConfigurationLoadsBackTheSame)
{
    Etc etc;
    CollectConfig cfg;
    cfg.spool = "/srv/spool";
    cfg.max_use = SizeLimit{0, 7, true};
    cfg.keep_free = SizeLimit{123457, 0, false};
    cfg.max_report_size = 3u << 20;
    cfg.compress = have_zstd();
    cfg.user = "daemon";
    cfg.group = "adm";
    cfg.syslog = true;
    etc.main_file(format_config(cfg));
    CollectConfig back;
    std::string err;
    ASSERT_TRUE(load_collect_config(etc.src, &back, &err)) << err;
    EXPECT_EQ(format_config(back), format_config(cfg));
}

TEST(CollectConfig, BadKeysAndValuesNameFileLineAndKey)
{
    struct Case {
        const char *text;
        const char *error; // after "FILE:"
    };
    const Case cases[] = {
        {"[Collect]\nMaxCount=10\nMaxCont=5\n", "3: unknown key 'MaxCont'"},
        {"[Collect]\nMaxCount=ten\n", "2: MaxCount=ten: not a whole number (0: no limit)"},
        {"[Collect]\nMaxCount=-1\n", "2: MaxCount=-1: not a whole number (0: no limit)"},
        {"[Collect]\nMaxCount=99999999999\n", "2: MaxCount=99999999999: not a whole number (0: no limit)"},
        {"[Collect]\n\n# note\nMaxUse=64Q\n", "4: MaxUse=64Q: not a size (like 64M) or a percentage (like 10%)"},
        {"[Collect]\nMaxUse=101%\n", "2: MaxUse=101%: not a size (like 64M) or a percentage (like 10%)"},
        {"[Collect]\nKeepFree=%\n", "2: KeepFree=%: not a size (like 64M) or a percentage (like 10%)"},
        {"[Collect]\nMaxReportSize=10%\n", "2: MaxReportSize=10%: not a size (like 4M; 0: no cap)"},
        {"[Collect]\nMaxUse=99999999T\n", "2: MaxUse=99999999T: not a size (like 64M) or a percentage (like 10%)"},
        {"[Collect]\nTimeout=0\n", "2: Timeout=0: not a number of seconds from 1 to 86400"},
        {"[Collect]\nCompress=maybe\n", "2: Compress=maybe: not yes or no"},
        {"[Collect]\nSpool=relative/dir\n", "2: Spool=relative/dir: not an absolute path"},
        {"[Collect]\nUser=a:b\n", "2: User=a:b: not a user or group name"},
        {"[Collect]\nMaxAgeSec=\n", "2: MaxAgeSec=: not a number of seconds (0: no limit)"},
        {"MaxCount=1\n", "1: key 'MaxCount' is outside the [Collect] section"},
        {"[Collect]\nMaxCount=1\n[Other]\nMaxCount=2\n", "4: key 'MaxCount' is outside the [Collect] section"},
        {"[Collect]\nMaxCount 5\n", "2: not a key=value line or [section]"},
        {"[Collect]\nMaxCount=5\n  7\n", "3: not a key=value line or [section]"},
        {"[Collect\n", "1: not a key=value line or [section]"},
    };
    for (const Case &c : cases) {
        Etc etc;
        etc.main_file(c.text);
        CollectConfig cfg;
        cfg.max_count = 42;
        std::string err;
        EXPECT_FALSE(load_collect_config(etc.src, &cfg, &err)) << c.text;
        EXPECT_EQ(err, etc.src.file + ":" + c.error) << c.text;
        EXPECT_EQ(cfg.max_count, 42u) << "a failed load keeps the running configuration";
    }
}

TEST(CollectConfig, CompressNeedsZstd)
{
    CollectConfig cfg;
    std::string err;
    EXPECT_EQ(apply_setting(&cfg, "Compress", "yes", &err), have_zstd());
    EXPECT_EQ(err, have_zstd() ? "" : "Compress=yes: this build has no zstd compression");
}

TEST(CollectConfig, ErrorInADropInNamesThatFile)
{
    Etc etc;
    etc.main_file("[Collect]\nMaxCount=10\n");
    etc.dropin("10-good.conf", "[Collect]\nMaxCount=20\n");
    etc.dropin("20-bad.conf", "[Collect]\n# two\n# three\nRateLimitBurst=lots\n");
    CollectConfig cfg;
    std::string err;
    EXPECT_FALSE(load_collect_config(etc.src, &cfg, &err));
    EXPECT_EQ(err, etc.src.dropin_dir + "/20-bad.conf:4: RateLimitBurst=lots: not a whole number (0: no rate limit)");
    EXPECT_EQ(cfg.max_count, 100u);
}

TEST(CollectConfig, LongLineIsAnErrorNotACut)
{
    Etc etc;
    etc.main_file("[Collect]\nSpool=/" + std::string(300, 'd') + "\n");
    CollectConfig cfg;
    std::string err;
    EXPECT_FALSE(load_collect_config(etc.src, &cfg, &err));
    EXPECT_EQ(err, etc.src.file + ":2: line too long");
}

TEST(CollectConfig, ShippedFileShowsEveryKeyAtItsDefault)
{
    const std::string shipped = limits_test::read_file(MORTIX_DIST_DIR "/collect.conf");
    ASSERT_FALSE(shipped.empty());
    // Uncommenting every key line must give the defaults, and name every key.
    std::string uncommented;
    size_t keys = 0;
    for (size_t pos = 0; pos < shipped.size();) {
        size_t end = shipped.find('\n', pos);
        if (end == std::string::npos)
            end = shipped.size();
        std::string line = shipped.substr(pos, end - pos);
        if (line.size() > 1 && line[0] == '#' && line[1] != ' ' && line.find('=') != std::string::npos) {
            line.erase(0, 1);
            keys++;
        }
        uncommented += line + "\n";
        pos = end + 1;
    }
    Etc etc;
    etc.main_file(uncommented);
    CollectConfig cfg;
    std::string err;
    ASSERT_TRUE(load_collect_config(etc.src, &cfg, &err)) << err;
    EXPECT_EQ(format_config(cfg), format_config(CollectConfig()));
    EXPECT_EQ(keys, 17u);
}

TEST(CollectConfig, SizeLimitResolvesAgainstTheFilesystem)
{
    EXPECT_EQ((SizeLimit{0, 15, true}).resolve(1000), 150u);
    EXPECT_EQ((SizeLimit{0, 10, true}).resolve(262144), 26214u);
    EXPECT_EQ((SizeLimit{0, 100, true}).resolve(UINT64_MAX), UINT64_MAX);
    EXPECT_EQ((SizeLimit{4096, 0, false}).resolve(1000), 4096u);
}

} // namespace
