// The virtual-network controller of one client: a device with the configured address,
// the routers, and the loops that move packets between the device and the links.
//
// Packets the device emits go to the link of the first visitor route holding their
// destination, else to the proxy link on which that address last sent, else nowhere.
// Packets arriving on a link are written to the device.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/task.h"
#include "base/xlog.h"
#include "client/vnet/device.h"
#include "client/vnet/router.h"

namespace brindlow::vnet {

class Controller : public std::enable_shared_from_this<Controller> {
  struct Private {};

 public:
  // The controller for "address/prefix"; the device is opened by Init.
  static std::shared_ptr<Controller> NewController(Executor ex, std::string addr, DeviceOpener opener);
  Controller(Private, Executor ex, std::string addr, DeviceOpener opener);
  ~Controller();

  // Opens the device with the address; its error is returned.
  Error Init();
  // The device read loop, until the device fails (its error is returned) or ctx ends.
  Awaitable<Error> Run(ContextPtr ctx);

  // Enters the route and starts reading packets from conn into the device. When conn
  // fails, its route goes and conn is closed.
  void RegisterClientRoute(ContextPtr ctx, const std::string& name, std::vector<IPNet> routes, LinkPtr conn);
  // Removes the route of this name (its link stays open).
  void UnregisterClientRoute(const std::string& name);
  // Starts reading packets from conn into the device, learning the source addresses
  // behind it. When conn fails, its addresses are forgotten, on_close runs and conn
  // is closed.
  void StartServerConnReadLoop(ContextPtr ctx, LinkPtr conn, std::function<void()> on_close);

  // Closes the device and ends the link loops; then Wait.
  void Close();
  Awaitable<void> Wait() { return links_.Wait(); }

  const std::string& Addr() const { return addr_; }
  ClientRouter& clientRouter() { return client_router_; }
  ServerRouter& serverRouter() { return server_router_; }

 private:
  Awaitable<void> HandlePacket(const xlog::LoggerPtr& xl, std::span<const unsigned char> packet);
  Awaitable<void> ClientReadLoop(ContextPtr ctx, LinkPtr conn);
  Awaitable<void> ServerReadLoop(ContextPtr ctx, LinkPtr conn, std::function<void()> on_close);
  // Logs the header of a packet from a link; false when it is to be skipped.
  bool CheckLinkPacket(const xlog::LoggerPtr& xl, std::span<const unsigned char> packet);

  Executor ex_;
  std::string addr_;
  DeviceOpener opener_;
  std::unique_ptr<Device> tun_;
  ClientRouter client_router_;
  ServerRouter server_router_;
  TaskGroup links_;
};

}  // namespace brindlow::vnet
