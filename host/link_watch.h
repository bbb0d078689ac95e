// The link watcher: hears from the kernel when interfaces come and go, and
// tells the raw ports whose interface it was (see port_raw.cpp).
#pragma once

namespace host {

// Opens the rtnetlink socket that hears of every link change, before any
// thread starts, so that nothing that happens after the ports opened goes
// unheard. On failure writes a message and ends the process.
void openLinkWatch();

// Body of the watcher's thread: a raw port whose interface was deleted is
// marked absent at once (its ifindex becomes 0) and its receive thread is
// woken; so is the receive thread of an absent port when an interface of
// its name appears. The receive thread does the rest.
[[noreturn]] void watchLinks();

} // namespace host
