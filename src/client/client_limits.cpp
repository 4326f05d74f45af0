#include "client/client_limits.hpp"

#include <cstdint>
#include <cstdlib>

#include "base/text.hpp"

namespace cellar {

namespace {

constexpr std::uint64_t longest_seconds = 86400;

std::optional<std::string> read_seconds(const char* name, std::chrono::seconds& out) {
    const char* value = std::getenv(name);
    if (!value || !*value) return std::nullopt;
    std::uint64_t seconds = 0;
    if (!parse_decimal(value, seconds, longest_seconds) || seconds == 0)
        return std::string(name) + "=\"" + value + "\" is not a whole number of seconds from 1 to 86400";
    out = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(seconds));
    return std::nullopt;
}

}  // namespace

std::optional<std::string> limits_from_environment(http_client_limits& limits) {
    auto idle = read_seconds(idle_close_variable, limits.idle_close_after);
    auto dns = read_seconds(dns_cache_variable, limits.dns_cache_lifetime);
    return idle ? idle : dns;
}

}  // namespace cellar
