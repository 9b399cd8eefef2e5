// glibc's net/if.h must come before the kernel's linux/if.h, which if_arp.h pulls in.
// clang-format off
#include <net/if.h>
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>
// clang-format on

#include <cerrno>
#include <cstring>
#include <map>

#include "engine/proxy/vv/controldial.h"
#include "engine/proxy/vv/netinventory.h"

namespace zorv::vv {
namespace {

// IANA ifType values that the Windows rows carry.
constexpr uint32_t kIfTypeOther = 1;
constexpr uint32_t kIfTypeEthernet = 6;
constexpr uint32_t kIfTypePropVirtual = 53;

// One link as parseLink reads it from a link message. kind stays empty when the message carries no
// IFLA_INFO_KIND, as is usual for physical network cards.
struct LinkInfo {
  uint32_t index = 0;
  uint16_t arpType = 0;
  std::string name;
  std::string kind;
  bool hasParentDevice = false;
};

// Sends one rtnetlink request and collects the payloads of its answers.
Result<std::vector<std::string>> netlinkCall(std::string request) {
  // Each call opens its own socket, so answers to different requests cannot mix and the fixed
  // sequence number set by header() needs no checking.
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (fd.get() < 0) return fail(wrap(errnoError(errno), "netlink socket"));
  // A zeroed nl_pid addresses the kernel itself.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return fail(wrap(errnoError(errno), "netlink send"));
  }
  // A dump can arrive spread over several datagrams, so payloads pile up here until a message ends
  // the answer.
  std::vector<std::string> out;
  std::string buf(64 * 1024, '\0');
  while (true) {
    ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(wrap(errnoError(errno), "netlink recv"));
    }
    // NLMSG_NEXT lowers len as it steps forward, so this must be a variable and not the recv
    // result itself.
    auto len = static_cast<unsigned>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, len);
         h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE) return out;
      // The same message type serves as acknowledgement and as failure: error 0 means success,
      // anything else is a negated errno, so -19 is reported as errno 19 (ENODEV).
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
        if (e->error == 0) return out;
        return fail(errnoError(-e->error));
      }
      // The payload is copied because the next recv overwrites buf. A message of 48 bytes with its
      // 16-byte header yields a 32-byte string.
      out.emplace_back(static_cast<const char*>(NLMSG_DATA(h)), h->nlmsg_len - NLMSG_HDRLEN);
      // A single answer has no NLMSG_DONE after it; without this return the loop would block in
      // recv, waiting for a message that does not come.
      if ((h->nlmsg_flags & NLM_F_MULTI) == 0) return out;
    }
  }
}

// Builds a zero-filled request with room for the payload, which the caller then writes in place. A
// 16-byte ifinfomsg gives a 32-byte message. Fields the caller leaves alone are sent as zero.
std::string header(uint16_t type, uint16_t flags, size_t payload) {
  std::string msg(NLMSG_SPACE(payload), '\0');
  auto* h = reinterpret_cast<nlmsghdr*>(msg.data());
  h->nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(payload));
  h->nlmsg_type = type;
  h->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
  h->nlmsg_seq = 1;
  return msg;
}

// Expects a payload of at least sizeof(ifinfomsg) bytes, which links() checks first; the attribute
// length below is computed by subtracting that size.
LinkInfo parseLink(const std::string& payload) {
  LinkInfo li;
  auto* ifi = reinterpret_cast<const ifinfomsg*>(payload.data());
  li.index = static_cast<uint32_t>(ifi->ifi_index);
  li.arpType = ifi->ifi_type;
  int len = static_cast<int>(payload.size() - NLMSG_ALIGN(sizeof(ifinfomsg)));
  // RTA_NEXT takes the size of each attribute off len, and RTA_OK stops the walk once the rest
  // cannot hold another one.
  for (auto* a = IFLA_RTA(ifi); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    if (a->rta_type == IFLA_IFNAME) {
      li.name = static_cast<const char*>(RTA_DATA(a));
    } else if (a->rta_type == IFLA_PARENT_DEV_NAME) {
      li.hasParentDevice = true;
    } else if (a->rta_type == IFLA_LINKINFO) {
      // IFLA_LINKINFO nests its own attribute list, so the inner walk needs a separate count;
      // sharing len would cut the outer walk short.
      int inner = static_cast<int>(RTA_PAYLOAD(a));
      for (auto* b = static_cast<rtattr*>(RTA_DATA(a)); RTA_OK(b, inner); b = RTA_NEXT(b, inner)) {
        if (b->rta_type == IFLA_INFO_KIND) li.kind = static_cast<const char*>(RTA_DATA(b));
      }
    }
  }
  return li;
}

// Index 0 asks for a dump of the links, any other index for that one link. An index the kernel
// doesn't know comes back as an error from netlinkCall.
Result<std::vector<LinkInfo>> links(int index) {
  std::string msg = header(RTM_GETLINK, index == 0 ? NLM_F_DUMP : 0, sizeof(ifinfomsg));
  auto* ifi = static_cast<ifinfomsg*>(NLMSG_DATA(reinterpret_cast<nlmsghdr*>(msg.data())));
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = index;
  auto answers = netlinkCall(std::move(msg));
  if (!answers) return fail(answers.error());
  std::vector<LinkInfo> out;
  for (const auto& p : *answers) {
    if (p.size() >= sizeof(ifinfomsg)) out.push_back(parseLink(p));
  }
  return out;
}

// Tun and WireGuard devices have no link-layer header and report ARPHRD_NONE, so they become the
// virtual type; a tap device reports ARPHRD_ETHER and counts as Ethernet.
uint32_t ifType(uint16_t arp) {
  switch (arp) {
    case ARPHRD_LOOPBACK:
      return kIfTypeSoftwareLoopback;
    case ARPHRD_ETHER:
      return kIfTypeEthernet;
    case ARPHRD_NONE:
      return kIfTypePropVirtual;
    default:
      return kIfTypeOther;
  }
}

// The comparison is exact, so kinds such as "tun" or "wireguard" give false and remain candidates
// for capturesTraffic.
bool isPlumbingKind(std::string_view kind) {
  constexpr std::string_view kKinds[] = {"veth",    "bridge",  "bond",   "team", "vlan",
                                         "macvlan", "macvtap", "ipvlan", "vrf"};
  for (auto k : kKinds) {
    if (kind == k) return true;
  }
  return false;
}

class LinuxNetInventory : public NetInventory {
 public:
  Result<std::vector<Adapter>> adapters() override {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return fail(wrap(errnoError(errno), "getifaddrs"));
    std::vector<Adapter> out;
    // Maps a name to its position in out. It drops repeats, since getifaddrs lists an interface
    // once per address, and later ties the link kinds to the adapters.
    std::map<std::string, size_t> seen;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
      if (a->ifa_name == nullptr || seen.contains(a->ifa_name)) continue;
      seen[a->ifa_name] = out.size();
      // IFF_UP says the interface is enabled, IFF_RUNNING that it is operational; an enabled
      // interface without a carrier is reported as down.
      bool up = (a->ifa_flags & IFF_UP) != 0 && (a->ifa_flags & IFF_RUNNING) != 0;
      out.push_back(Adapter{a->ifa_name, "", up});
    }
    ::freeifaddrs(list);
    // The second query adds the link kind as description. A link that appeared after getifaddrs is
    // skipped, and an adapter missing from this answer keeps an empty description.
    auto kinds = links(0);
    if (!kinds) return fail(kinds.error());
    for (const auto& li : *kinds) {
      if (auto it = seen.find(li.name); it != seen.end()) out[it->second].description = li.kind;
    }
    return out;
  }

  // Sends a route lookup for one address and returns the output interface the kernel chose. No
  // packet goes to the destination.
  Result<uint32_t> bestInterface(const IP& dest) override {
    // is_v4() must be tested first, because to_v6() throws for an IPv4 address. A v4-mapped
    // address is looked up in the IPv4 table, where its traffic would go.
    bool v4 = dest.is_v4() || dest.to_v6().is_v4_mapped();
    size_t alen = v4 ? 4 : 16;
    std::string msg = header(RTM_GETROUTE, 0, NLMSG_ALIGN(sizeof(rtmsg)) + RTA_SPACE(alen));
    auto* h = reinterpret_cast<nlmsghdr*>(msg.data());
    auto* rt = static_cast<rtmsg*>(NLMSG_DATA(h));
    rt->rtm_family = v4 ? AF_INET : AF_INET6;
    // The prefix covers the full address: 32 bits for IPv4, 128 for IPv6.
    rt->rtm_dst_len = static_cast<unsigned char>(alen * 8);
    auto* a = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(rt) + NLMSG_ALIGN(sizeof(rtmsg)));
    a->rta_type = RTA_DST;
    // rta_len counts the 4-byte attribute header too, giving 8 for IPv4 and 20 for IPv6.
    a->rta_len = static_cast<unsigned short>(RTA_LENGTH(alen));
    if (v4) {
      auto b = dest.is_v4()
                   ? dest.to_v4().to_bytes()
                   : boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, dest.to_v6())
                         .to_bytes();
      std::memcpy(RTA_DATA(a), b.data(), 4);
    } else {
      auto b = dest.to_v6().to_bytes();
      std::memcpy(RTA_DATA(a), b.data(), 16);
    }
    auto answers = netlinkCall(std::move(msg));
    if (!answers) return fail(wrapf(answers.error(), "route to {}", dest.to_string()));
    for (const auto& p : *answers) {
      auto* r = reinterpret_cast<const rtmsg*>(p.data());
      int len = static_cast<int>(p.size() - NLMSG_ALIGN(sizeof(rtmsg)));
      for (auto* x = RTM_RTA(r); RTA_OK(x, len); x = RTA_NEXT(x, len)) {
        if (x->rta_type == RTA_OIF) return *static_cast<const uint32_t*>(RTA_DATA(x));
      }
    }
    return fail(errorf("route to {}: no output interface", dest.to_string()));
  }

  // A tun device has no parent device and is no plumbing kind, so both flags come out false, which
  // is the combination capturesTraffic looks for.
  Result<InterfaceRow> interfaceRow(uint32_t index) override {
    auto ls = links(static_cast<int>(index));
    if (!ls) return fail(wrapf(ls.error(), "interface {}", index));
    if (ls->empty()) return fail(errorf("interface {}: not found", index));
    const auto& li = ls->front();
    InterfaceRow row;
    row.index = li.index;
    row.type = ifType(li.arpType);
    row.alias = li.name;
    row.description = li.kind;
    // Only devices on a bus (PCI, USB, ...) have a parent. Links that merely plumb the host's
    // own network (a container's veth, a bridge, a VLAN) count as connected, like a cable;
    // what remains (tun, wireguard, tunnels) is what a VPN would route through.
    row.hardwareInterface = li.hasParentDevice;
    row.connectorPresent = li.hasParentDevice || isPlumbingKind(li.kind);
    return row;
  }
};

}  // namespace

std::unique_ptr<NetInventory> newSystemNetInventory() {
  return std::make_unique<LinuxNetInventory>();
}

}  // namespace zorv::vv
