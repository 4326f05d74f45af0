/*
 * Turns environment variables into a checked settings object and makes the texts the command line
 * answers with. One table drives both: read_settings walks its rows in order and hands a non-empty
 * value to the row's take function, which either stores it or returns false, and the first false
 * ends the walk with a refusal text. The help text prints the same rows, so a new variable needs a
 * row and a take function. Defaults and ranges in the rows are plain text and must be kept equal
 * to the constants and member defaults by hand.
 */
#include "settings.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "base/text.hpp"
#include "http/request_head.hpp"

namespace cellar {

// Written by cmake/version.cmake at every build.
namespace build {
// version_text appends both as C strings, so the generated definitions must end in a null byte and
// have external linkage.
extern const char version[];
extern const char commit[];
}  // namespace build

namespace {

// One longest head and a full read past it: what one connection holds at
// the moment it finds its head too long.
constexpr std::size_t head_budget_floor = max_head_size + std::size_t{64} * 1024;
// 2^40 is 1099511627776, the upper number in the CELLAR_HEAD_BUDGET row. The shift is done in 64
// bits because a 32-bit int cannot be shifted that far.
constexpr std::uint64_t head_budget_ceiling = std::uint64_t{1} << 40;

// Returns true for every text, which is why the PORT row can leave its accepted text empty.
bool take_port(std::string_view value, settings& into) {
    into.port = value;
    return true;
}

// An IP literal, IPv6 with or without brackets; kept without them.
bool take_bind_address(std::string_view value, settings& into) {
    std::string text(value);
    // "[::1]" becomes "::1". The length test leaves "[]" as it is, so the address check below
    // refuses it instead of seeing an empty text.
    if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    unsigned char bytes[16];
    if (inet_pton(AF_INET, text.c_str(), bytes) != 1 && inet_pton(AF_INET6, text.c_str(), bytes) != 1) return false;
    into.bind_address = std::move(text);
    return true;
}

bool take_head_budget(std::string_view value, settings& into) {
    std::uint64_t bytes = 0;
    // The ceiling is the parser's own bound, so a number too large for 64 bits fails there too.
    // "4096" parses but lies below the floor and is refused here.
    if (!parse_decimal(value, bytes, head_budget_ceiling) || bytes < head_budget_floor) return false;
    into.head_budget = static_cast<std::size_t>(bytes);
    return true;
}

// A check of characters alone, with no lookup. IPv4 literals pass as digits and dots, while the
// '@' of "user@host" fails, which keeps credentials out.
bool is_host_name(std::string_view host) {
    if (host.empty()) return false;
    for (char c : host)
        if (!(is_digit(c) || (ascii_lower(c) >= 'a' && ascii_lower(c) <= 'z') || c == '-' || c == '.')) return false;
    return true;
}

// "https://" host [":" port] [path]: a name or an IPv4 literal, or an IPv6
// literal in brackets; no credentials, query or fragment, since the lookup
// appends "/<address>/json/" to it.
bool take_geo_api_base(std::string_view value, settings& into) {
    constexpr std::string_view scheme = "https://";
    if (!istarts_with(value, scheme)) return false;
    std::string_view rest = value.substr(scheme.size());
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The cast matters where char is signed: without it a byte above 0x7f would be negative and
    // count as a control character.
    for (char c : path)
        if (c == '?' || c == '#' || static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return false;
    // The host, and the port after a colon when one is given.
    std::string_view after;
    // An IPv6 literal has colons of its own, so the port must be looked for after the closing
    // bracket: "[::1]:8443" leaves ":8443" in after.
    if (authority.starts_with('[')) {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return false;
        const std::string literal(authority.substr(1, close - 1));
        unsigned char bytes[16];
        if (inet_pton(AF_INET6, literal.c_str(), bytes) != 1) return false;
        after = authority.substr(close + 1);
    } else {
        const std::size_t colon = authority.find(':');
        const std::string_view host = authority.substr(0, colon);
        if (!is_host_name(host)) return false;
        if (colon != std::string_view::npos) after = authority.substr(colon);
    }
    if (!after.empty()) {
        std::uint64_t port = 0;
        // Anything left over must be a colon and a port from 1 to 65535. A bare "host:" fails
        // because the parser takes no empty text, and "[::1]x" fails on the missing colon.
        if (after[0] != ':' || !parse_decimal(after.substr(1), port, 65535) || port == 0) return false;
    }
    into.geo_api_base = value;
    return true;
}

// Whole seconds, 1 to a day: the lookup's idle close and name cache, which
// tests shorten so that a pooled connection and a cached name expire soon.
constexpr std::uint64_t longest_seconds = 86400;
// Writes the target after both checks, so a refused value leaves the default in place. The bound
// also keeps the cast to the signed count from overflowing.
bool take_seconds(std::string_view value, std::chrono::seconds& into) {
    std::uint64_t seconds = 0;
    if (!parse_decimal(value, seconds, longest_seconds) || seconds == 0) return false;
    into = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds));
    return true;
}
bool take_idle_close(std::string_view value, settings& into) {
    return take_seconds(value, into.geo_limits.idle_close_after);
}
bool take_dns_cache(std::string_view value, settings& into) {
    return take_seconds(value, into.geo_limits.dns_cache_lifetime);
}

// Tries a real open, so permissions are judged as a later read would meet them. O_NONBLOCK keeps a
// FIFO with no writer from hanging the start; `regular` then refuses it, as it does a directory,
// which opens for reading without error.
bool opens(std::string_view path, int flags, bool regular) {
    const std::string p(path);
    const int fd = ::open(p.c_str(), flags | O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st {};
    // Asks the open descriptor, not the path again, so the type checked is that of the file just
    // opened.
    const bool ok = ::fstat(fd, &st) == 0 && (!regular || S_ISREG(st.st_mode));
    ::close(fd);
    return ok;
}

// Certificates are read when the first lookup starts: a path that names
// nothing would only show as every lookup failing.
bool take_cert_file(std::string_view value, settings&) { return opens(value, 0, true); }
// O_DIRECTORY makes the open itself fail on anything else, so no type test is needed afterwards.
bool take_cert_dir(std::string_view value, settings&) { return opens(value, O_DIRECTORY, false); }

// The file large answers are sent from is only a saving, so a TMPDIR that
// cannot hold it is no reason to refuse the start; but the operator hears.
bool take_tmpdir(std::string_view value, settings& into) {
    const std::string p(value);
    struct stat st {};
    // Making a file in a directory takes both write and search permission. stat follows links, so
    // a link to a directory passes.
    if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || ::access(p.c_str(), W_OK | X_OK) != 0)
        into.notes.push_back("TMPDIR=\"" + p +
                             "\" is not a directory this process can write in; large answers are sent from memory");
    return true;
}

// Row order is the order of checking and of the help text: with two bad values, the earlier row is
// the one reported. A row whose take can return false needs an accepted text, since the refusal
// line ends with it.
const setting table[] = {
    {"PORT", "TCP port to listen on: a number, or a service name the host knows", "8099", "", take_port},
    {"CELLAR_BIND_ADDRESS", "the one local address to listen on (127.0.0.1 behind a front on the same host)",
     "every address", "an IPv4 or IPv6 address, such as 127.0.0.1 or ::1", take_bind_address},
    {"CELLAR_HEAD_BUDGET", "bytes of unfinished request heads, all connections together",
     "a quarter of memory, at most 1 GiB", "a whole number of bytes from 1118208 to 1099511627776",
     take_head_budget},
    {"GEO_API_BASE", "the geolocation service /geo asks (GET <base>/<address>/json/)", "https://ipapi.co",
     "an https:// URL with a host, such as https://ipapi.co or https://10.0.0.7:8443", take_geo_api_base},
    {"SSL_CERT_FILE", "trusted certificates of the lookup, in one PEM file", "the system's", "a readable file",
     take_cert_file},
    {"SSL_CERT_DIR", "trusted certificates of the lookup, a directory of hashed names", "the system's",
     "a readable directory", take_cert_dir},
    {"CELLAR_GEO_IDLE_CLOSE_SECONDS", "seconds a pooled connection to the service may stay idle (for tests)", "90",
     "a whole number of seconds from 1 to 86400", take_idle_close},
    {"CELLAR_GEO_DNS_CACHE_SECONDS", "seconds a resolved name of the service is kept (for tests)", "60",
     "a whole number of seconds from 1 to 86400", take_dns_cache},
    {"TMPDIR", "where the file that large answers are sent from is made", "/var/tmp, else /tmp", "",
     take_tmpdir},
};

}  // namespace

std::optional<std::string> process_environment(std::string_view name) {
    // The name is copied because getenv needs a terminating null, which a view does not promise.
    // The value is copied below because a later change to the environment may invalidate the
    // pointer.
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
}

std::span<const setting> setting_table() { return table; }

std::size_t min_head_budget() noexcept { return head_budget_floor; }

std::string refusal_text(const setting& row, std::string_view value) {
    std::string out(row.name);
    out += "=\"";
    for (char c : value) {
        const auto u = static_cast<unsigned char>(c);
        // A line feed comes out as \x0a. Quotes and backslashes are escaped too, so the end of the
        // value and a real escape stay unambiguous; bytes from 0x80 up pass unchanged, which keeps
        // UTF-8 readable.
        if (u < 0x20 || u == 0x7f || c == '"' || c == '\\') {
            out += "\\x";
            out += hex_digit(u >> 4);
            out += hex_digit(u);
        } else {
            out += c;
        }
    }
    out += "\" is not accepted: ";
    out += row.name;
    out += " takes ";
    out += row.accepted;
    return out;
}

// On a refusal `out` already holds the values of the rows before it, so the caller should not use
// it then.
std::optional<std::string> read_settings(const environment& env, settings& out) {
    for (const setting& row : table) {
        const std::optional<std::string> value = env(row.name);
        // Empty counts as unset here, so the take functions are not called with an empty value.
        if (!value || value->empty()) continue;
        if (!row.take(*value, out)) return refusal_text(row, *value);
    }
    return std::nullopt;
}

// args[0] is the program's name, so one option means two entries. "--help --version" has three and
// is refused, as is a single empty argument.
command parse_arguments(std::span<const char* const> args) {
    if (args.size() <= 1) return command::serve;
    if (args.size() == 2) {
        const std::string_view a = args[1];
        if (a == "--help") return command::help;
        if (a == "--version") return command::version;
    }
    return command::refused;
}

std::string argument_refusal(std::string_view arg) {
    return "unknown argument \"" + std::string(arg) +
           "\": cellar6310-web takes --help or --version, or no argument to serve (settings come from the "
           "environment)";
}

// Ends in a line feed because help_text uses it as its first line.
std::string version_text() {
    return std::string("cellar6310-web ") + build::version + " (commit " + build::commit + ")\n";
}

std::string help_text() {
    std::string out = version_text();
    out +=
        "The cellar6310 web site and its /geo lookup, over plain HTTP on one port.\n"
        "\n"
        "Usage: cellar6310-web             serve until killed; log lines on standard error\n"
        "       cellar6310-web --help      this text\n"
        "       cellar6310-web --version   the version and the commit it was built from\n"
        "\n"
        "Settings, from the environment (unset or empty: the default):\n";
    for (const setting& row : table) {
        out += "  ";
        out += row.name;
        out += "\n      ";
        out += row.meaning;
        out += "; default: ";
        out += row.fallback;
        out += '\n';
    }
    out +=
        "The lookup also honours HTTPS_PROXY, HTTP_PROXY and NO_PROXY (and their lower-case forms).\n"
        "A value that is not accepted ends the start with a line saying what is, and exit status 1.\n";
    return out;
}

}  // namespace cellar
