// Reading request heads and skipping request bodies, as pure functions over
// bytes, so the connection only moves bytes and every rule is testable.
#pragma once

#include "http/request_body.hpp"
#include "http/request_head.hpp"
