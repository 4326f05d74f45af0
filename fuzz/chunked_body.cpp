// The walk over a chunked body: however the bytes are split between feeds,
// the walk ends the same way after the same number of bytes. Tried with room
// to spare and with a byte limit that cuts the input in half.
#include <algorithm>
#include <span>
#include <vector>

#include "check.hpp"
#include "http/request_body.hpp"

namespace {

using cellar::chunked_skipper;

// Longer inputs add nothing the splits of shorter ones do not, and each
// input is walked once per split point.
constexpr std::size_t max_input = 1024;

struct outcome {
    std::size_t consumed;
    bool done;
    bool failed;
    bool operator==(const outcome&) const = default;
};

outcome from(chunked_skipper::result r, std::size_t before) { return {before + r.consumed, r.done, r.failed}; }

// Feeds `body` in pieces that end at each of `cuts`, then the rest.
outcome walk(std::string_view body, std::uint64_t limit, std::span<const std::size_t> cuts = {}) {
    chunked_skipper s(limit);
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
        const chunked_skipper::result r = s.feed(body.substr(at, cut - at));
        if (r.done || r.failed) return from(r, at);
        // Short of the end, a feed takes every byte it is given.
        FUZZ_CHECK(r.consumed == cut - at);
        at = cut;
    }
    return from(s.feed(body.substr(at)), at);
}

void check_splits(std::string_view body, std::uint64_t limit) {
    const outcome whole = walk(body, limit);
    FUZZ_CHECK(whole.consumed <= body.size());
    FUZZ_CHECK(!(whole.done && whole.failed));
    FUZZ_CHECK(whole.consumed <= limit || whole.failed);
    for (std::size_t k = 0; k <= body.size(); ++k) FUZZ_CHECK(walk(body, limit, std::span(&k, 1)) == whole);
    // One byte per feed.
    std::vector<std::size_t> bytes(body.size());
    for (std::size_t k = 0; k < body.size(); ++k) bytes[k] = k;
    FUZZ_CHECK(walk(body, limit, bytes) == whole);
    if (whole.done) {
        // A body ends where it ends: its bytes alone are done, and one byte
        // less is neither done nor wrong.
        FUZZ_CHECK(whole.consumed > 0);
        FUZZ_CHECK(walk(body.substr(0, whole.consumed), limit) == whole);
        const outcome short_one = walk(body.substr(0, whole.consumed - 1), limit);
        FUZZ_CHECK(!short_one.done && !short_one.failed);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body = fuzz::text(data, std::min(size, max_input));
    check_splits(body, 1 << 20);
    check_splits(body, body.size() / 2);
    return 0;
}
