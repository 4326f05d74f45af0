// Host names for the stand-in service, resolved as production resolves the
// service's: through the system resolver, never as an address literal.
#pragma once

#include <string>
#include <vector>

namespace cellar::testing {

// A name and the one address the system resolver gives for it.
struct loopback_host {
    std::string name;
    std::string address;  // in 127.0.0.0/8, e.g. "127.0.0.1" or Debian's "127.0.1.1"
};

// Names the system resolver maps to a single address in 127.0.0.0/8 and to
// nothing else, found in /etc/hosts and the machine's own host name
// ("localhost" left out: some libcurl versions answer it themselves, without
// the resolver). Empty when there are none.
std::vector<loopback_host> loopback_hosts();
std::vector<std::string> loopback_names();

// The first of loopback_hosts(), found once per process; throws, saying what
// to add, when there is none, so that a test that needs one fails with that
// message.
const loopback_host& first_loopback_host();
const std::string& loopback_name();

// The one IPv4 address in 127.0.0.0/8 that `name` resolves to, where a
// stand-in for `name` listens (a name may have ::1 beside it); throws when
// there is none or more than one.
std::string ipv4_loopback_address(const std::string& name);

// Runs this test binary again with only `test` selected, in a private mount
// namespace whose /etc/hosts holds `hosts` (needs root and unshare(1)), and
// returns its exit status; in that child, private_hosts() is true.
int run_with_private_hosts(const std::string& test, const std::string& hosts);
bool private_hosts();

}  // namespace cellar::testing
