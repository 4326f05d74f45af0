// The stand-in service as a process, for the bench: prints
// "<port> <cert file> <host name>" (the name the system resolver maps to the
// address it listens on), then answers each line on standard input with
// "<handshakes> <requests>", and exits at the end of input.
#include <exception>
#include <iostream>
#include <string>

#include "geo_stand_in.hpp"

int main() try {
    cellar::testing::geo_stand_in service;
    std::cout << service.port() << ' ' << service.cert_file() << ' ' << service.host() << std::endl;
    for (std::string line; std::getline(std::cin, line);)
        std::cout << service.handshakes() << ' ' << service.requests().size() << std::endl;
} catch (const std::exception& e) {
    std::cerr << "geo_stand_in_server: " << e.what() << std::endl;
    return 1;
}
