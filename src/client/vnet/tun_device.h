// The Linux TUN device of the virtual network: /dev/net/tun with IFF_TUN | IFF_NO_PI
// (one whole IP packet per read and per write), MTU 1420, the configured address set
// over rtnetlink. Reads are non-blocking on the network thread.
//
// Making a device needs CAP_NET_ADMIN. Without it, an administrator can make a device
// for the user beforehand (ip tuntap add dev NAME mode tun user USER, with the address
// set and the link up); its name in kDeviceNameEnv makes Brindlow open that one.
#pragma once

#include <memory>
#include <string>

#include "client/vnet/device.h"

namespace brindlow::vnet {

inline constexpr const char* kDeviceNameEnv = "BRINDLOW_VNET_DEVICE";
inline constexpr int kDeviceMTU = 1420;

// Opens (or makes) the TUN device named `name` ("" lets the kernel choose) for
// "address/prefix". The error says what is missing and how to grant it.
Result<std::unique_ptr<Device>> OpenTunDevice(const Executor& ex, const std::string& addr, const std::string& name);
// The opener the service uses: the device named in kDeviceNameEnv, or a new one.
Result<std::unique_ptr<Device>> OpenPlatformDevice(const Executor& ex, const std::string& addr);

}  // namespace brindlow::vnet
