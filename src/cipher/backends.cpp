// Every backend of this build, fastest first, and the once-per-process choice among them. A new
// backend is a row here: the first row whose predicate the processor meets is used.
#include "cipher/aes.hpp"
#include "cipher/backend_choice.hpp"
#include "cipher/platform.hpp"
#include "cipher/secure_wipe.hpp"
#include "cipher/sha256.hpp"

namespace zemo::cipher {

AesSchedule::~AesSchedule() {
  secure_wipe(words.data(), sizeof words);
}

namespace {

constinit const AesBackend* const aes_table[] = {
#if defined(ZEMO_CIPHER_X86)
    &aes_vaes,
    &aes_ni,
#elif defined(ZEMO_CIPHER_ARM64)
    &aes_armv8,
#endif
    &aes_soft,
};

constinit const Sha256Backend* const sha256_table[] = {
#if defined(ZEMO_CIPHER_X86)
    &sha256_shani,
#elif defined(ZEMO_CIPHER_ARM64)
    &sha256_armv8,
#endif
    &sha256_portable,
};

constinit std::atomic<const AesBackend*> chosen_aes{nullptr};
constinit std::atomic<const Sha256Backend*> chosen_sha256{nullptr};

}  // namespace

std::span<const AesBackend* const> aes_backends() noexcept {
  return aes_table;
}

const AesBackend& aes_backend() noexcept {
  return choose_backend(aes_backends(), chosen_aes);
}

std::span<const Sha256Backend* const> sha256_backends() noexcept {
  return sha256_table;
}

const Sha256Backend& sha256_backend() noexcept {
  return choose_backend(sha256_backends(), chosen_sha256);
}

}  // namespace zemo::cipher
