// What vexel-host keeps when the engine drops root (see privileges.cpp).
#pragma once

namespace host {

// Before doNegotiate: when running as root and dropping to another user,
// arrange for CAP_NET_ADMIN and CAP_NET_RAW to outlive the change of user.
void prepareDrop(int user);

// After doNegotiate: CAP_NET_ADMIN and CAP_NET_RAW alone, effective.
void finishDrop();

} // namespace host
