// cellar6310-web: arguments -> settings -> start-up line -> listen -> serve.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <exception>
#include <span>
#include <string>

#include <boost/system/system_error.hpp>

#include "base/text.hpp"
#include "client/shared_client.hpp"
#include "host_limits.hpp"
#include "http/head_budget.hpp"
#include "log.hpp"
#include "routes/file_set.hpp"
#include "routes/geo_route.hpp"
#include "routes/router.hpp"
#include "server.hpp"
#include "settings.hpp"

namespace {

// Help and version go to standard output; the log stays on standard error.
int print(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    switch (cellar::parse_arguments(std::span<const char* const>(argv, static_cast<std::size_t>(argc)))) {
    case cellar::command::help:
        return print(cellar::help_text());
    case cellar::command::version:
        return print(cellar::version_text());
    case cellar::command::refused:
        cellar::log_fatal(cellar::argument_refusal(argv[1]));
    case cellar::command::serve:
        break;
    }
    // A peer that leaves mid-answer must end its connection only: with
    // SIGPIPE ignored, sendfile to a closed socket fails with EPIPE like
    // sendmsg with MSG_NOSIGNAL does. Set before any thread starts.
    std::signal(SIGPIPE, SIG_IGN);
    cellar::settings config;
    if (auto refused = cellar::read_settings(cellar::process_environment, config)) cellar::log_fatal(*refused);

    cellar::log_line("cellar6310-web starting on :" + config.port);
    for (const auto& note : config.notes) cellar::log_line(note);
    if (const std::uint64_t limit = cellar::host::descriptor_limit(); limit < cellar::host::min_descriptors)
        cellar::log_fatal(cellar::host::too_few_descriptors(limit));
    // Bytes of unfinished request heads, all connections together.
    cellar::head_budget::set_limit(config.head_budget.value_or(cellar::head_budget::default_for(cellar::host::memory())));
    try {
        // After the descriptor check: the compiled-in set opens the file
        // large answers are sent from, the client its loop.
        cellar::routes table;
        table.files = &cellar::static_files();
        table.geo = cellar::make_geo_handler(cellar::shared_http_client(config.geo_limits), config.geo_api_base);
        cellar::server srv(cellar::dispatcher(table));
        if (auto error = srv.listen(config.port, config.bind_address)) cellar::log_fatal(*error);
        // The start-up line shows the port as configured; where the system
        // chose it, or one address was asked for, say where it listens.
        if (srv.local_port() != 0 && (config.port != cellar::decimal_text(srv.local_port()) || !config.bind_address.empty()))
            cellar::log_line("cellar6310-web listening on " + srv.local_address());
        cellar::log_fatal(srv.serve());
    } catch (const boost::system::system_error& e) {
        // Event loops that cannot be made end through the fatal line too, not
        // an abort; out of descriptors, in words that say what to raise.
        if (e.code().value() == EMFILE && e.code().category() == boost::system::system_category())
            cellar::log_fatal(cellar::host::too_few_descriptors(cellar::host::descriptor_limit()));
        cellar::log_fatal(e.what());
    } catch (const std::exception& e) {
        cellar::log_fatal(e.what());
    }
}
