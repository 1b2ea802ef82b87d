/*
 * Adds parity datagrams to an outgoing stream and rebuilds lost data shards from them on arrival.
 * The encoder stamps each datagram with the next id and keeps a copy until a run is full, then
 * computes the parity from the copies. The decoder works out a shard's group and its place there
 * from the id, so both ends must use the same shard counts. The spans that Encode and Decode
 * return point into their object's own buffers and last until the next call.
 */
#include "net/kcp/fec.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "net/kcp/le.h"

namespace brindlow::net::kcp {

bool ParseFecPacket(std::span<const unsigned char> in, FecPacket& out) {
  if (in.size() < kFecDataHeader) return false;
  out.id = GetLe32(in.data());
  out.type = GetLe16(in.data() + 4);
  if (out.type != kFecTypeData && out.type != kFecTypeParity) return false;
  out.shard = in.subspan(kFecHeader);
  return true;
}

bool FecShardPayload(std::span<const unsigned char> shard, std::span<const unsigned char>& payload) {
  if (shard.size() < 2) return false;
  // The size counts its own two bytes: 102 means 100 bytes of payload. What follows is padding,
  // which a rebuilt shard has when a longer one shared its run.
  const std::size_t size = GetLe16(shard.data());
  if (size < 2 || size > shard.size()) return false;
  payload = shard.subspan(2, size - 2);
  return true;
}

std::uint32_t FecIdWrap(int group_size) {
  const auto g = static_cast<std::uint32_t>(group_size);
  // The division drops the remainder. For groups of 13 the result is 4294967287, so the last id,
  // 4294967286, has place 12 and the following id 0 starts a new group.
  return 0xffffffffu / g * g;
}

FecEncoder::FecEncoder(int data, int parity, std::size_t max_datagram)
    : rs_(data, parity),
      max_datagram_(max_datagram),
      wrap_(FecIdWrap(data + parity)),
      cache_(static_cast<std::size_t>(data + parity) * max_datagram) {
  out_.reserve(static_cast<std::size_t>(parity));
}

std::uint32_t FecEncoder::TakeId() {
  const std::uint32_t id = next_;
  next_ = (next_ + 1) % wrap_;
  return id;
}

std::span<const std::span<const unsigned char>> FecEncoder::Encode(unsigned char* datagram, std::size_t payload_len) {
  const int k = rs_.data_shards(), m = rs_.parity_shards();
  PutLe32(datagram, TakeId());
  PutLe16(datagram + 4, kFecTypeData);
  PutLe16(datagram + 6, static_cast<std::uint16_t>(payload_len + 2));
  const std::size_t shard_len = payload_len + 2;
  unsigned char* slot = cache_.data() + static_cast<std::size_t>(count_) * max_datagram_;
  std::memcpy(slot, datagram, kFecDataHeader + payload_len);
  max_shard_ = std::max(max_shard_, shard_len);
  out_.clear();
  if (++count_ < k) return {};

  std::array<unsigned char*, 256> data{}, parity{};
  for (int i = 0; i < k; ++i) {
    unsigned char* s = cache_.data() + static_cast<std::size_t>(i) * max_datagram_;
    const std::size_t len = GetLe16(s + kFecHeader);
    // Slots are reused, so bytes of an earlier run must be cleared or the parity would not match
    // the zeros the decoder pads with. In a run of 102 and 52 byte shards, the second gets 50
    // zeros.
    std::memset(s + kFecHeader + len, 0, max_shard_ - len);  // zero padding
    data[i] = s + kFecHeader;
  }
  for (int j = 0; j < m; ++j) parity[j] = cache_.data() + static_cast<std::size_t>(k + j) * max_datagram_ + kFecHeader;
  rs_.Encode(data.data(), parity.data(), max_shard_);
  for (int j = 0; j < m; ++j) {
    unsigned char* p = parity[j] - kFecHeader;
    // Parity ids directly follow the data ids of the run, which puts parity at place k and up in
    // the decoder's group.
    PutLe32(p, TakeId());
    PutLe16(p + 4, kFecTypeParity);
    out_.emplace_back(p, kFecHeader + max_shard_);
  }
  count_ = 0;
  max_shard_ = 0;
  return out_;
}

FecDecoder::FecDecoder(int data, int parity, std::size_t max_datagram, std::size_t groups)
    : rs_(data, parity), max_shard_(max_datagram - kFecHeader), groups_(groups) {
  out_.reserve(static_cast<std::size_t>(data));
}

FecDecoder::Group& FecDecoder::Find(std::uint32_t base) {
  Group* oldest = &groups_[0];
  for (Group& g : groups_) {
    if (g.active && g.base == base) return g;
    // A free group is preferred to an active one; otherwise the group touched longest ago is
    // reused. The loop still goes on to the end, as the matching group may come later.
    if (!g.active || (oldest->active && g.used < oldest->used)) oldest = &g;
  }
  const std::size_t n = static_cast<std::size_t>(rs_.data_shards() + rs_.parity_shards());
  Group& g = *oldest;
  g.active = true;
  g.base = base;
  g.done = false;
  g.count = 0;
  g.present.assign(n, false);
  g.length.assign(n, 0);
  if (g.shards.size() == 0) g.shards = pool::Buffer(n * max_shard_);
  return g;
}

std::span<const std::span<const unsigned char>> FecDecoder::Decode(const FecPacket& p) {
  out_.clear();
  const int k = rs_.data_shards(), n = k + rs_.parity_shards();
  // A longer shard would run into its neighbour's place in the group's buffer.
  if (p.shard.size() > max_shard_) {
    ++errors_;
    return {};
  }
  // With 10 + 3 shards, id 25 gives index 12 and base 13: the last parity shard of the second
  // group.
  const std::uint32_t index = p.id % static_cast<std::uint32_t>(n);
  Group& g = Find(p.id - index);
  g.used = ++tick_;
  if (g.done || g.present[index]) return {};
  // A data shard's type must match its place in the group, and so must a parity one's.
  if ((p.type == kFecTypeData) != (index < static_cast<std::uint32_t>(k))) {
    ++errors_;
    return {};
  }
  std::memcpy(g.shards.data() + index * max_shard_, p.shard.data(), p.shard.size());
  g.present[index] = true;
  g.length[index] = p.shard.size();
  ++g.count;
  int data_present = 0;
  for (int i = 0; i < k; ++i) data_present += g.present[i] ? 1 : 0;
  if (data_present == k) {
    g.done = true;
    return {};
  }
  // Past this check k shards are here but not all of them are data, so at least one is parity and
  // supplies the length below.
  if (g.count < k) return {};

  // Parity shards are as long as the longest data shard of their run; pad the others.
  std::size_t len = 0;
  for (int i = k; i < n; ++i)
    if (g.present[i]) len = std::max(len, g.length[i]);
  std::array<unsigned char*, 256> shards{};
  std::array<bool, 256> present{};
  for (int i = 0; i < n; ++i) {
    shards[i] = g.shards.data() + static_cast<std::size_t>(i) * max_shard_;
    present[i] = g.present[i];
    if (!g.present[i]) continue;
    if (g.length[i] > len || (i >= k && g.length[i] != len)) {
      ++errors_;
      g.done = true;
      return {};
    }
    std::memset(shards[i] + g.length[i], 0, len - g.length[i]);
  }
  g.done = true;
  if (!rs_.ReconstructData(shards.data(), present.data(), len)) {
    ++errors_;
    return {};
  }
  for (int i = 0; i < k; ++i) {
    if (g.present[i]) continue;
    std::span<const unsigned char> payload;
    if (!FecShardPayload({shards[i], len}, payload)) {
      ++errors_;
      continue;
    }
    ++recovered_;
    out_.push_back(payload);
  }
  return out_;
}

}  // namespace brindlow::net::kcp
