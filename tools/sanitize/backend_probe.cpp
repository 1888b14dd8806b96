// Prints the AES and SHA-256 backends the CPU probe picks in this process, then decrypts one
// known-answer block with the picked AES backend.
//
// Built from the same cipher sources as the module and run under Valgrind before the suite:
// Valgrind's virtual CPU has no VAES or AVX-512, and its CPUID says so, so the probe must fall
// back to a backend the emulator runs (AES-NI) rather than the one this machine would get. The
// module's own pick is not visible from Python; this shows what the same probe decides there,
// and the suite run after it shows the module does not die of an illegal instruction.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "cipher/aes.hpp"
#include "cipher/sha256.hpp"

int main() {
  using namespace zemo::cipher;
  const AesBackend& aes = aes_backend();
  const Sha256Backend& sha = sha256_backend();

  // The AES-256 example of FIPS-197 (appendix C.3), as one CBC block under a zero IV.
  std::array<std::uint8_t, aes256_key_size> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  constexpr std::array<std::uint8_t, aes_block_size> ciphertext = {
      0x8e, 0xa2, 0xb7, 0xca, 0x51, 0x67, 0x45, 0xbf,
      0xea, 0xfc, 0x49, 0x90, 0x4b, 0x49, 0x60, 0x89};
  constexpr std::array<std::uint8_t, aes_block_size> plaintext = {
      0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
      0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};

  AesSchedule schedule;
  aes.set_decrypt_key(schedule, key.data());
  std::array<std::uint8_t, aes_block_size> chain{};
  std::array<std::uint8_t, aes_block_size> out{};
  aes.cbc_decrypt(schedule, chain.data(), ciphertext.data(), out.data(), 1);
  const bool right = std::memcmp(out.data(), plaintext.data(), out.size()) == 0;

  std::printf("backend probe: aes=%s sha256=%s known answer %s\n", aes.name, sha.name,
              right ? "ok" : "WRONG");
  return right ? 0 : 1;
}
