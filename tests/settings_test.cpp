// The settings table: what each variable accepts, what is refused and the
// one line that says so, and the command line.
#include "settings.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace {

using vars = std::map<std::string, std::string, std::less<>>;

cellar::environment from(const vars& v) {
    return [v](std::string_view name) -> std::optional<std::string> {
        auto it = v.find(name);
        if (it == v.end()) return std::nullopt;
        return it->second;
    };
}

// A folder of the test's own with one readable file, one unreadable file
// and one folder nobody may enter.
class scratch {
public:
    scratch() {
        char tmpl[] = "/tmp/settings-test-XXXXXX";
        dir_ = mkdtemp(tmpl);
        std::ofstream(file()) << "-----BEGIN CERTIFICATE-----\n";
        std::ofstream(locked_file()) << "x";
        chmod(locked_file().c_str(), 0);
        mkdir(locked_dir().c_str(), 0);
    }
    ~scratch() {
        chmod(locked_file().c_str(), 0600);
        unlink(file().c_str());
        unlink(locked_file().c_str());
        rmdir(locked_dir().c_str());
        rmdir(dir_.c_str());
    }
    const std::string& dir() const { return dir_; }
    std::string file() const { return dir_ + "/roots.pem"; }
    std::string locked_file() const { return dir_ + "/locked.pem"; }
    std::string locked_dir() const { return dir_ + "/locked"; }
    // Root reads and enters everything whatever the mode says.
    static bool modes_bind() { return geteuid() != 0; }

private:
    std::string dir_;
};

TEST(Settings, UnsetAndEmptyKeepTheDefaults) {
    for (const vars& v : {vars{}, vars{{"PORT", ""},
                                       {"CELLAR_BIND_ADDRESS", ""},
                                       {"CELLAR_HEAD_BUDGET", ""},
                                       {"GEO_API_BASE", ""},
                                       {"SSL_CERT_FILE", ""},
                                       {"SSL_CERT_DIR", ""},
                                       {"CELLAR_GEO_IDLE_CLOSE_SECONDS", ""},
                                       {"CELLAR_GEO_DNS_CACHE_SECONDS", ""},
                                       {"TMPDIR", ""}}}) {
        cellar::settings s;
        EXPECT_EQ(cellar::read_settings(from(v), s), std::nullopt);
        EXPECT_EQ(s.port, "8099");
        EXPECT_EQ(s.bind_address, "");
        EXPECT_EQ(s.head_budget, std::nullopt);
        EXPECT_EQ(s.geo_api_base, "https://ipapi.co");
        EXPECT_EQ(s.geo_limits.idle_close_after.count(), 90);
        EXPECT_EQ(s.geo_limits.dns_cache_lifetime.count(), 60);
        EXPECT_TRUE(s.notes.empty());
    }
}

TEST(Settings, PortIsTakenVerbatimForTheListenerToJudge) {
    for (const char* port : {"0", "8100", "http", "abc", " 80", "-5", "127.0.0.1:8099"}) {
        cellar::settings s;
        EXPECT_EQ(cellar::read_settings(from({{"PORT", port}}), s), std::nullopt) << port;
        EXPECT_EQ(s.port, port);
    }
}

// Each value either taken (and what it becomes) or refused with the line.
TEST(Settings, EachValueTakenOrRefusedWithItsLine) {
    scratch files;
    const std::string floor = std::to_string(cellar::min_head_budget());
    const std::string below = std::to_string(cellar::min_head_budget() - 1);
    struct row {
        const char* name;
        std::string value;
        bool taken;
    };
    const row rows[] = {
        {"CELLAR_BIND_ADDRESS", "127.0.0.1", true},
        {"CELLAR_BIND_ADDRESS", "::1", true},
        {"CELLAR_BIND_ADDRESS", "[::1]", true},
        {"CELLAR_BIND_ADDRESS", "0.0.0.0", true},
        {"CELLAR_BIND_ADDRESS", "localhost", false},
        {"CELLAR_BIND_ADDRESS", "127.0.0.1:8099", false},
        {"CELLAR_BIND_ADDRESS", "127.1", false},
        {"CELLAR_BIND_ADDRESS", " 127.0.0.1", false},
        {"CELLAR_HEAD_BUDGET", floor, true},
        {"CELLAR_HEAD_BUDGET", "8388608", true},
        {"CELLAR_HEAD_BUDGET", "1099511627776", true},
        {"CELLAR_HEAD_BUDGET", "1099511627777", false},
        {"CELLAR_HEAD_BUDGET", below, false},
        {"CELLAR_HEAD_BUDGET", "0", false},
        {"CELLAR_HEAD_BUDGET", "4096", false},
        {"CELLAR_HEAD_BUDGET", "abc", false},
        {"CELLAR_HEAD_BUDGET", "-5", false},
        {"CELLAR_HEAD_BUDGET", "8388608 ", false},
        {"CELLAR_HEAD_BUDGET", "8M", false},
        {"CELLAR_HEAD_BUDGET", "99999999999999999999999", false},
        {"GEO_API_BASE", "https://ipapi.co", true},
        {"GEO_API_BASE", "HTTPS://ipapi.co", true},
        {"GEO_API_BASE", "https://127.0.0.1:8443", true},
        {"GEO_API_BASE", "https://[::1]:8443", true},
        {"GEO_API_BASE", "https://geo.internal/v2", true},
        {"GEO_API_BASE", "http://ipapi.co", false},
        {"GEO_API_BASE", "ftp://ipapi.co", false},
        {"GEO_API_BASE", "ipapi.co", false},
        {"GEO_API_BASE", "https://", false},
        {"GEO_API_BASE", "https:///json", false},
        {"GEO_API_BASE", "https://:8443", false},
        {"GEO_API_BASE", "https://ipapi.co:", false},
        {"GEO_API_BASE", "https://ipapi.co:0", false},
        {"GEO_API_BASE", "https://ipapi.co:65536", false},
        {"GEO_API_BASE", "https://ipapi.co:443x", false},
        {"GEO_API_BASE", "https://user:secret@ipapi.co", false},
        {"GEO_API_BASE", "https://ipapi.co/?key=1", false},
        {"GEO_API_BASE", "https://ipapi.co/#x", false},
        {"GEO_API_BASE", "https://ip api.co", false},
        {"GEO_API_BASE", "https://[::1", false},
        {"GEO_API_BASE", "https://[nope]:8443", false},
        {"GEO_API_BASE", "https://[::1]x", false},
        {"CELLAR_GEO_IDLE_CLOSE_SECONDS", "1", true},
        {"CELLAR_GEO_IDLE_CLOSE_SECONDS", "86400", true},
        {"CELLAR_GEO_IDLE_CLOSE_SECONDS", "0", false},
        {"CELLAR_GEO_IDLE_CLOSE_SECONDS", "86401", false},
        {"CELLAR_GEO_IDLE_CLOSE_SECONDS", "1.5", false},
        {"CELLAR_GEO_DNS_CACHE_SECONDS", "2", true},
        {"CELLAR_GEO_DNS_CACHE_SECONDS", "-1", false},
        {"CELLAR_GEO_DNS_CACHE_SECONDS", "x", false},
        {"SSL_CERT_FILE", files.file(), true},
        {"SSL_CERT_FILE", "/nonexistent", false},
        {"SSL_CERT_FILE", files.dir(), false},
        {"SSL_CERT_DIR", files.dir(), true},
        {"SSL_CERT_DIR", "/nonexistent", false},
        {"SSL_CERT_DIR", files.file(), false},
    };
    for (const row& r : rows) {
        cellar::settings s;
        const auto refused = cellar::read_settings(from({{r.name, r.value}}), s);
        if (r.taken) {
            EXPECT_EQ(refused, std::nullopt) << r.name << "=" << r.value;
            continue;
        }
        ASSERT_NE(refused, std::nullopt) << r.name << "=" << r.value << " was taken";
        const std::string start = std::string(r.name) + "=\"" + r.value + "\" is not accepted: " + r.name + " takes ";
        EXPECT_TRUE(refused->starts_with(start)) << *refused;
        EXPECT_GT(refused->size(), start.size() + 8) << "says what is accepted: " << *refused;
    }
    if (scratch::modes_bind()) {
        cellar::settings s;
        EXPECT_NE(cellar::read_settings(from({{"SSL_CERT_FILE", files.locked_file()}}), s), std::nullopt);
        EXPECT_NE(cellar::read_settings(from({{"SSL_CERT_DIR", files.locked_dir()}}), s), std::nullopt);
    }
}

TEST(Settings, TakenValuesAreWhatTheServerUses) {
    cellar::settings s;
    ASSERT_EQ(cellar::read_settings(from({{"CELLAR_BIND_ADDRESS", "[::1]"},
                                          {"CELLAR_HEAD_BUDGET", "8388608"},
                                          {"GEO_API_BASE", "https://127.0.0.1:8443"},
                                          {"CELLAR_GEO_IDLE_CLOSE_SECONDS", "2"},
                                          {"CELLAR_GEO_DNS_CACHE_SECONDS", "1"}}),
                                    s),
              std::nullopt);
    EXPECT_EQ(s.bind_address, "::1") << "kept without brackets";
    EXPECT_EQ(s.head_budget, 8388608u);
    EXPECT_EQ(s.geo_api_base, "https://127.0.0.1:8443");
    EXPECT_EQ(s.geo_limits.idle_close_after.count(), 2);
    EXPECT_EQ(s.geo_limits.dns_cache_lifetime.count(), 1);
}

TEST(Settings, TheBudgetFloorLetsOneHeadReachTheLimit) {
    // The longest head a visitor may send, and a read past it.
    EXPECT_GE(cellar::min_head_budget(), std::size_t{1'052'672} + 8192);
}

TEST(Settings, TheFirstRefusedValueIsTheOneNamed) {
    cellar::settings s;
    const auto refused =
        cellar::read_settings(from({{"CELLAR_HEAD_BUDGET", "0"}, {"GEO_API_BASE", "ftp://x"}}), s);
    ASSERT_NE(refused, std::nullopt);
    EXPECT_TRUE(refused->starts_with("CELLAR_HEAD_BUDGET=")) << *refused;
}

TEST(Settings, RefusedValuesStayOnOneLine) {
    cellar::settings s;
    const auto refused = cellar::read_settings(from({{"CELLAR_HEAD_BUDGET", "1\n2\"\\\x7f"}}), s);
    ASSERT_NE(refused, std::nullopt);
    EXPECT_EQ(refused->find('\n'), std::string::npos) << *refused;
    EXPECT_TRUE(refused->starts_with("CELLAR_HEAD_BUDGET=\"1\\x0a2\\x22\\x5c\\x7f\" is not accepted")) << *refused;
}

TEST(Settings, AnUnusableTmpdirIsANoteNotARefusal) {
    scratch files;
    for (const std::string& dir : {std::string("/nonexistent"), files.file()}) {
        cellar::settings s;
        EXPECT_EQ(cellar::read_settings(from({{"TMPDIR", dir}}), s), std::nullopt) << dir;
        ASSERT_EQ(s.notes.size(), 1u) << dir;
        EXPECT_TRUE(s.notes[0].starts_with("TMPDIR=\"" + dir + "\" is not a directory")) << s.notes[0];
    }
    cellar::settings s;
    EXPECT_EQ(cellar::read_settings(from({{"TMPDIR", files.dir()}}), s), std::nullopt);
    EXPECT_TRUE(s.notes.empty());
}

TEST(Settings, EveryRowIsDescribedForHelp) {
    const std::string help = cellar::help_text();
    for (const cellar::setting& row : cellar::setting_table()) {
        EXPECT_NE(help.find(std::string("  ") + std::string(row.name) + "\n"), std::string::npos) << row.name;
        EXPECT_FALSE(row.meaning.empty()) << row.name;
        EXPECT_FALSE(row.fallback.empty()) << row.name;
    }
    EXPECT_TRUE(help.starts_with(cellar::version_text()));
}

TEST(Arguments, OnlyHelpAndVersionOrNothing) {
    using cellar::command;
    struct row {
        std::vector<const char*> args;
        command expected;
    };
    const row rows[] = {
        {{"cellar6310-web"}, command::serve},
        {{}, command::serve},
        {{"cellar6310-web", "--help"}, command::help},
        {{"cellar6310-web", "--version"}, command::version},
        {{"cellar6310-web", "-p", "23124"}, command::refused},
        {{"cellar6310-web", "-h"}, command::refused},
        {{"cellar6310-web", "--help", "--version"}, command::refused},
        {{"cellar6310-web", "--HELP"}, command::refused},
        {{"cellar6310-web", ""}, command::refused},
        {{"cellar6310-web", "serve"}, command::refused},
    };
    for (const row& r : rows) EXPECT_EQ(cellar::parse_arguments(r.args), r.expected) << r.args.size();
    EXPECT_EQ(cellar::argument_refusal("-p").find("unknown argument \"-p\": cellar6310-web takes --help or --version"),
              0u);
}

}  // namespace
