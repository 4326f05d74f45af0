// Range requests over a body of known size, and the multipart/byteranges
// body for several ranges.
//
// A multipart body, for ranges r1..rn of a member of size S and type T:
//
//   --BOUNDARY\r\n
//   Content-Range: bytes a1-b1/S\r\n
//   Content-Type: T\r\n
//   \r\n
//   <bytes a1..b1>
//   \r\n--BOUNDARY\r\n
//   Content-Range: bytes a2-b2/S\r\n
//   Content-Type: T\r\n
//   \r\n
//   <bytes a2..b2>
//   \r\n--BOUNDARY--\r\n
//
// BOUNDARY is 60 lower-case hex digits, fresh for every answer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cellar {

struct byte_range {
    std::uint64_t start;
    std::uint64_t length;  // at least 1
};

// More ranges than this in one request are ignored like ranges that sum
// past the size: each costs a multipart frame held until it is written, so
// a 1 MiB head of one-byte ranges would otherwise tie up tens of megabytes.
inline constexpr std::size_t max_ranges = 200;

enum class range_outcome {
    whole,          // send everything with 200 (also: the ranges sum past the size, or too many)
    ranges,         // send `ranges` with 206
    unsatisfiable,  // 416, Content-Range "bytes */S"
    invalid,        // 416
};

// `value` is the Range field (non-empty). `ranges` receives the ranges in
// request order when the outcome is `ranges`.
range_outcome parse_ranges(std::string_view value, std::uint64_t size, std::vector<byte_range>& ranges);

// 30 random bytes as 60 lower-case hex digits.
std::string multipart_boundary();

// The framing of a multipart body: `frames` holds every text between the
// slices, slice i sits between frame i and frame i + 1, and there is one
// frame more than slices. total is the exact body length, unless the body
// would be longer than a 64-bit length can say (`too_long`; a member near
// 2^64 bytes): then it cannot be sent as ranges at all.
struct multipart_layout {
    std::vector<std::string> frames;
    std::uint64_t total = 0;
    bool too_long = false;
};
multipart_layout layout_multipart(const std::vector<byte_range>& ranges, std::uint64_t size,
                                  std::string_view content_type, std::string_view boundary);

}  // namespace cellar
