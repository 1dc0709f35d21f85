// This machine's addresses as LocalAddresses lists them, against what
// Linux tells by other means: SIOCGIFCONF, SIOCGIFFLAGS and
// /proc/net/if_inet6, which other systems do not have.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/fd.h"
#include "os/net.h"

namespace chorusdeck {
namespace {

// The flags of the interface `name`, asked of the kernel apart from
// getifaddrs; 0 when it cannot be asked.
unsigned interfaceFlags(const std::string& name) {
  const Fd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq request{};
  name.copy(request.ifr_name, IFNAMSIZ - 1);
  if (!probe.valid() || ::ioctl(probe.get(), SIOCGIFFLAGS, &request) != 0) {
    return 0;
  }
  return static_cast<unsigned short>(request.ifr_flags);
}

// This machine's reachable addresses as the kernel's other interfaces tell
// them: IPv4 from SIOCGIFCONF, IPv6 from /proc/net/if_inet6 (global scope).
std::set<std::pair<std::string, std::string>> addressesByOtherMeans() {
  std::set<std::pair<std::string, std::string>> found;
  const auto reachable = [](const std::string& name) {
    const unsigned flags = interfaceFlags(name);
    return (flags & IFF_UP) != 0 && (flags & IFF_LOOPBACK) == 0;
  };
  const Fd probe(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  std::vector<ifreq> entries(256);
  ifconf conf{};
  conf.ifc_len = static_cast<int>(entries.size() * sizeof(ifreq));
  conf.ifc_req = entries.data();
  if (probe.valid() && ::ioctl(probe.get(), SIOCGIFCONF, &conf) == 0) {
    for (size_t i = 0; i < conf.ifc_len / sizeof(ifreq); ++i) {
      const auto* in =
          reinterpret_cast<const sockaddr_in*>(&entries[i].ifr_addr);
      char text[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
      const std::string name = entries[i].ifr_name;
      if (reachable(name) && !std::string_view(text).starts_with("127.")) {
        found.insert({name, text});
      }
    }
  }
  std::ifstream inet6("/proc/net/if_inet6");
  std::string hex, index, prefix, scope, flags, name;
  while (inet6 >> hex >> index >> prefix >> scope >> flags >> name) {
    if (scope != "00" || hex.size() != 32 || !reachable(name)) continue;
    in6_addr address{};
    for (size_t i = 0; i < 16; ++i) {
      address.s6_addr[i] = static_cast<unsigned char>(
          std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    }
    char text[INET6_ADDRSTRLEN];
    ::inet_ntop(AF_INET6, &address, text, sizeof text);
    found.insert({name, text});
  }
  return found;
}

TEST(LocalAddresses, AreThoseOfTheInterfacesThatAreUpButLoopback) {
  const auto local = LocalAddresses();
  ASSERT_TRUE(local) << local.error().message;
  std::set<std::pair<std::string, std::string>> listed;
  for (const LocalAddress& a : *local)
    listed.insert({a.interfaceName, a.address});
  // A machine without a network has none: nothing more to compare.
  EXPECT_EQ(listed, addressesByOtherMeans());
}

}  // namespace
}  // namespace chorusdeck
