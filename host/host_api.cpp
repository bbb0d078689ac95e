// The host functions the engine calls back (besides allocPack, in pool.cpp),
// each through the port's driver. Ports outside 0 .. portCount-1 are
// ignored.
#include "driver.h"
#include "port.h"

namespace {

host::Port *portAt(int port) {
    if (port < 0 || port >= host::portCount) return nullptr;
    return &host::ports[port];
}

} // namespace

// The frame is copied out of the buffer before the call returns (to the
// device, or into the sending thread's queue), so the buffer always stays
// with the caller: the answer is 0.
extern "C" int sendPack(void *handle, unsigned char *start, int len, int port) {
    (void)handle;
    host::Port *p = portAt(port);
    if (p == nullptr) return 0;
    if (start == nullptr || len <= 0 || len > VEXEL_PACKET_SIZE) {
        host::bump(p->cnt.txErrors);
        return 0;
    }
    p->config.driver->send(*p, start, len);
    return 0;
}

extern "C" int getState(int port) {
    host::Port *p = portAt(port);
    return p == nullptr ? 0 : p->config.driver->state(*p);
}

extern "C" int setState(int port, int state) {
    host::Port *p = portAt(port);
    return p == nullptr ? -1 : p->config.driver->setState(*p, state);
}

extern "C" int setMtu(int port, int mtu) {
    host::Port *p = portAt(port);
    return p == nullptr ? -1 : p->config.driver->setMtu(*p, mtu);
}

extern "C" void getStats(int port, char *buf, char *prefix, int *len) {
    host::Port *p = portAt(port);
    if (p == nullptr || buf == nullptr || len == nullptr) return;
    host::Report r(buf, prefix != nullptr ? prefix : "", len);
    p->config.driver->stats(*p, r);
}

extern "C" void getXcvrs(int port, char *buf, char *prefix, int *len) {
    host::Port *p = portAt(port);
    if (p == nullptr || buf == nullptr || len == nullptr) return;
    host::Report r(buf, prefix != nullptr ? prefix : "", len);
    p->config.driver->xcvrs(*p, r);
}
