// Codec of the Snappy framing format: pure functions over buffers, no I/O, so the
// stream layer and the fuzzer share them.
//
// A stream is a stream identifier chunk, then chunks of: type (1 byte), length of
// the rest (3 bytes, little-endian), body. Data chunks carry the masked CRC-32C of
// their uncompressed data (4 bytes, little-endian) before the data, which is either
// a Snappy block (type 00) or raw (type 01), at most 65536 bytes uncompressed.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "base/error.h"

namespace brindlow::net::snappy_frame {

inline constexpr std::size_t kMaxBlockSize = 65536;
inline constexpr std::size_t kChunkHeaderSize = 4;
inline constexpr std::size_t kChecksumSize = 4;
inline constexpr std::array<unsigned char, 10> kStreamIdentifier = {0xff, 0x06, 0x00, 0x00, 's',
                                                                     'N',  'a',  'P',  'p',  'Y'};

// Room EncodeChunk needs: identifier, chunk header, checksum and the worst-case
// Snappy block of a full piece.
std::size_t MaxEncodedChunkSize();
// Largest chunk body (checksum + data) the decoder accepts for a data chunk.
std::size_t MaxChunkBodySize();

struct EncodedChunk {
  std::size_t size;  // bytes written to out
  bool compressed;   // false: out holds only the headers; the piece itself follows them on the wire
};

// Encodes one piece (at most kMaxBlockSize bytes) into out (MaxEncodedChunkSize()
// bytes at least), with the stream identifier in front when with_identifier. The
// piece is compressed when the Snappy block is shorter than n - n/8.
EncodedChunk EncodeChunk(std::span<const unsigned char> piece, bool with_identifier, std::span<unsigned char> out);

struct DecodeStep {
  enum Kind {
    kNeedMore,  // in holds less than one chunk; `need` bytes of input are wanted
    kSkip,      // drop `skip` bytes of input (identifier, padding, skippable chunk);
                // may be more than in holds
    kData,      // `produced` bytes decoded into out; drop `consumed` bytes of input
  };
  Kind kind = kNeedMore;
  std::size_t need = 0;
  std::size_t skip = 0;
  std::size_t consumed = 0;
  std::size_t produced = 0;
};

// Looks at the chunk at the start of in. seen_identifier tracks whether the stream
// identifier has been read (a stream must begin with it); out needs kMaxBlockSize
// bytes. Errors: "snappy: corrupt input" (bad identifier, lengths, block or
// checksum), "snappy: unsupported input" (reserved unskippable chunk types); both
// carry their LayerErrc code.
Result<DecodeStep> DecodeChunk(std::span<const unsigned char> in, bool& seen_identifier,
                               std::span<unsigned char> out);

Error CorruptError();

// Decodes a whole stream held in memory (for tests and the fuzzer). A stream cut
// inside a chunk is corrupt; an empty input is an empty stream.
Result<std::vector<unsigned char>> DecodeAll(std::span<const unsigned char> stream);

}  // namespace brindlow::net::snappy_frame
