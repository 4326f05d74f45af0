// The file route's choice of source, over real sockets: a member whose place
// names a file goes out from that file for every piece long enough for
// sendfile, from memory for shorter ones. The file here holds other bytes
// than the memory the member names, so each answer shows where it came from.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "fixture_files.hpp"
#include "routes/file_set.hpp"
#include "routes/router.hpp"
#include "server.hpp"
#include "wire_client.hpp"

namespace {

// fixture::big() in a memory file: the bytes a region must carry.
int labelled_file() {
    const int fd = ::memfd_create("file-route-wire-test", MFD_CLOEXEC);
    const std::string& bytes = fixture::big();
    EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    return fd;
}

TEST(FileRouteWire, LongPiecesComeFromTheMembersFileShortOnesFromMemory) {
    static const int fd = labelled_file();
    static const std::string memory(fixture::big().size(), 'm');
    static const cellar::file_member members[] = {{"big.svg", memory, cellar::file_place{fd, 0}}};
    static const cellar::file_set set{members};
    cellar::routes table;
    table.files = &set;
    cellar::server srv(cellar::dispatcher(table), 1);
    ASSERT_FALSE(srv.listen("0"));
    srv.start();
    wire::client c(srv.local_port());
    // Pipelined, so that file regions and memory pieces share writes.
    ASSERT_TRUE(c.send(
        "GET /big.svg HTTP/1.1\r\nHost: t\r\n\r\n"
        "GET /big.svg HTTP/1.1\r\nHost: t\r\nRange: bytes=100000-150015\r\n\r\n"
        "GET /big.svg HTTP/1.1\r\nHost: t\r\nRange: bytes=0-99\r\n\r\n"
        "GET /big.svg HTTP/1.1\r\nHost: t\r\nRange: bytes=0-15,-20000\r\n\r\n"
        "HEAD /big.svg HTTP/1.1\r\nHost: t\r\n\r\n"));
    const std::string& file = fixture::big();
    auto whole = c.read_answer();
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200);
    EXPECT_TRUE(whole->body == file) << whole->body.substr(0, 32);
    auto range = c.read_answer();
    ASSERT_TRUE(range);
    EXPECT_EQ(range->status, 206);
    EXPECT_TRUE(range->body == file.substr(100000, 50016)) << range->body.substr(0, 32);
    auto short_range = c.read_answer();
    ASSERT_TRUE(short_range);
    EXPECT_EQ(short_range->body, std::string(100, 'm')) << "too short for sendfile: from memory";
    auto parts = c.read_answer();
    ASSERT_TRUE(parts);
    EXPECT_NE(parts->body.find("\r\n\r\nmmmmmmmmmmmmmmmm\r\n--"), std::string::npos) << "the short part from memory";
    EXPECT_NE(parts->body.find("\r\n\r\n" + file.substr(file.size() - 20000) + "\r\n--"), std::string::npos)
        << "the long part from the file";
    auto head = c.read_answer(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->header("Content-Length"), std::to_string(file.size()));
    EXPECT_EQ(head->body, "");
}

}  // namespace
