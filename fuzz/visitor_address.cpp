// The visitor's address and its lookup URL. The input is the peer
// "host:port" on its first line and, when there is a second line, the
// X-Forwarded-For value on it (possibly empty). The address is a piece of the
// text it came from; escaped, it is one path segment that decodes back to
// it, and the URL is exactly base, "/", segment, "/json/".
#include <optional>
#include <string>

#include "base/percent.hpp"
#include "check.hpp"
#include "routes/geo_route.hpp"

namespace {

using namespace cellar;

void check_segment(std::string_view text) {
    const std::string segment = escape_path_segment(text);
    FUZZ_CHECK(segment.find_first_of("/?#") == std::string::npos);
    FUZZ_CHECK(segment != "." && segment != "..");
    FUZZ_CHECK(segment.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~:%") ==
               std::string::npos);
    FUZZ_CHECK(percent_decode(segment) == text);
    for (std::string_view base : {"https://ipapi.co", "https://127.0.0.1:8443/v1"})
        FUZZ_CHECK(geo_lookup_url(base, text) == std::string(base) + "/" + segment + "/json/");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::text(data, size);
    const std::size_t lf = input.find('\n');
    const std::string_view peer = input.substr(0, lf);
    std::optional<std::string_view> forwarded;
    if (lf != std::string_view::npos) forwarded = input.substr(lf + 1);

    const std::string address = visitor_address(forwarded, peer);
    const std::string_view source = forwarded && !forwarded->empty() ? *forwarded : peer;
    FUZZ_CHECK(source.find(address) != std::string_view::npos);
    // Of a forwarded list, one element is looked up.
    if (source.data() != peer.data()) FUZZ_CHECK(address.find(',') == std::string::npos);
    check_segment(address);
    check_segment(input);
    return 0;
}
