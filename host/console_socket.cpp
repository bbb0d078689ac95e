#include "console_socket.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "vexel.h"

namespace host {

namespace {

int listener = -1;
std::string socketPath;

void removeSocket() {
    unlink(socketPath.c_str());
}

sockaddr_un addressOf(const std::string &path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, path.c_str(), path.size() + 1);
    return a;
}

// What is at PATH may be a socket left by a vexel-host that ended without
// removing it (SIGKILL, or a user that no longer may): one that nothing
// answers on is removed. A live one, or anything that is not a socket, is
// left alone.
void clearStale(const std::string &path, const sockaddr_un &a) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return;
    if (!S_ISSOCK(st.st_mode)) errx(1, "--console: %s exists and is not a socket", path.c_str());
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) err(1, "--console: cannot make a socket");
    int rc = connect(probe, (const sockaddr *)&a, sizeof(a));
    int why = errno;
    close(probe);
    if (rc == 0) errx(1, "--console: %s is in use by another process", path.c_str());
    if (why != ECONNREFUSED) {
        errno = why;
        err(1, "--console: %s", path.c_str());
    }
    if (unlink(path.c_str()) != 0) err(1, "--console: cannot remove the stale %s", path.c_str());
}

} // namespace

void openConsoleSocket(const std::string &path, mode_t mode) {
    sockaddr_un a = addressOf(path);
    clearStale(path, a);
    listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) err(1, "--console: cannot make a socket");
    // The file is made with the bits of `mode` alone (a socket file gets
    // 0777 less the umask): never, not even for a moment, more than asked
    // for, and nothing to change on a path afterwards.
    mode_t old = umask(~mode & 0777);
    int rc = bind(listener, (const sockaddr *)&a, sizeof(a));
    int why = errno;
    umask(old);
    if (rc != 0) {
        errno = why;
        err(1, "--console: cannot bind %s", path.c_str());
    }
    socketPath = path;
    atexit(removeSocket);
    if (listen(listener, 8) != 0) err(1, "--console: cannot listen on %s", path.c_str());
}

void *consoleSocketThread(void *) {
    if (listener < 0) return nullptr;
    for (;;) {
        int client = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno != EINTR && errno != ECONNABORTED) usleep(100000);
            continue;
        }
        serveConsole(client);
        close(client);
    }
}

} // namespace host
