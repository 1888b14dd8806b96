// The AES backend table and the once-per-process choice among its entries.
#include "cipher/aes.hpp"
#include "cipher/backend_choice.hpp"
#include "cipher/secure_wipe.hpp"

namespace zemo::cipher {

AesSchedule::~AesSchedule() {
  secure_wipe(words.data(), sizeof words);
}

namespace {

constinit const AesBackend* const all_backends[] = {
#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__) || defined(_M_IX86)
    &aes_vaes,
    &aes_ni,
#endif
    &aes_soft,
};

constinit std::atomic<const AesBackend*> chosen{nullptr};

}  // namespace

std::span<const AesBackend* const> aes_backends() noexcept {
  return all_backends;
}

const AesBackend& aes_backend() noexcept {
  return choose_backend(aes_backends(), chosen);
}

}  // namespace zemo::cipher
