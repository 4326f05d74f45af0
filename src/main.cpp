// cellar6310-web: environment -> start-up line -> listen -> serve.
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "client/shared_client.hpp"
#include "host_limits.hpp"
#include "http/file_mirror.hpp"
#include "http/head_budget.hpp"
#include "log.hpp"
#include "routes/file_set.hpp"
#include "routes/geo_route.hpp"
#include "routes/router.hpp"
#include "server.hpp"

int main() {
    // A peer that leaves mid-answer must end its connection only: with
    // SIGPIPE ignored, sendfile to a closed socket fails with EPIPE like
    // sendmsg with MSG_NOSIGNAL does. Set before any thread starts.
    std::signal(SIGPIPE, SIG_IGN);
    const char* env = std::getenv("PORT");
    const std::string port = env && *env ? env : "8099";

    cellar::routes table;
    table.files = &cellar::static_files();
    table.geo = cellar::make_geo_handler(cellar::shared_http_client(), cellar::geo_api_base());

    cellar::log_line("cellar6310-web starting on :" + port);
    // Large members go to sockets from a file by sendfile, not by copy.
    {
        std::vector<std::string_view> members;
        for (const auto& m : table.files->members()) members.push_back(m.bytes);
        cellar::file_mirror::mirror(members);
    }
    // Bytes of unfinished request heads, all connections together. The
    // setting exists for tests, to make the budget small.
    const char* budget = std::getenv("CELLAR_HEAD_BUDGET");
    std::uint64_t budget_bytes = 0;
    cellar::head_budget::set_limit(budget && cellar::parse_decimal(budget, budget_bytes)
                                       ? static_cast<std::size_t>(budget_bytes)
                                       : cellar::head_budget::default_for(cellar::host::memory()));
    try {
        cellar::server srv(cellar::dispatcher(table));
        if (auto error = srv.listen(port)) cellar::log_fatal(*error);
        cellar::log_fatal(srv.serve());
    } catch (const std::exception& e) {
        // Event loops that cannot be made (out of descriptors or memory)
        // end through the fatal line too, not an abort.
        cellar::log_fatal(e.what());
    }
}
