/*
 * Moves the calling process into fresh Linux namespaces and reports each failed system call as
 * text, an empty string meaning success.
 */
#include "support/net_namespace.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qdx::test {
namespace {

std::string why(const char* step) { return std::string(step) + ": " + std::strerror(errno); }

}  // namespace

std::string enter_private_network(bool private_mounts) {
  if (::unshare(CLONE_NEWNET | (private_mounts ? CLONE_NEWNS : 0)) != 0) return why("unshare");
  // Makes mounts private down the whole tree; on a shared root, a later bind_over would otherwise
  // spread to the namespace the process came from.
  if (private_mounts && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return why("mount --make-rprivate /");
  // Serves only as a handle for the interface ioctls; nothing is sent.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return why("socket");
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  std::string failure;
  if (::ioctl(fd, SIOCGIFFLAGS, &req) != 0) {
    // Built before close, which could overwrite errno.
    failure = why("SIOCGIFFLAGS lo");
  } else {
    // Loopback starts down in a new network namespace. The flags read above are kept and IFF_UP is
    // added.
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
    if (::ioctl(fd, SIOCSIFFLAGS, &req) != 0) failure = why("SIOCSIFFLAGS lo");
  }
  ::close(fd);
  return failure;
}

std::string bind_over(const std::string& file, const std::string& target) {
  if (::mount(file.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return why("bind mount");
  return {};
}

}  // namespace qdx::test
