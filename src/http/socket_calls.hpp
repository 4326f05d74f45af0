// What a connection asks of its socket beyond the event library's waits:
// one read with the kernel's count of what it left, what the visitor did
// while its bytes wait unread, a look at those bytes, and keepalive probes.
#pragma once

#include <sys/types.h>

#include <span>
#include <string_view>

namespace cellar {

// One read, and what it left in the socket by the kernel's count (`left`,
// where the socket tells it with each read, TCP_INQ having been asked for;
// a stream whose end came counts as one byte left): -1 where it does not tell.
ssize_t receive(int fd, std::span<char> room, int& left);

// What the visitor did while its bytes wait unread in the socket, where
// readability cannot tell. A half-close (nc -N, HTTP/1.0 tools) after a
// complete request is polite and its answer is owed; TCP cannot tell it from
// a close. A reset leaves both directions shut with an error.
enum class peer_stands { sending, done_sending, gone };
peer_stands look_at_peer(int fd);

// Whether the head whose start is `held` may end in what the socket still
// holds: a look at those bytes through `room` without taking them; false
// only when all of them fit and no blank line is among them.
bool head_may_end_unread(int fd, std::string_view held, std::span<char> room);

// TCP keepalive probes, for a visitor that may have gone without a word: a
// visitor that closed looks like one that half-closed, and no reset comes
// while nothing is sent to it; the probes find it once its end has
// forgotten the connection.
void keep_probing(int fd);

}  // namespace cellar
