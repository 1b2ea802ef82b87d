// Reed–Solomon erasure coding over GF(2^8) with ISA-L doing the arithmetic. The coding
// matrix is the one the Go peers use: a Vandermonde matrix (rows = all shards, columns =
// data shards, entry r^c) multiplied by the inverse of its top square, so the data
// shards pass unchanged and the parity bytes match theirs. ISA-L's own matrix
// generators give other parity bytes.
#pragma once

#include <cstddef>
#include <vector>

namespace brindlow::net::kcp {

class ReedSolomon {
 public:
  ReedSolomon(int data_shards, int parity_shards);

  int data_shards() const { return k_; }
  int parity_shards() const { return m_; }
  // Row r of the coding matrix (k entries), for tests.
  const unsigned char* Row(int r) const { return &matrix_[static_cast<std::size_t>(r) * k_]; }

  // Computes the parity shards from the data shards; all len bytes long.
  void Encode(unsigned char* const* data, unsigned char* const* parity, std::size_t len) const;
  // Rebuilds the missing data shards in place from any k present shards (data or
  // parity, all len bytes). shards has k + m entries; present[i] tells which hold data.
  // False when fewer than k are present.
  bool ReconstructData(unsigned char* const* shards, const bool* present, std::size_t len) const;

 private:
  int k_, m_;
  std::vector<unsigned char> matrix_;       // (k + m) x k
  std::vector<unsigned char> parity_tbls_;  // ISA-L tables of the parity rows
};

}  // namespace brindlow::net::kcp
