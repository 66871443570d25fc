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

// A private set of configuration sources for one test. Only the drop-in directory is created here;
// the main file does not exist until main_file() writes it, and DefaultsWithoutAnyFile depends on
// that.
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
    // The name is used as given, with no suffix added, so that tests can also write names the
    // loader must pass over.
    void dropin(const std::string &name, const std::string &text) { write_file(src.dropin_dir + "/" + name, text); }
};

TEST(CollectConfig, DefaultsWithoutAnyFile)
{
    Etc etc;
    CollectConfig cfg;
    cfg.max_count = 7; // replaced: loading starts from the defaults
    std::string err;
    ASSERT_TRUE(load_collect_config(etc.src, &cfg, &err)) << err;
    // The whole text is compared, so a new key, a changed default or a different printing order
    // must be carried over to this list.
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
                                  "MaxQueueSize=64M\n"
                                  "MaxQueueJobs=256\n"
                                  "StopTimeoutSec=10\n"
                                  "Compress=no\n"
                                  "ProcFacts=yes\n"
                                  "Journal=auto\n"
                                  "User=\n"
                                  "Group=\n"
                                  "Syslog=no\n");
}

TEST(CollectConfig, DropInsOverrideTheMainFileInLexicalOrder)
{
    Etc etc;
    etc.main_file("# main\n[Collect]\nMaxCount=10\nMaxUse=1M\nUser=nobody\n");
    etc.dropin("20-b.conf", "[Collect]\nMaxCount=30\nKeepFree=2K\n");
    // Written after 20-b.conf but sorted before it, so the order of creation cannot give the
    // expected result. MaxCount goes 10, 20, 30; MaxUse goes 1M, then 10%, which 20-b.conf leaves
    // alone; KeepFree goes 1K, then 2K, or 2048 bytes.
    etc.dropin("10-a.conf", "[Collect]\nMaxCount=20\nMaxUse=10%\nKeepFree=1K\n");
    // Sorts after 20-b.conf, so MaxCount would end as 99 if a name not ending in .conf were read.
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
    // Points the drop-ins at the scratch directory, so that the result rests on this test's files
    // alone.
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
    // The printer has one form for each value: a size takes a larger unit only when it divides
    // evenly, so 4096 becomes 4K while 1000 stays as it is, and every spelling of a boolean
    // becomes yes or no.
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
        {"MaxQueueSize=1G", "MaxQueueSize=1G"},
        {"MaxQueueJobs=1", "MaxQueueJobs=1"},
        {"StopTimeoutSec=0", "StopTimeoutSec=0"},
        {"Compress=true", "Compress=yes"},
        {"Compress=off", "Compress=no"},
        {"Journal=no", "Journal=no"},
        {"Journal=yes", "Journal=yes"},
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
        // The newlines on both sides make the whole line match; without the last one, MaxCount=1
        // would also be found in MaxCount=100.
        EXPECT_NE(printed.find(std::string("\n") + c.printed + "\n"), std::string::npos) << c.line << "\n"
                                                                                         << printed;
    }
}

TEST(CollectConfig, PrintedConfigurationLoadsBackTheSame)
{
    Etc etc;
    CollectConfig cfg;
    cfg.max_use = SizeLimit{0, 7, true};
    // Not a multiple of 1024, so it must be printed as plain bytes; rounding to a unit would
    // change the value on the way back.
    cfg.keep_free = SizeLimit{123457, 0, false};
    cfg.max_report_size = 3u << 20;
    cfg.max_queue_size = 5u << 30;
    cfg.max_queue_jobs = 9;
    cfg.stop_timeout_sec = 0;
    // A ';' with no blank before it belongs to the value, and the line is over 400 characters
    // long.
    cfg.spool = "/srv/a;b/" + std::string(400, 'p');
    // Compress=yes is refused by a build without zstd, and the load below would then fail.
    cfg.compress = have_zstd();
    cfg.user = "daemon";
    cfg.group = "adm";
    cfg.syslog = true;
    cfg.journal = JournalMode::No;
    etc.main_file(format_config(cfg));
    CollectConfig back;
    std::string err;
    ASSERT_TRUE(load_collect_config(etc.src, &back, &err)) << err;
    // Comparing the printed texts covers every key the printer shows, without naming each field
    // here.
    EXPECT_EQ(format_config(back), format_config(cfg));
}

TEST(CollectConfig, BadKeysAndValuesNameFileLineAndKey)
{
    struct Case {
        const char *text;
        const char *error; // after "FILE:"
    };
    // Line numbers count blank and comment lines too. A number too big for its key is out of range
    // and not malformed, even with 23 digits, which no 64-bit integer holds. The size limit is
    // 16777215T because 16777216T is 2^24 times 2^40, or 2^64 bytes, one more than 64 bits can
    // hold. An indented line does not continue the value above it.
    const Case cases[] = {
        {"[Collect]\nMaxCount=10\nMaxCont=5\n", "3: unknown key 'MaxCont'"},
        {"[Collect]\nMaxCount=ten\n", "2: MaxCount=ten: not a whole number (0: no limit)"},
        {"[Collect]\nMaxCount=-1\n", "2: MaxCount=-1: not a whole number (0: no limit)"},
        {"[Collect]\nMaxCount=99999999999\n", "2: MaxCount=99999999999: out of range: 0 to 4294967295"},
        {"[Collect]\nMaxCount=99999999999999999999999\n",
         "2: MaxCount=99999999999999999999999: out of range: 0 to 4294967295"},
        {"[Collect]\nTimeout=86401\n", "2: Timeout=86401: out of range: 1 to 86400"},
        {"[Collect]\nMaxQueueJobs=0\n", "2: MaxQueueJobs=0: out of range: 1 to 1000000"},
        {"[Collect]\nStopTimeoutSec=x\n", "2: StopTimeoutSec=x: not a number of seconds from 0 to 3600"},
        {"[Collect]\n\n# note\nMaxUse=64Q\n", "4: MaxUse=64Q: not a size (like 64M) or a percentage (like 10%)"},
        {"[Collect]\nMaxUse=101%\n", "2: MaxUse=101%: out of range: 0% to 100%"},
        {"[Collect]\nKeepFree=%\n", "2: KeepFree=%: not a size (like 64M) or a percentage (like 10%)"},
        {"[Collect]\nMaxReportSize=10%\n", "2: MaxReportSize=10%: not a size (like 4M; 0: no cap)"},
        {"[Collect]\nMaxUse=99999999T\n", "2: MaxUse=99999999T: out of range: at most 16777215T"},
        {"[Collect]\nMaxReportSize=99999999T\n", "2: MaxReportSize=99999999T: out of range: at most 16777215T"},
        {"[Collect]\nTimeout=0\n", "2: Timeout=0: out of range: 1 to 86400"},
        {"[Collect]\nCompress=maybe\n", "2: Compress=maybe: not yes or no"},
        {"[Collect]\nJournal=sometimes\n", "2: Journal=sometimes: not auto, yes or no"},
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
        // Neither the default nor a value in any of the cases. In the first one MaxCount=10 is
        // read before the bad line, so 42 remains only if the loader leaves cfg alone until
        // everything has been accepted.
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
    // The call must succeed exactly when zstd is built in, so the test is meaningful in both kinds
    // of build.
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
    // The default that cfg was constructed with: neither the 10 of the main file nor the 20 of the
    // good drop-in gets through when a later file fails.
    EXPECT_EQ(cfg.max_count, 100u);
}

// Lines of any length: a long comment, and a long value read as inih
// reads a short one (blanks trimmed, a " ;" comment cut off).
TEST(CollectConfig, LongLinesLoad)
{
    Etc etc;
    const std::string dir = "/" + std::string(300, 'd') + "/" + std::string(900, 'e');
    // The value is 1202 characters long, with blanks around the '=' and before the comment.
    // MaxCount follows it to show that reading picks up properly on the next line.
    etc.main_file("[Collect]\n# " + std::string(500, 'c') + "\n; " + std::string(500, 'c') + "\nSpool = " + dir +
                  "   ; " + std::string(300, 'x') + "\nMaxCount=7\n");
    CollectConfig cfg;
    std::string err;
    ASSERT_TRUE(load_collect_config(etc.src, &cfg, &err)) << err;
    EXPECT_EQ(cfg.spool, dir);
    EXPECT_EQ(cfg.max_count, 7u);

    // A 300-character key is reported as an unreadable line, not as an unknown key.
    etc.main_file("[Collect]\n" + std::string(300, 'k') + "=1\n");
    EXPECT_FALSE(load_collect_config(etc.src, &cfg, &err));
    EXPECT_EQ(err, etc.src.file + ":2: not a key=value line or [section]");
    etc.main_file("[Collect]\nMaxCount=" + std::string(300, '1') + "\n");
    EXPECT_FALSE(load_collect_config(etc.src, &cfg, &err));
    // Only the start and the end of the message are checked, not how much of the 300-digit value
    // it shows.
    EXPECT_EQ(err.rfind(etc.src.file + ":2: MaxCount=111", 0), 0u) << err;
    EXPECT_NE(err.find(": out of range: 0 to 4294967295"), std::string::npos) << err;
}

// Only regular files are read: a device that never ends is refused at
// once (--config /dev/zero), and a drop-in that is a dangling link or a
// directory is skipped, as the manual says.
TEST(CollectConfig, OnlyRegularFiles)
{
    Etc etc;
    // A copy, so that etc.src still names the scratch main file for the second half of the test.
    ConfigSources src = etc.src;
    src.file = "/dev/zero";
    src.file_required = true;
    CollectConfig cfg;
    std::string err;
    EXPECT_FALSE(load_collect_config(src, &cfg, &err));
    EXPECT_EQ(err, "/dev/zero: not a regular file");
    const std::string fifo = etc.dir / "fifo.conf";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    src.file = fifo;
    // Opening a FIFO for reading normally waits for a writer, and there is none here, so a loader
    // that did so would hang the test.
    EXPECT_FALSE(load_collect_config(src, &cfg, &err)) << "never blocks on a FIFO";
    EXPECT_EQ(err, fifo + ": not a regular file");

    etc.main_file("[Collect]\nMaxCount=10\n");
    ASSERT_EQ(symlink((etc.dir / "nowhere").c_str(), (etc.src.dropin_dir + "/10-dangling.conf").c_str()), 0);
    ASSERT_EQ(mkdir((etc.src.dropin_dir + "/20-dir.conf").c_str(), 0755), 0);
    // A link is judged by what it points to: this one leads to a FIFO and is skipped, while
    // 50-link.conf below leads to a regular file and is read.
    ASSERT_EQ(symlink(fifo.c_str(), (etc.src.dropin_dir + "/30-fifo.conf").c_str()), 0);
    etc.dropin("40-real.conf", "[Collect]\nMaxCount=40\n");
    const std::string target = etc.dir / "target.conf";
    write_file(target, "[Collect]\nRateLimitBurst=9\n");
    ASSERT_EQ(symlink(target.c_str(), (etc.src.dropin_dir + "/50-link.conf").c_str()), 0);
    // The three unusable drop-ins must not turn into an error, nor stop the ones sorted after them
    // from being read.
    ASSERT_TRUE(load_collect_config(etc.src, &cfg, &err)) << err;
    EXPECT_EQ(cfg.max_count, 40u);
    EXPECT_EQ(cfg.rate_limit_burst, 9u) << "a link to a regular file is read";
}

// For the reading verbs: a bad drop-in is named and left out; what the
// other files set stands.
TEST(CollectConfig, LenientLoadKeepsWhatLoaded)
{
    Etc etc;
    etc.main_file("[Collect]\nSpool=/srv/main\n");
    etc.dropin("10-spool.conf", "[Collect]\nSpool=/srv/dropin\n");
    // Its Spool line is valid and would win, as this file sorts last. It must still be dropped,
    // because a file with one bad line is left out as a whole.
    etc.dropin("20-bad.conf", "[Collect]\nSpool=/srv/bad\nMaxCount=lots\n");
    CollectConfig cfg;
    std::vector<std::string> errors;
    // There is no result to test: problems are reported only through errors, here one entry for
    // the one bad file.
    load_collect_config_lenient(etc.src, &cfg, &errors);
    EXPECT_EQ(cfg.spool, "/srv/dropin");
    EXPECT_EQ(errors, (std::vector<std::string>{etc.src.dropin_dir +
                                                "/20-bad.conf:3: MaxCount=lots: not a whole number (0: no limit)"}));
}

// --print-config's promise: what it prints loads back the same.  A
// value that could not (a " ;" comment, blanks at the end, a newline) is
// refused when it is set.
TEST(CollectConfig, SpoolThatCannotRoundTripIsRefused)
{
    struct Case {
        std::string value;
        bool ok;
        const char *why;
    } cases[] = {
        {"/srv/a ;b", false, "contains a blank before ';', which a configuration file reads as a comment"},
        {"/srv/a\t;b", false, "contains a control character"},
        {"/srv/a ", false, "ends in a blank, which a configuration file drops"},
        {"/srv/a\nMaxCount=1", false, "contains a control character"},
        {"/" + std::string(5000, 'p'), false, "longer than 4095 characters"},
        {"/srv/a;b #c", true, ""},
        {"/srv/" + std::string(1000, 'p'), true, ""},
    };
    for (const Case &c : cases) {
        // Some of the values are thousands of characters long, so the trace shows only the first
        // 40.
        SCOPED_TRACE(c.value.substr(0, 40));
        CollectConfig cfg;
        std::string err;
        const bool ok = apply_overrides(&cfg, {{"--spool", c.value}}, &err);
        EXPECT_EQ(ok, c.ok);
        if (!ok) {
            // A value set by an option is reported in the option's form, "--spool VALUE: why", and
            // not as Spool=VALUE with a file and line.
            EXPECT_EQ(err, "--spool " + c.value + ": " + c.why);
            continue;
        }
        // Accepted values must survive printing and loading. "/srv/a;b #c" shows that a '#' inside
        // a value starts no comment, even after a blank.
        Etc etc;
        etc.main_file(format_config(cfg));
        CollectConfig back;
        ASSERT_TRUE(load_collect_config(etc.src, &back, &err)) << err;
        EXPECT_EQ(back.spool, c.value);
        EXPECT_EQ(format_config(back), format_config(cfg));
    }
}

// The one table of keys serves the files, the options and the reload.
TEST(CollectConfig, OverridesAndReloadGoThroughTheKeyTable)
{
    CollectConfig cfg;
    std::string err;
    ASSERT_TRUE(apply_overrides(&cfg, {{"--max-count", "3"}, {"--syslog", "yes"}, {"--max-use", "10%"}}, &err))
        << err;
    EXPECT_EQ(cfg.max_count, 3u);
    EXPECT_TRUE(cfg.syslog);
    EXPECT_EQ(cfg.max_use, (SizeLimit{0, 10, true}));
    EXPECT_FALSE(apply_overrides(&cfg, {{"--unit", "x"}}, &err));
    EXPECT_EQ(err, "--unit x: not a unit number (0 or more)");
    for (const ConfigKey &k : config_keys()) {
        SCOPED_TRACE(k.key);
        // Compares addresses, not contents: the lookup must return this very row of the table, so
        // a key listed twice would fail here.
        EXPECT_EQ(find_config_key(k.key), &k);
        // A key may have no command-line option, and then there is nothing to look up.
        if (k.option != nullptr) {
            EXPECT_EQ(find_config_option(k.option), &k);
        }
    }

    CollectConfig running, next;
    running.spool = "/srv/a";
    running.user = "daemon";
    next.spool = "/srv/b";
    next.max_count = 5;
    // Puts the running value back into next for each key that cannot change without a restart, and
    // returns one line for each such key that differed. User was set and is now empty, which
    // counts as a change; MaxCount can change on a reload, so its 5 stays.
    const std::vector<std::string> lines = keep_restart_keys(&next, running);
    EXPECT_EQ(lines, (std::vector<std::string>{"Spool=/srv/b needs a restart; keeping /srv/a",
                                               "User= needs a restart; keeping daemon"}));
    EXPECT_EQ(next.spool, "/srv/a");
    EXPECT_EQ(next.user, "daemon");
    EXPECT_EQ(next.max_count, 5u);
}

TEST(CollectConfig, ShippedFileShowsEveryKeyAtItsDefault)
{
    // The path is joined by the compiler from adjacent literals, so MORTIX_DIST_DIR has to be
    // defined as a string literal.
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
        // A '#' directly followed by a non-blank, with a '=' somewhere in the line, marks a key
        // that is commented out. Prose in the shipped file must therefore keep a blank after its
        // '#', or it would be uncommented and counted as a key.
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
    // Needed besides the comparison above: a key missing from the shipped file would simply load
    // as its default and go unnoticed there.
    EXPECT_EQ(keys, config_keys().size());
}

TEST(CollectConfig, SizeLimitResolvesAgainstTheFilesystem)
{
    EXPECT_EQ((SizeLimit{0, 15, true}).resolve(1000), 150u);
    // A tenth of 262144 is 26214.4, and the fraction is dropped.
    EXPECT_EQ((SizeLimit{0, 10, true}).resolve(262144), 26214u);
    // Multiplying by the percentage first would overflow 64 bits here, yet the result has to be
    // exact.
    EXPECT_EQ((SizeLimit{0, 100, true}).resolve(UINT64_MAX), UINT64_MAX);
    // An absolute limit is returned unchanged, even when it is larger than the filesystem.
    EXPECT_EQ((SizeLimit{4096, 0, false}).resolve(1000), 4096u);
}

} // namespace
