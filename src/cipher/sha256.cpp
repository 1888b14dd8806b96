// SHA-256: the shared padding, the portable compression function and the backend table.
#include "cipher/sha256.hpp"
#include "cipher/sha256_constants.hpp"

#include <bit>
#include <cstring>

#include "cipher/backend_choice.hpp"
#include "cipher/secure_wipe.hpp"

namespace zemo::cipher {

namespace {

constexpr std::uint32_t initial_state[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

constexpr std::uint32_t rotr(std::uint32_t x, unsigned n) noexcept {
  return (x >> n) | (x << (32 - n));
}

constexpr std::uint32_t byte_swap(std::uint32_t v) noexcept {
  return (v >> 24) | ((v >> 8) & 0x0000ff00u) | ((v << 8) & 0x00ff0000u) | (v << 24);
}

// Big-endian words by way of one whole-word access: compilers fuse this into a load or store and
// a byte swap, where an assembly of single bytes stays single bytes.
std::uint32_t load_be32(const std::uint8_t* p) noexcept {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return std::endian::native == std::endian::little ? byte_swap(v) : v;
}

void store_be32(std::uint8_t* p, std::uint32_t v) noexcept {
  if constexpr (std::endian::native == std::endian::little) v = byte_swap(v);
  std::memcpy(p, &v, sizeof v);
}

void compress_portable(std::uint32_t* state, const std::uint8_t* data,
                       std::size_t blocks) noexcept {
  std::uint32_t w[64];
  // The running state is kept in an array of our own that is wiped below: with too few
  // registers for it and the round's variables, the compiler keeps the state in a stack slot
  // anyway, and a slot of its own making would keep the final state (the key) after return.
  std::uint32_t running[8];
  std::memcpy(running, state, sizeof running);
  for (; blocks != 0; --blocks, data += sha256_block_size) {
    for (int i = 0; i < 16; ++i) w[i] = load_be32(data + 4 * i);
    for (int i = 16; i < 64; ++i) {
      const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = running[0], b = running[1], c = running[2], d = running[3];
    std::uint32_t e = running[4], f = running[5], g = running[6], h = running[7];
    for (int i = 0; i < 64; ++i) {
      const std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                               detail::sha256_round_constants[i] + w[i];
      const std::uint32_t t2 =
          (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    running[0] += a;
    running[1] += b;
    running[2] += c;
    running[3] += d;
    running[4] += e;
    running[5] += f;
    running[6] += g;
    running[7] += h;
  }
  std::memcpy(state, running, sizeof running);
  // The schedule is a function of the message, and the message is usually the passphrase.
  secure_wipe(w, sizeof w);
  secure_wipe(running, sizeof running);
}

bool always(const CpuFeatures&) noexcept {
  return true;
}

constinit const Sha256Backend* const all_backends[] = {
#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__) || defined(_M_IX86)
    &sha256_shani,
#endif
    &sha256_portable,
};

constinit std::atomic<const Sha256Backend*> chosen{nullptr};

}  // namespace

constinit const Sha256Backend sha256_portable{"portable", &always, &compress_portable};

std::span<const Sha256Backend* const> sha256_backends() noexcept {
  return all_backends;
}

const Sha256Backend& sha256_backend() noexcept {
  return choose_backend(sha256_backends(), chosen);
}

void sha256(std::span<const std::uint8_t> message, const Sha256Backend& backend,
            Sha256Digest& digest) noexcept {
  std::uint32_t state[8];
  std::memcpy(state, initial_state, sizeof state);

  const std::size_t whole = message.size() / sha256_block_size;
  if (whole != 0) backend.compress(state, message.data(), whole);

  // The tail, the 0x80 marker and the 64-bit bit length fill one or two final blocks. Only the
  // bytes in use are written and wiped: this runs on every call, on a short passphrase.
  std::uint8_t tail[2 * sha256_block_size];
  const std::size_t rest = message.size() - whole * sha256_block_size;
  const std::size_t tail_size = (rest + 9 <= sha256_block_size ? 1 : 2) * sha256_block_size;
  if (rest != 0) std::memcpy(tail, message.data() + whole * sha256_block_size, rest);
  tail[rest] = 0x80;
  std::memset(tail + rest + 1, 0, tail_size - 8 - rest - 1);
  const std::uint64_t bits = static_cast<std::uint64_t>(message.size()) * 8;
  store_be32(tail + tail_size - 8, static_cast<std::uint32_t>(bits >> 32));
  store_be32(tail + tail_size - 4, static_cast<std::uint32_t>(bits));
  backend.compress(state, tail, tail_size / sha256_block_size);

  for (int i = 0; i < 8; ++i) store_be32(digest.bytes.data() + 4 * i, state[i]);
  secure_wipe(tail, tail_size);
  secure_wipe(state, sizeof state);
}

}  // namespace zemo::cipher
