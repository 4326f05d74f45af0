#include "http/read_buffer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Reads `text` into the buffer as one read would.
void read_in(cellar::read_buffer& b, std::string_view text) {
    auto room = b.prepare();
    ASSERT_GE(room.size(), text.size());
    std::memcpy(room.data(), text.data(), text.size());
    b.commit(text.size());
}

TEST(ReadBuffer, GrowsOnlyAtTheEndAndMovesBeforeGrowing) {
    cellar::read_buffer b(16, 64);
    EXPECT_EQ(b.capacity(), 0u) << "no block before the first read";
    read_in(b, "0123456789abcdef");
    EXPECT_EQ(b.capacity(), 16u);
    b.consume(10);
    EXPECT_EQ(b.data(), "abcdef");
    // The end is reached: what is left moves to the front, no growth.
    auto room = b.prepare();
    EXPECT_EQ(b.capacity(), 16u);
    EXPECT_EQ(room.size(), 10u);
    EXPECT_EQ(b.data(), "abcdef");
    read_in(b, "ghijklmnop");
    // Full with nothing consumed: it doubles, keeping the bytes.
    room = b.prepare();
    EXPECT_EQ(b.capacity(), 32u);
    EXPECT_EQ(room.size(), 16u);
    EXPECT_EQ(b.data(), "abcdefghijklmnop");
}

TEST(ReadBuffer, StopsAtItsCap) {
    cellar::read_buffer b(16, 40);
    const std::string forty(40, 'x');
    read_in(b, forty.substr(0, 16));
    read_in(b, forty.substr(0, 16));
    auto room = b.prepare();
    EXPECT_EQ(b.capacity(), 40u) << "the last step is cut to the cap";
    EXPECT_EQ(room.size(), 8u);
    read_in(b, forty.substr(0, 8));
    EXPECT_TRUE(b.prepare().empty()) << "full at the cap: no room for a read";
    EXPECT_EQ(b.size(), 40u);
}

TEST(ReadBuffer, AppendAndShrinkKeepTheBytes) {
    cellar::read_buffer b(8, 16);
    read_in(b, "abcdefgh");
    b.consume(6);
    b.append("ijklmnopqrstuvwxyz");  // past the cap: appended bytes are never lost
    EXPECT_EQ(b.data(), "ghijklmnopqrstuvwxyz");
    EXPECT_GE(b.capacity(), 20u);
    b.shrink(16);
    EXPECT_GE(b.capacity(), 20u) << "more left than the initial size: kept";
    b.consume(15);
    b.shrink(16);
    EXPECT_EQ(b.capacity(), 8u);
    EXPECT_EQ(b.data(), "vwxyz");
    b.consume(99);
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(b.prepare().size(), 8u) << "an emptied buffer reads from its front";
}

}  // namespace
