// Host names for the stand-in service, resolved as production resolves the
// service's: through the system resolver, never as an address literal.
#pragma once

#include <string>
#include <vector>

namespace cellar::testing {

// Names the system resolver maps to 127.0.0.1 and to nothing else, found in
// /etc/hosts and the machine's own host name ("localhost" left out: some
// libcurl versions answer it themselves, without the resolver). Empty when
// there are none.
std::vector<std::string> loopback_names();

// The first of loopback_names(); throws, saying what to add, when there is
// none, so that a test that needs one fails with that message.
const std::string& loopback_name();

// Runs this test binary again with only `test` selected, in a private mount
// namespace whose /etc/hosts holds `hosts` (needs root and unshare(1)), and
// returns its exit status; in that child, private_hosts() is true.
int run_with_private_hosts(const std::string& test, const std::string& hosts);
bool private_hosts();

}  // namespace cellar::testing
