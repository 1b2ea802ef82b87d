// Forward error correction around KCP datagrams. Every datagram gets a 6-byte header
// (sequence id, type); a data datagram adds the 2-byte size of its KCP payload (counting
// those 2 bytes), and after each run of `data` data datagrams come `parity` parity
// datagrams computed over the runs' shards (size field and payload, zero-padded to the
// longest). A group is `data + parity` consecutive ids; ids wrap at the largest multiple
// of the group size that fits 32 bits, so an id's place in its group never breaks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/buffer_pool.h"
#include "net/kcp/reed_solomon.h"

namespace brindlow::net::kcp {

inline constexpr std::size_t kFecHeader = 6;      // id (4) + type (2)
inline constexpr std::size_t kFecDataHeader = 8;  // + size (2)
inline constexpr std::uint16_t kFecTypeData = 0xf1;
inline constexpr std::uint16_t kFecTypeParity = 0xf2;

struct FecPacket {
  std::uint32_t id = 0;
  std::uint16_t type = 0;
  std::span<const unsigned char> shard;  // everything after the 6-byte header
};

// Parses the header; false for a datagram too short or of unknown type.
bool ParseFecPacket(std::span<const unsigned char> in, FecPacket& out);
// The KCP payload of a data shard (or of a rebuilt one, padded with zeros); false when
// its size field is out of range.
bool FecShardPayload(std::span<const unsigned char> shard, std::span<const unsigned char>& payload);
// The wrap-around of ids for a group size.
std::uint32_t FecIdWrap(int group_size);

class FecEncoder {
 public:
  // max_datagram bounds a whole datagram (headers included).
  FecEncoder(int data, int parity, std::size_t max_datagram);

  // `datagram` holds kFecDataHeader free bytes followed by payload_len bytes of KCP
  // data; fills the header. When this completes a run, the parity datagrams are
  // returned (valid until the next call); otherwise none.
  std::span<const std::span<const unsigned char>> Encode(unsigned char* datagram, std::size_t payload_len);
  std::uint32_t next_id() const { return next_; }
  void set_next_id(std::uint32_t id) { next_ = id % wrap_; }

 private:
  std::uint32_t TakeId();

  ReedSolomon rs_;
  std::size_t max_datagram_;
  std::uint32_t wrap_;
  std::uint32_t next_ = 0;
  int count_ = 0;
  std::size_t max_shard_ = 0;
  pool::Buffer cache_;  // (data + parity) slots of max_datagram bytes; shards at offset 6
  std::vector<std::span<const unsigned char>> out_;
};

class FecDecoder {
 public:
  // Keeps up to `groups` groups of shards for rebuilding.
  FecDecoder(int data, int parity, std::size_t max_datagram, std::size_t groups = 8);

  // Feeds one parsed datagram. Returns the data shards rebuilt by it (valid until the
  // next call); usually none.
  std::span<const std::span<const unsigned char>> Decode(const FecPacket& p);
  std::uint64_t recovered() const { return recovered_; }
  std::uint64_t errors() const { return errors_; }

 private:
  struct Group {
    std::uint32_t base = 0;
    std::uint64_t used = 0;  // last touch, for eviction
    bool active = false;
    bool done = false;       // every data shard came or was rebuilt
    int count = 0;
    std::vector<bool> present;
    std::vector<std::size_t> length;
    pool::Buffer shards;     // (data + parity) x max_shard
  };
  Group& Find(std::uint32_t base);

  ReedSolomon rs_;
  std::size_t max_shard_;
  std::vector<Group> groups_;
  std::uint64_t tick_ = 0;
  std::uint64_t recovered_ = 0, errors_ = 0;
  std::vector<std::span<const unsigned char>> out_;
};

}  // namespace brindlow::net::kcp
