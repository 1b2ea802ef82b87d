// The behaviour every Conn type must show, as one GoogleTest suite run over a factory
// that makes a connected pair. A layer joins by linking `conn_conformance` into its
// test program and writing one line:
//
//   BRINDLOW_CONN_CONFORMANCE(Yamux, MakeYamuxStreamPair);
//
// where the factory is `Awaitable<net::test::ConnPair>()`, runs on the test's
// io_context and returns both ends ready for data (handshakes done).
#pragma once

#include <functional>
#include <memory>
#include <ostream>

#include <gtest/gtest.h>

#include "net/conn.h"

namespace brindlow::net::test {

struct ConnPair {
  std::shared_ptr<void> keep;  // what the ends need alive (contexts, sessions); freed after them
  ConnPtr a, b;
};

using PairFactory = std::function<Awaitable<ConnPair>()>;

struct ConnCase {
  const char* name;
  PairFactory make;
  // False for a transport with no end marker on the wire (a KCP session): its peer
  // cannot learn of a close or half-close, so only the local side of those is checked.
  bool peer_sees_end = true;
};
inline void PrintTo(const ConnCase& c, std::ostream* os) { *os << c.name; }

class ConnConformance : public ::testing::TestWithParam<ConnCase> {};

}  // namespace brindlow::net::test

// Use at namespace scope, once per connection type.
#define BRINDLOW_CONN_CONFORMANCE(Name, ...)            \
  using ::brindlow::net::test::ConnConformance;         \
  INSTANTIATE_TEST_SUITE_P(Name, ConnConformance,       \
                           ::testing::Values(::brindlow::net::test::ConnCase{#Name, __VA_ARGS__}))
