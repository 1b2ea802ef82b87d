/*
 * Computes parity shards and recovers lost data shards by matrix arithmetic over GF(2^8). The
 * constructor builds the coding matrix once and expands its parity rows into tables, which Encode
 * uses for each run. ReconstructData instead inverts the matrix rows of the shards that arrived.
 * Both write into the caller's buffers and change no member.
 */
#include "net/kcp/reed_solomon.h"

#include <isa-l/erasure_code.h>

#include <algorithm>
#include <array>
#include <cassert>
#include <stdexcept>

namespace brindlow::net::kcp {

namespace {

unsigned char Power(unsigned char a, int n) {
  // Starting from 1 makes Power(0, 0) equal 1, so row 0 of the Vandermonde matrix is 1 followed by
  // zeros.
  unsigned char r = 1;
  for (int i = 0; i < n; ++i) r = gf_mul(r, a);
  return r;
}

}  // namespace

ReedSolomon::ReedSolomon(int data_shards, int parity_shards) : k_(data_shards), m_(parity_shards) {
  // Row numbers serve as field elements and must differ for any k rows to be invertible; the field
  // has 256 elements.
  if (k_ <= 0 || m_ <= 0 || k_ + m_ > 256) throw std::invalid_argument("reed-solomon: bad shard counts");
  const int rows = k_ + m_;
  std::vector<unsigned char> vandermonde(static_cast<std::size_t>(rows) * k_);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < k_; ++c) vandermonde[r * k_ + c] = Power(static_cast<unsigned char>(r), c);
  // gf_invert_matrix destroys its input, so it gets a copy.
  std::vector<unsigned char> top(vandermonde.begin(), vandermonde.begin() + k_ * k_);
  std::vector<unsigned char> top_inv(static_cast<std::size_t>(k_) * k_);
  if (gf_invert_matrix(top.data(), top_inv.data(), k_) != 0) throw std::logic_error("reed-solomon: singular matrix");
  matrix_.assign(static_cast<std::size_t>(rows) * k_, 0);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < k_; ++c) {
      unsigned char v = 0;
      // Addition in this field is XOR. With 2 + 1 shards the last row 1, 2 becomes 3, 2, so the
      // parity is 3*d0 ^ 2*d1.
      for (int i = 0; i < k_; ++i) v ^= gf_mul(vandermonde[r * k_ + i], top_inv[i * k_ + c]);
      matrix_[r * k_ + c] = v;
    }
  parity_tbls_.resize(static_cast<std::size_t>(32) * k_ * m_);
  ec_init_tables(k_, m_, &matrix_[static_cast<std::size_t>(k_) * k_], parity_tbls_.data());
}

void ReedSolomon::Encode(unsigned char* const* data, unsigned char* const* parity, std::size_t len) const {
  ec_encode_data(static_cast<int>(len), k_, m_, const_cast<unsigned char*>(parity_tbls_.data()),
                 const_cast<unsigned char**>(data), const_cast<unsigned char**>(parity));
}

bool ReedSolomon::ReconstructData(unsigned char* const* shards, const bool* present, std::size_t len) const {
  constexpr int kMax = 256;
  std::array<unsigned char*, kMax> sources{};
  std::array<int, kMax> missing{};
  int nsrc = 0, nmissing = 0;
  std::vector<unsigned char> sub(static_cast<std::size_t>(k_) * k_);
  for (int i = 0; i < k_ + m_ && nsrc < k_; ++i) {
    if (!present[i]) continue;
    // Rows are packed in the same order as sources, so each coefficient meets its own shard. With
    // 2 + 1 shards and shard 0 lost, rows 1 and 2 are taken.
    std::copy_n(Row(i), k_, &sub[static_cast<std::size_t>(nsrc) * k_]);
    sources[nsrc++] = shards[i];
  }
  if (nsrc < k_) return false;
  for (int i = 0; i < k_; ++i)
    if (!present[i]) missing[nmissing++] = i;
  if (nmissing == 0) return true;
  // The chosen rows map the data to the present shards; their inverse maps back.
  std::vector<unsigned char> inv(static_cast<std::size_t>(k_) * k_);
  if (gf_invert_matrix(sub.data(), inv.data(), k_) != 0) return false;
  std::vector<unsigned char> rows(static_cast<std::size_t>(nmissing) * k_);
  std::array<unsigned char*, kMax> outputs{};
  for (int j = 0; j < nmissing; ++j) {
    // Row i of the inverse yields data shard i from the chosen sources, so the rows of the missing
    // shards are enough.
    std::copy_n(&inv[static_cast<std::size_t>(missing[j]) * k_], k_, &rows[static_cast<std::size_t>(j) * k_]);
    outputs[j] = shards[missing[j]];
  }
  std::vector<unsigned char> tbls(static_cast<std::size_t>(32) * k_ * nmissing);
  ec_init_tables(k_, nmissing, rows.data(), tbls.data());
  ec_encode_data(static_cast<int>(len), k_, nmissing, tbls.data(), sources.data(), outputs.data());
  return true;
}

}  // namespace brindlow::net::kcp
