// The command line of vexel-host.
#pragma once

#include <string>
#include <sys/socket.h>
#include <vector>

#include "driver.h"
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
    bool cpuPortGiven = false;
    std::string consolePath; // --console unix:PATH; empty: standard input only
    unsigned consoleMode = 0600;
    int user = 1;
    int group = 1;
    std::vector<PortConfig> ports;
    Settings settings;
};

// Parses and checks the whole command line. A bad argument ends the process
// with a message on stderr and exit status 2; --help prints the usage and
// ends it with status 0.
Options parseOptions(int argc, char **argv);

// Readers the drivers share. readHostPort reads HOST:PORT at s and advances
// s past it; HOST is "[...]" or runs up to the next ':', the port is the
// digits that follow (1 to 65535). resolve resolves one endpoint into `out`:
// numeric hosts only where `numeric`; a bracketed host must be IPv6, an
// unbracketed numeric one IPv4; false with the reason in `why`.
bool readHostPort(const char *&s, std::string &hostPart, std::string &portPart, bool &bracketed);
bool resolve(const std::string &hostPart, const std::string &portPart, bool bracketed, bool numeric,
             int sockType, std::vector<Endpoint> &out, std::string &why);

} // namespace host
