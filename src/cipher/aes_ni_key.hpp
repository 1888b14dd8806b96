// The AES-NI key expansion, shared by the backends that use the AES-NI schedule layout (aes_ni
// and aes_vaes): 15 round keys of 16 bytes at the start of AesSchedule::words, in the order the
// equivalent inverse cipher consumes them. Internal to the cipher library.
#pragma once

#include <cstdint>

#include "cipher/aes.hpp"

#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__) || defined(_M_IX86)

namespace zemo::cipher::detail {

// Expands a 32-byte key into that layout. Runs the AES instructions (and SSSE3): call it only
// on a processor that aes_ni supports.
void aes_ni_set_decrypt_key(AesSchedule& schedule, const std::uint8_t* key) noexcept;

}  // namespace zemo::cipher::detail

#endif
