// PKCS#7 unpadding of a final 16-byte block, checked exhaustively: the input space that matters
// (pad value, each pad position, each wrong byte value) is small enough to walk completely.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "cipher/pkcs7.hpp"
#include "test_support.hpp"
#include "vectors.hpp"

namespace zemo::cipher {
namespace {

using Block = std::array<std::uint8_t, 16>;

// A block ending in `pad` copies of `pad`, the rest filled with `fill`.
Block padded_block(std::uint8_t pad, std::uint8_t fill) {
  Block b;
  b.fill(fill);
  for (std::size_t i = 0; i < pad && i < b.size(); ++i) b[b.size() - 1 - i] = pad;
  return b;
}

std::optional<std::size_t> pad_length(const Block& b) {
  return pkcs7_pad_length(std::span<const std::uint8_t, 16>(b));
}

std::string verdict(std::optional<std::size_t> pad) {
  return pad ? "pad " + std::to_string(*pad) : "rejected";
}

// Only 1..16 are pad lengths. The block is filled entirely with the candidate value, so that a
// check which compares the pad bytes but forgets the range (0 would remove nothing, 17 or 255
// would reach past the block) still has every byte it looks at in agreement.
TEST(Pkcs7PadLength, OnlyOneToSixteenAreValid) {
  for (unsigned value = 0; value <= 255; ++value) {
    Block b;
    b.fill(static_cast<std::uint8_t>(value));
    const auto pad = pad_length(b);
    if (value >= 1 && value <= 16) {
      EXPECT_EQ(pad, std::optional<std::size_t>(value)) << "last byte " << value;
    } else {
      EXPECT_EQ(pad, std::nullopt) << "last byte " << value;
    }
  }
}

// The bytes before the padding are data and may hold anything, the pad value included.
TEST(Pkcs7PadLength, BytesBeforeThePaddingAreNotExamined) {
  for (unsigned pad = 1; pad <= 16; ++pad) {
    for (unsigned fill = 0; fill <= 255; ++fill) {
      const Block b = padded_block(static_cast<std::uint8_t>(pad), static_cast<std::uint8_t>(fill));
      EXPECT_EQ(pad_length(b), std::optional<std::size_t>(pad))
          << "pad " << pad << ", data bytes " << fill;
    }
  }
}

// Every one of the p - 1 bytes before the last must equal p: each position, each wrong value.
// A check of the last byte alone, or of a few bytes, or of some bits of each, fails here.
TEST(Pkcs7PadLength, EveryPadByteIsChecked) {
  vectors::MismatchLog log;
  for (unsigned pad = 2; pad <= 16; ++pad) {
    for (std::size_t pos = 16 - pad; pos < 15; ++pos) {
      for (unsigned wrong = 0; wrong <= 255; ++wrong) {
        if (wrong == pad) continue;
        Block b = padded_block(static_cast<std::uint8_t>(pad), 0x41);
        b[pos] = static_cast<std::uint8_t>(wrong);
        log.expect_equal("rejected", verdict(pad_length(b)),
                         "pad " + std::to_string(pad) + ", byte " + std::to_string(pos) + " = " +
                             std::to_string(wrong));
      }
    }
  }
  log.finish("wrong pad bytes");
}

// The named last blocks that the Python tests and the soak also decrypt through the module: one
// table for both sides, so that a case added for one is checked by the other. A line holds the
// block in hex, the pad length to remove or "-" for a block that is not padding, and a name.
TEST(Pkcs7PadLength, SharedTableOfLastBlocks) {
  constexpr const char* table_file = ZEMO_PADDING_BLOCKS_FILE;
  std::ifstream table(table_file);
  ASSERT_TRUE(table) << "cannot read " << table_file;
  vectors::MismatchLog log;
  std::string line;
  while (std::getline(table, line)) {
    if (line.empty() || line.front() == '#') continue;
    std::istringstream fields(line);
    std::string hex, pad, name;
    fields >> hex >> pad;
    std::getline(fields >> std::ws, name);
    const vectors::Bytes bytes = vectors::from_hex(hex);
    ASSERT_EQ(bytes.size(), 16u) << line;
    Block b;
    std::copy(bytes.begin(), bytes.end(), b.begin());
    log.expect_equal(pad == "-" ? "rejected" : "pad " + pad, verdict(pad_length(b)), name);
  }
  log.finish(table_file);
}

}  // namespace
}  // namespace zemo::cipher
