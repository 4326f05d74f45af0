// cellar6310-web: environment -> start-up line -> listen -> serve.
#include <cstdlib>
#include <exception>
#include <string>

#include "client/client_loop.hpp"
#include "log.hpp"
#include "routes/file_set.hpp"
#include "routes/geo_route.hpp"
#include "routes/router.hpp"
#include "server.hpp"

int main() {
    const char* env = std::getenv("PORT");
    const std::string port = env && *env ? env : "8099";

    cellar::routes table;
    table.files = &cellar::static_files();
    table.geo = cellar::make_geo_handler(cellar::shared_http_client(), cellar::geo_api_base());

    cellar::log_line("cellar6310-web starting on :" + port);
    try {
        cellar::server srv(table);
        if (auto error = srv.listen(port)) cellar::log_fatal(*error);
        cellar::log_fatal(srv.serve());
    } catch (const std::exception& e) {
        // Event loops that cannot be made (out of descriptors or memory)
        // end through the fatal line too, not an abort.
        cellar::log_fatal(e.what());
    }
}
