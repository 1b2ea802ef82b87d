/*
 * Configures a link through rtnetlink requests and inspects interfaces through getifaddrs. A
 * setter creates a Request, fills its Body, appends attributes with Attr and calls Exchange, which
 * uses a socket of its own and blocks until the kernel answers. That order matters: Body sets the
 * message length and Attr appends at that length.
 */
#include "client/vnet/rtnetlink.h"

#include <ifaddrs.h>
#include <net/if.h>
// After net/if.h: the kernel headers then leave its definitions alone.
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace brindlow::vnet {

namespace {

Error Errno(const std::string& what, int err) {
  return Error::Wrap(what, Error::FromCode(std::error_code(err, std::generic_category())));
}

// One request with its attributes, built in a fixed buffer.
class Request {
 public:
  Request(std::uint16_t type, std::uint16_t flags) {
    hdr()->nlmsg_len = NLMSG_LENGTH(0);
    hdr()->nlmsg_type = type;
    // NLM_F_ACK makes the kernel answer a success too; without it Exchange would wait forever for
    // a reply.
    hdr()->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
    hdr()->nlmsg_seq = 1;
  }
  template <class T>
  T* Body() {
    // Resets the length to header plus T, so a call after Attr would drop the attributes. The
    // buffer starts zeroed, so fields the caller leaves alone are 0.
    hdr()->nlmsg_len = NLMSG_LENGTH(sizeof(T));
    return reinterpret_cast<T*>(NLMSG_DATA(hdr()));
  }
  void Attr(std::uint16_t type, const void* data, std::size_t len) {
    // Attributes start on a 4-byte boundary. The whole message must fit the 512 bytes of buf_; the
    // largest built here, for an IPv6 address, takes 16 + 8 + 20 = 44.
    auto* rta = reinterpret_cast<rtattr*>(buf_.data() + NLMSG_ALIGN(hdr()->nlmsg_len));
    rta->rta_type = type;
    rta->rta_len = static_cast<std::uint16_t>(RTA_LENGTH(len));
    std::memcpy(RTA_DATA(rta), data, len);
    // For an IPv4 address the length grows from 24 to 32 with the first attribute and to 40 with
    // the second.
    hdr()->nlmsg_len = NLMSG_ALIGN(hdr()->nlmsg_len) + RTA_ALIGN(rta->rta_len);
  }
  // Sends the request and waits for the kernel's acknowledgement.
  Error Exchange() {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return Errno("open rtnetlink socket", errno);
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    // nl_pid stays 0, which addresses the kernel.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, buf_.data(), hdr()->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0) {
      return Errno("send rtnetlink request", errno);
    }
    std::array<char, 4096> reply{};
    for (;;) {
      const ssize_t n = ::recv(fd, reply.data(), reply.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Errno("read rtnetlink reply", errno);
      }
      int len = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(reply.data()); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        // Other message types are passed over; if a datagram holds no NLMSG_ERROR, the outer loop
        // receives again.
        if (h->nlmsg_type != NLMSG_ERROR) continue;
        const auto* e = reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(h));
        // The acknowledgement is an error message with code 0. Failures carry a negated errno, so
        // -1 becomes 1 (EPERM).
        return e->error == 0 ? Error{} : Errno("rtnetlink", -e->error);
      }
    }
  }

 private:
  nlmsghdr* hdr() { return reinterpret_cast<nlmsghdr*>(buf_.data()); }
  // The alignment lets the header be overlaid on the raw bytes.
  alignas(nlmsghdr) std::array<unsigned char, 512> buf_{};
};

}  // namespace

Error SetLinkUpWithMTU(int if_index, int mtu) {
  Request r(RTM_NEWLINK, 0);
  auto* ifi = r.Body<ifinfomsg>();
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = if_index;
  ifi->ifi_flags = IFF_UP;
  // ifi_change selects which flags the kernel applies, so the link's other flags stay as they are.
  ifi->ifi_change = IFF_UP;
  const std::uint32_t m = static_cast<std::uint32_t>(mtu);
  r.Attr(IFLA_MTU, &m, sizeof(m));
  return r.Exchange();
}

Error AddInterfaceAddr(int if_index, const InterfaceAddr& addr) {
  Request r(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE);
  auto* ifa = r.Body<ifaddrmsg>();
  ifa->ifa_index = static_cast<std::uint32_t>(if_index);
  ifa->ifa_prefixlen = static_cast<unsigned char>(addr.Net.PrefixLen);
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  if (addr.Addr.is_v4()) {
    ifa->ifa_family = AF_INET;
    const auto b = addr.Addr.to_v4().to_bytes();
    // IPv4 takes the local address and the peer address separately; the same value in both gives
    // an ordinary address rather than a point-to-point one. IPv6 needs only IFA_ADDRESS.
    r.Attr(IFA_LOCAL, b.data(), b.size());
    r.Attr(IFA_ADDRESS, b.data(), b.size());
  } else {
    ifa->ifa_family = AF_INET6;
    const auto b = addr.Addr.to_v6().to_bytes();
    r.Attr(IFA_ADDRESS, b.data(), b.size());
  }
  return r.Exchange();
}

bool InterfaceHasAddr(const std::string& name, const InterfaceAddr& addr) {
  ifaddrs* list = nullptr;
  // An unreadable interface list counts as not having the address.
  if (::getifaddrs(&list) != 0) return false;
  bool up = false, has = false;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (name != i->ifa_name) continue;
    // The list has an entry per address, so one interface can appear several times. The flag is
    // taken before the address checks because an entry without an address still tells whether the
    // link is up.
    up = up || (i->ifa_flags & IFF_UP) != 0;
    if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr) continue;
    asio::ip::address a, mask;
    if (i->ifa_addr->sa_family == AF_INET && addr.Addr.is_v4()) {
      asio::ip::address_v4::bytes_type ab{}, mb{};
      std::memcpy(ab.data(), &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
      std::memcpy(mb.data(), &reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr, 4);
      a = asio::ip::address_v4(ab);
      mask = asio::ip::address_v4(mb);
    } else if (i->ifa_addr->sa_family == AF_INET6 && addr.Addr.is_v6()) {
      asio::ip::address_v6::bytes_type ab{}, mb{};
      std::memcpy(ab.data(), &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
      std::memcpy(mb.data(), &reinterpret_cast<sockaddr_in6*>(i->ifa_netmask)->sin6_addr, 16);
      a = asio::ip::address_v6(ab);
      mask = asio::ip::address_v6(mb);
    } else {
      continue;
    }
    int prefix = 0;
    const auto count = [&prefix](const auto& bytes) {
      for (unsigned char c : bytes) prefix += __builtin_popcount(c);
    };
    if (mask.is_v4()) count(mask.to_v4().to_bytes()); else count(mask.to_v6().to_bytes());
    // The same address with another prefix does not count, as the route derived from it would
    // differ.
    has = has || (a == addr.Addr && prefix == addr.Net.PrefixLen);
  }
  ::freeifaddrs(list);
  return up && has;
}

}  // namespace brindlow::vnet
