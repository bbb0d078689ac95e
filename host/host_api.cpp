// The host functions the engine calls back (besides allocPack, in pool.cpp),
// each dispatching on the port's kind. Ports outside 0 .. portCount-1 are
// ignored.
#include "port.h"

namespace {

host::Port *portAt(int port) {
    if (port < 0 || port >= host::portCount) return nullptr;
    return &host::ports[port];
}

} // namespace

// The frame is copied out of the buffer before the call returns (to the
// kernel, or into the sending thread's queue for raw ports, see sendRaw), so
// the buffer always stays with the caller: the answer is 0.
extern "C" int sendPack(void *handle, unsigned char *start, int len, int port) {
    (void)handle;
    host::Port *p = portAt(port);
    if (p == nullptr) return 0;
    if (start == nullptr || len <= 0 || len > VEXEL_PACKET_SIZE) {
        host::bump(p->cnt.txErrors);
        return 0;
    }
    if (p->config.kind == host::PortKind::udp)
        host::sendUdp(*p, start, len);
    else
        host::sendRaw(*p, start, len);
    return 0;
}

extern "C" int getState(int port) {
    host::Port *p = portAt(port);
    if (p == nullptr) return 0;
    if (p->config.kind == host::PortKind::raw) return host::stateRaw(*p);
    return p->state.load(std::memory_order_relaxed);
}

extern "C" int setState(int port, int state) {
    host::Port *p = portAt(port);
    if (p == nullptr) return -1;
    if (p->config.kind == host::PortKind::raw)
        host::setStateRaw(*p, state);
    else
        p->state.store(state, std::memory_order_relaxed);
    return 0;
}

// An MTU outside what an Ethernet interface takes (68 .. 65535) is refused,
// as the kernel refuses it for a real interface.
extern "C" int setMtu(int port, int mtu) {
    host::Port *p = portAt(port);
    if (p == nullptr) return -1;
    if (p->config.kind == host::PortKind::raw) {
        host::setMtuRaw(*p, mtu);
        return 0;
    }
    if (mtu < 68 || mtu > 65535) return -1;
    p->mtu.store(mtu, std::memory_order_relaxed);
    return 0;
}

extern "C" void getStats(int port, char *buf, char *prefix, int *len) {
    host::Port *p = portAt(port);
    if (p == nullptr || buf == nullptr || len == nullptr) return;
    host::Report r(buf, prefix != nullptr ? prefix : "", len);
    if (p->config.kind == host::PortKind::raw)
        host::statsRaw(*p, r);
    else
        host::statsUdp(*p, r);
}

extern "C" void getXcvrs(int port, char *buf, char *prefix, int *len) {
    host::Port *p = portAt(port);
    if (p == nullptr || buf == nullptr || len == nullptr) return;
    host::Report r(buf, prefix != nullptr ? prefix : "", len);
    if (p->config.kind == host::PortKind::raw)
        host::xcvrsRaw(*p, r);
    else
        host::xcvrsUdp(*p, r);
}
