// The link watcher: hears from the kernel when interfaces come and go, and
// tells the raw ports whose interface it was (see port_raw.cpp).
#pragma once

namespace host {

struct Port;

// Opens the rtnetlink socket that hears of every link change, before any
// thread starts, so that nothing that happens after the ports opened goes
// unheard. On failure writes a message and ends the process.
void openLinkWatch();

// Body of the watcher's thread: a raw port whose interface was deleted is
// marked absent at once (its ifindex becomes 0) and its rings' workers are
// woken; so are those of an absent port when an interface of its name
// appears. The workers do the rest.
[[noreturn]] void watchLinks();

// Wakes every worker that has a receive ring of raw port p, to look at its
// interface (port_raw.cpp).
void wakeRawPort(Port &p);

} // namespace host
