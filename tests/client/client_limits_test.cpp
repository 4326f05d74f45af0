/*
 * Runs a table of environment values through limits_from_environment, checking the limits it
 * leaves and the message it returns on a refusal.
 */
#include "client/client_limits.hpp"

#include <gtest/gtest.h>

#include "scoped_env.hpp"

namespace cellar {
namespace {

TEST(client_limits, the_environment_shortens_the_idle_close_and_the_name_cache) {
    struct row {
        const char* name;
        const char* idle;
        const char* dns;
        long idle_seconds;
        long dns_seconds;
        // True when at least one value is refused; the other still counts, so "3" with "x" gives 3
        // and 60 seconds plus a message.
        bool refused;
    };
    const row rows[] = {
        {"unset - the defaults", nullptr, nullptr, 90, 60, false},
        {"empty - the defaults", "", "", 90, 60, false},
        {"both set - both taken", "2", "1", 2, 1, false},
        {"the longest - taken", "86400", "86400", 86400, 86400, false},
        {"zero - refused", "0", nullptr, 90, 60, true},
        {"beyond a day - refused", nullptr, "86401", 90, 60, true},
        {"not a number - refused", "1.5", nullptr, 90, 60, true},
        {"a sign - refused", nullptr, "-1", 90, 60, true},
        {"one bad, one good - the good one taken", "3", "x", 3, 60, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const testing::scoped_env idle(idle_close_variable, r.idle);
        const testing::scoped_env dns(dns_cache_variable, r.dns);
        // Fresh for each row, so a refused "0" must leave the default 90 and not a value from an
        // earlier row.
        http_client_limits limits;
        const auto refused = limits_from_environment(limits);
        EXPECT_EQ(limits.idle_close_after.count(), r.idle_seconds);
        EXPECT_EQ(limits.dns_cache_lifetime.count(), r.dns_seconds);
        // A mismatch here ends the whole test, leaving later rows unchecked.
        ASSERT_EQ(refused.has_value(), r.refused);
        if (refused) {
            // Matches the shared prefix, so it does not prove which variable the message names.
            EXPECT_NE(refused->find("CELLAR_GEO_"), std::string::npos) << *refused;
            EXPECT_NE(refused->find("1 to 86400"), std::string::npos) << *refused;
        }
    }
}

}  // namespace
}  // namespace cellar
