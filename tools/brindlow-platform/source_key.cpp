/*
 * Parses an address and prints it back in one standard form, so that different spellings of the
 * same address give the same key.
 */
#include "source_key.h"

#include <boost/asio/ip/address.hpp>

namespace brindlow::platform {

std::string SourceKey(const std::string& address) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(address, ec);
  if (ec) return address;
  if (a.is_v4()) return a.to_v4().to_string();
  auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
  auto bytes = v6.to_bytes();
  // Clears bytes 8 to 15, the lower 64 bits. Rebuilding from bytes alone also drops any scope id.
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

}  // namespace brindlow::platform
