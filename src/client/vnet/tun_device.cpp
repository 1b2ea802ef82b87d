/*
 * Attaches to a TUN device, configures it over rtnetlink and wraps its descriptor as a Device.
 * OpenPlatformDevice takes the name from the environment and passes it to OpenTunDevice, which
 * checks its input, attaches, sets MTU and address, and hands the descriptor to TunDevice last. If
 * configuring fails for lack of privilege, a device that is already up with the right address is
 * still accepted, provided its MTU is not found too large. Errors caused by missing privilege are
 * wrapped in setup advice.
 */
#include "client/vnet/tun_device.h"

#include <fcntl.h>
#include <net/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "client/vnet/ip_net.h"
#include "client/vnet/rtnetlink.h"

namespace brindlow::vnet {

namespace {

Error Errno(const std::string& what, int err) {
  return Error::Wrap(what, Error::FromCode(std::error_code(err, std::generic_category())));
}

// The running program's path, for the setcap advice.
std::string ProgramPath() {
  std::array<char, 4096> buf{};
  // readlink adds no terminating null, so the string is built from the returned length.
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string("<program>");
}

// How to let an unprivileged program use the virtual network, for errors caused by a
// missing privilege.
std::string GrantHint(const std::string& name, const std::string& addr) {
  const std::string dev = name.empty() ? "ryxvnet0" : name;
  return "the virtual network needs CAP_NET_ADMIN to make and configure its TUN device: grant it with "
         "\"sudo setcap cap_net_admin+ep " + ProgramPath() + "\", or make the device beforehand with "
         "\"sudo ip tuntap add dev " + dev + " mode tun user $USER\", \"sudo ip addr add " + addr + " dev " + dev +
         "\" and \"sudo ip link set " + dev + " mtu 1420 up\", and name it in " + kDeviceNameEnv + "=" + dev;
}

// The MTU of a link (no privilege needed); -1 when it cannot be read.
int LinkMTU(const std::string& dev) {
  // The ioctl only needs some socket to go through; nothing is sent on this one.
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, dev.c_str(), IFNAMSIZ - 1);
  const int r = ::ioctl(s, SIOCGIFMTU, &ifr);
  ::close(s);
  return r == 0 ? ifr.ifr_mtu : -1;
}

bool PrivilegeError(const Error& err) {
  const auto c = err.code();
  // Covers both EPERM and EACCES; OpenTunDevice uses this to choose between advice, the
  // prepared-device fallback and a plain error.
  return c == boost::system::errc::operation_not_permitted || c == boost::system::errc::permission_denied;
}

class TunDevice final : public Device {
 public:
  // Takes ownership of fd: the stream descriptor closes it.
  TunDevice(const Executor& ex, int fd) : sd_(ex, fd) {}
  ~TunDevice() override { Close(); }

  Awaitable<Result<std::size_t>> ReadPacket(std::span<unsigned char> buf) override {
    // One read yields one packet. A buffer shorter than the packet loses the rest, so buf must
    // hold a full MTU.
    auto [ec, n] = co_await sd_.async_read_some(asio::buffer(buf.data(), buf.size()), kUseTuple);
    if (ec) co_return Error::FromCode(ec);
    co_return n;
  }

  Error WritePacket(std::span<const unsigned char> packet) override {
    // After Close there is no valid native handle to write to.
    if (!sd_.is_open()) return Error::FromCode(asio::error::bad_descriptor);
    for (;;) {
      // A TUN write takes one whole packet, so there is no remainder to loop over. The descriptor
      // is non-blocking, so a device that cannot accept the packet gives an error instead of
      // stalling the thread.
      const ssize_t n = ::write(sd_.native_handle(), packet.data(), packet.size());
      if (n >= 0) return {};
      if (errno != EINTR) return Errno("write tun", errno);
    }
  }

  void Close() override {
    ErrorCode ignored;
    // Closing cancels a pending read, which then completes with an error. The destructor calls
    // Close again, which does nothing on a closed descriptor.
    sd_.close(ignored);
  }

 private:
  asio::posix::stream_descriptor sd_;
};

}  // namespace

Result<std::unique_ptr<Device>> OpenTunDevice(const Executor& ex, const std::string& addr, const std::string& name) {
  // Parsed first, so a bad address fails before any device is touched.
  auto cidr = ParseCIDR(addr);
  if (!cidr) return cidr.error();
  // IFNAMSIZ is 16 with the terminating null, so 15 characters fit. The strncpy below would cut a
  // longer name and could pick a different device.
  if (name.size() >= IFNAMSIZ) return Error::New("virtual net device name is too long: " + name);

  const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, since later calls may overwrite errno.
    const int e = errno;
    if (e == ENOENT || e == ENXIO || e == ENODEV) {
      return Errno("virtual net needs a TUN device, but /dev/net/tun is missing (load the tun module)", e);
    }
    auto err = Errno("open /dev/net/tun", e);
    if (PrivilegeError(err)) return Error::Wrap(GrantHint(name, addr) + "; /dev/net/tun must also be readable and writable by the user", err);
    return err;
  }
  // Closes the descriptor on the error returns below, until ownership moves to TunDevice.
  struct Guard {
    int fd;
    ~Guard() {
      if (fd >= 0) ::close(fd);
    }
  } guard{fd};

  ifreq ifr{};
  // IFF_NO_PI drops the 4-byte prefix Linux otherwise puts before a packet, so the first byte read
  // is the IP version byte.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    auto err = Errno(name.empty() ? std::string("create tun device") : "open tun device " + name, errno);
    if (PrivilegeError(err)) return Error::Wrap(GrantHint(name, addr), err);
    return err;
  }
  // TUNSETIFF writes back the actual name, which matters when the empty name let the kernel
  // choose.
  const std::string dev(ifr.ifr_name);
  const int index = static_cast<int>(::if_nametoindex(dev.c_str()));
  if (index == 0) return Errno("find tun device " + dev, errno);

  // kDeviceMTU must not exceed kDevicePacketSize (both are 1420), or packets would outgrow the
  // read buffers.
  Error err = SetLinkUpWithMTU(index, kDeviceMTU);
  // Skipped if the link step failed, so err keeps the first failure.
  if (!err) err = AddInterfaceAddr(index, *cidr);
  if (err) {
    // A device prepared by an administrator may carry the address already.
    if (!(PrivilegeError(err) && InterfaceHasAddr(dev, *cidr))) {
      err = Error::Wrap("configure tun device " + dev, err);
      return PrivilegeError(err) ? Error::Wrap(GrantHint(name.empty() ? dev : name, addr), err) : err;
    }
    // Packets are read into buffers of the MTU Brindlow sets: a larger one would cut them.
    if (const int mtu = LinkMTU(dev); mtu > kDeviceMTU) {
      return Error::New("tun device " + dev + " has MTU " + std::to_string(mtu) + ", more than " +
                        std::to_string(kDeviceMTU) + ": set it with \"sudo ip link set " + dev + " mtu " +
                        std::to_string(kDeviceMTU) + "\"");
    }
  }
  // Disarms the guard, because TunDevice now closes fd; closing it twice could hit an unrelated
  // descriptor that reused the number.
  guard.fd = -1;
  return std::unique_ptr<Device>(std::make_unique<TunDevice>(ex, fd));
}

Result<std::unique_ptr<Device>> OpenPlatformDevice(const Executor& ex, const std::string& addr) {
  const char* name = std::getenv(kDeviceNameEnv);
  // An unset variable counts as the empty name, so the kernel picks one.
  return OpenTunDevice(ex, addr, name != nullptr ? name : "");
}

}  // namespace brindlow::vnet
