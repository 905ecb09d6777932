#pragma once
// What this machine offers the interoperability tests: the client programs
// and an IPv6 loopback.
#include <string>

namespace tests {

/// The absolute path of a program found on PATH (or in the usual system
/// directories when PATH lacks them), or empty when there is none. Any thread.
std::string FindProgram(const std::string& name);

/// true when a UDP socket can be bound to ::1, so IPv6 loopback tests can run. Any thread.
bool HasIPv6Loopback();

}  // namespace tests
