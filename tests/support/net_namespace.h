// A network namespace of the test's own, for peers on fixed ports (443,
// 8443, 53) that nothing else on the machine can hold or see: loopback
// only, nothing outside it reachable. Optionally a mount namespace too,
// so that a file such as /etc/resolv.conf can be replaced for this
// process alone.
#pragma once

#include <string>

namespace qdx::test {

// Call before any thread starts (a namespace-scope initialiser of the test
// file): a process with threads cannot change its mount namespace. Empty
// on success, else why it failed (it needs root).
std::string enter_private_network(bool private_mounts = false);

// Bind-mounts `file` over `target`; empty on success, else why not.
std::string bind_over(const std::string& file, const std::string& target);

}  // namespace qdx::test
