// PKCS#7 unpadding for 16-byte blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace zemo::cipher {

// The pad length p (1..16) that ends `last_block`, or nothing when the block does not end in
// valid padding: the last byte is 0 or above 16, or one of the p - 1 bytes before it is not p.
//
// Constant time: every byte of the block is read and folded in with masks, so neither the
// duration nor the memory accesses tell where the padding went wrong. A blob without an
// authentication tag is only as strong as that: a padding check with an early exit would hand
// a timing oracle to whoever can submit blobs.
std::optional<std::size_t> pkcs7_pad_length(std::span<const std::uint8_t, 16> last_block) noexcept;

}  // namespace zemo::cipher
