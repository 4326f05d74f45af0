#include "client/client_loop.hpp"

#include "client/fatal_guard.hpp"

namespace cellar {

client_loop::client_loop(const http_client_limits& limits)
    : client_(std::make_unique<http_client>(ioc_.get_executor(), limits)), thread_([this] {
          // The client's handlers are guarded; this is for the loop's own failure.
          try {
              ioc_.run();
          } catch (...) {
              end_on_current_exception();
          }
      }) {}

client_loop::~client_loop() {
    work_.reset();
    ioc_.stop();
    thread_.join();
    client_.reset();
}

http_client& shared_http_client() {
    // A bad value is the start-up's to report; here it keeps the default.
    static client_loop* const loop = [] {
        http_client_limits limits;
        limits_from_environment(limits);
        return new client_loop(limits);
    }();
    return loop->client();
}

}  // namespace cellar
