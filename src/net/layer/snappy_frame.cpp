/*
 * Turns pieces of data into Snappy frame chunks and back, working only on buffers the caller owns.
 * EncodeChunk writes the headers and, when compression pays, the block; otherwise the caller sends
 * the piece after the headers. DecodeChunk judges the chunk at the front of the input and tells
 * the caller to fetch more, skip or take data, so the caller moves the input along and calls
 * again. The only state carried between decode calls is seen_identifier, which the caller keeps
 * per stream. DecodeAll runs that loop over a stream in memory.
 */
#include "net/layer/snappy_frame.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <snappy.h>

#include "net/layer/crc32c.h"
#include "net/layer/layer_error.h"

namespace brindlow::net::snappy_frame {

namespace {

constexpr unsigned char kTypeCompressed = 0x00;
constexpr unsigned char kTypeUncompressed = 0x01;
constexpr unsigned char kTypePadding = 0xfe;
constexpr unsigned char kTypeStreamIdentifier = 0xff;

void PutLe24(unsigned char* p, std::size_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
}

void PutLe32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

std::uint32_t GetLe32(const unsigned char* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

Error UnsupportedError() {
  static const Error e = Error::FromCode(make_error_code(LayerErrc::kSnappyUnsupported));
  return e;
}

}  // namespace

Error CorruptError() {
  static const Error e = Error::FromCode(make_error_code(LayerErrc::kSnappyCorrupt));
  return e;
}

std::size_t MaxEncodedChunkSize() {
  return kStreamIdentifier.size() + kChunkHeaderSize + kChecksumSize + snappy::MaxCompressedLength(kMaxBlockSize);
}

std::size_t MaxChunkBodySize() { return kChecksumSize + snappy::MaxCompressedLength(kMaxBlockSize); }

EncodedChunk EncodeChunk(std::span<const unsigned char> piece, bool with_identifier, std::span<unsigned char> out) {
  unsigned char* p = out.data();
  if (with_identifier) {
    std::memcpy(p, kStreamIdentifier.data(), kStreamIdentifier.size());
    p += kStreamIdentifier.size();
  }
  unsigned char* header = p;
  // The block is compressed straight into its final place, since the header before it can be
  // filled in only once the size is known.
  unsigned char* body = header + kChunkHeaderSize + kChecksumSize;
  std::size_t compressed_size = 0;
  snappy::RawCompress(reinterpret_cast<const char*>(piece.data()), piece.size(), reinterpret_cast<char*>(body),
                      &compressed_size);
  // A full piece of 65536 bytes is sent compressed only if the block is under 65536 - 8192 = 57344
  // bytes. For an empty piece the limit is 0, so it goes out raw.
  const bool compressed = compressed_size < piece.size() - piece.size() / 8;
  const std::size_t data_size = compressed ? compressed_size : piece.size();
  header[0] = compressed ? kTypeCompressed : kTypeUncompressed;
  // The length counts the raw data too, although the caller sends it separately; leaving out that
  // piece would break the framing.
  PutLe24(header + 1, kChecksumSize + data_size);
  PutLe32(header + kChunkHeaderSize, MaskedCrc32c(piece));
  const std::size_t headers = static_cast<std::size_t>(body - out.data());
  // A raw first chunk returns 10 + 4 + 4 = 18. Bytes of the rejected block may remain in out
  // beyond that size and must not be sent.
  return {compressed ? headers + compressed_size : headers, compressed};
}

Result<DecodeStep> DecodeChunk(std::span<const unsigned char> in, bool& seen_identifier,
                               std::span<unsigned char> out) {
  DecodeStep step;
  if (in.size() < kChunkHeaderSize) {
    step.need = kChunkHeaderSize;
    return step;
  }
  const unsigned char type = in[0];
  const std::size_t length = std::size_t(in[1]) | std::size_t(in[2]) << 8 | std::size_t(in[3]) << 16;

  if (type == kTypeStreamIdentifier) {
    if (length != kStreamIdentifier.size() - kChunkHeaderSize) return CorruptError();
  } else if (!seen_identifier) {
    return CorruptError();  // a stream must begin with its identifier
  }
  // Answered before checking that the body is present, because a skippable chunk may be up to
  // 16777215 bytes long, far more than a read buffer holds. The caller drops the rest as it
  // arrives.
  if (type >= 0x80 && type != kTypeStreamIdentifier) {  // padding and reserved skippable chunks
    step.kind = DecodeStep::kSkip;
    step.skip = kChunkHeaderSize + length;
    return step;
  }
  if (type >= 0x02 && type < 0x80) return UnsupportedError();  // reserved unskippable chunk types

  // The length is bounded before more input is requested, so need never exceeds what a buffer of
  // one largest data chunk can hold. The identifier's length was already checked above.
  const std::size_t max_body = type == kTypeCompressed     ? MaxChunkBodySize()
                               : type == kTypeUncompressed ? kChecksumSize + kMaxBlockSize
                                                           : length;
  if (length > max_body) return CorruptError();
  if (in.size() < kChunkHeaderSize + length) {
    step.need = kChunkHeaderSize + length;
    return step;
  }
  const unsigned char* body = in.data() + kChunkHeaderSize;

  if (type == kTypeStreamIdentifier) {
    if (std::memcmp(body, kStreamIdentifier.data() + kChunkHeaderSize, length) != 0) return CorruptError();
    // Set only once all six body bytes match. A repeated identifier later in the stream takes the
    // same path and is skipped.
    seen_identifier = true;
    step.kind = DecodeStep::kSkip;
    step.skip = kChunkHeaderSize + length;
    return step;
  }

  // Without this check the subtraction below would wrap around for a body of 0 to 3 bytes.
  if (length < kChecksumSize) return CorruptError();
  const std::uint32_t checksum = GetLe32(body);
  const char* data = reinterpret_cast<const char*>(body + kChecksumSize);
  const std::size_t data_size = length - kChecksumSize;
  std::size_t produced = 0;
  if (type == kTypeCompressed) {
    // The length the block claims is checked first because RawUncompress writes that many bytes
    // without knowing the size of out.
    if (!snappy::GetUncompressedLength(data, data_size, &produced) || produced > kMaxBlockSize ||
        produced > out.size() || !snappy::RawUncompress(data, data_size, reinterpret_cast<char*>(out.data()))) {
      return CorruptError();
    }
  } else {
    if (data_size > out.size()) return CorruptError();
    std::memcpy(out.data(), data, data_size);
    produced = data_size;
  }
  // The checksum covers the uncompressed bytes, so out is already overwritten when it fails; its
  // contents count only after a kData result.
  if (MaskedCrc32c(out.first(produced)) != checksum) return CorruptError();
  step.kind = DecodeStep::kData;
  step.consumed = kChunkHeaderSize + length;
  step.produced = produced;
  return step;
}

Result<std::vector<unsigned char>> DecodeAll(std::span<const unsigned char> stream) {
  std::vector<unsigned char> result;
  std::vector<unsigned char> block(kMaxBlockSize);
  bool seen_identifier = false;
  while (!stream.empty()) {
    auto step = DecodeChunk(stream, seen_identifier, block);
    if (!step) return step.error();
    switch (step->kind) {
      case DecodeStep::kNeedMore:
        return CorruptError();  // the stream ends inside a chunk
      case DecodeStep::kSkip:
        // A skip can reach past the input, and subspan requires an offset within it.
        if (step->skip > stream.size()) return CorruptError();
        stream = stream.subspan(step->skip);
        break;
      case DecodeStep::kData:
        result.insert(result.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(step->produced));
        stream = stream.subspan(step->consumed);
        break;
    }
  }
  return result;
}

}  // namespace brindlow::net::snappy_frame
