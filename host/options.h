// The command line of vexel-host.
#pragma once

#include <string>
#include <sys/socket.h>
#include <vector>

#include "port.h"

namespace host {

struct Endpoint {
    sockaddr_storage addr{};
    socklen_t len = 0;
};

struct Options {
    std::string controlText;       // HOST:PORT as given
    std::vector<Endpoint> control; // every address HOST:PORT resolves to
    std::string platform = "vexel-host";
    int cpuPort = 0;
    int user = 1;
    int group = 1;
    std::vector<PortConfig> ports;
};

// Parses and checks the whole command line. A bad argument ends the process
// with a message on stderr and exit status 2; --help prints the usage and
// ends it with status 0.
Options parseOptions(int argc, char **argv);

} // namespace host
