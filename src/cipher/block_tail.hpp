// The tail of a loop over groups of blocks: fewer blocks than a group, decrypted in one pass
// all the same, with the count known at compile time so that each length is its own unrolled
// code. Internal to the cipher library.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

namespace zemo::cipher::detail {

// Calls group(std::integral_constant<std::size_t, n>{}) for the run-time `blocks` = n in
// 1 .. Group - 1; nothing for 0.
template <std::size_t Group, class F>
inline void decrypt_tail(std::size_t blocks, F&& group) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((blocks == I + 1 ? (group(std::integral_constant<std::size_t, I + 1>{}), true)
                            : false) ||
           ...);
  }
  (std::make_index_sequence<Group - 1>{});
}

}  // namespace zemo::cipher::detail
