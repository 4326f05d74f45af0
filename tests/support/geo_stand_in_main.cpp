// The stand-in service as a process, for the bench: prints "<port> <cert file>",
// then answers each line on standard input with "<handshakes> <requests>",
// and exits at the end of input.
#include <iostream>
#include <string>

#include "geo_stand_in.hpp"

int main() {
    cellar::testing::geo_stand_in service;
    std::cout << service.port() << ' ' << service.cert_file() << std::endl;
    for (std::string line; std::getline(std::cin, line);)
        std::cout << service.handshakes() << ' ' << service.requests().size() << std::endl;
}
