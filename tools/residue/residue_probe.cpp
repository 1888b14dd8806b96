// One blob decryption on the backends named, then a wait, so that a core dump of this process
// shows what the decryption left behind in registers and memory (tools/residue/check.py).
//
//   residue_probe backends                 prints "aes NAME yes|no" and "sha NAME yes|no" lines:
//                                          every backend of the build and whether it runs here
//   residue_probe schedule AES KEYHEX      prints the AES backend's round key schedule (hex)
//   residue_probe decrypt AES SHA PASSPHRASE_FILE CIPHERTEXT_FILE IV_HEX
//       decrypts through the blob cipher's entry point, prints "ready <outcome> <size>" and
//       blocks until its standard input closes
//
// Built from the cipher sources like the module and linked the same way (everything bound at
// start, so no lazy-binding trampoline runs later than in the module); nothing here is part of
// the module, and the module reads no setting that could pick a backend.
#include <sys/prctl.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cipher/aes.hpp"
#include "cipher/blob_cipher.hpp"
#include "cipher/sha256.hpp"

namespace {

using namespace zemo::cipher;

template <class Backend>
const Backend* find_backend(std::span<const Backend* const> table, std::string_view name) {
  for (const Backend* backend : table) {
    if (name == backend->name) return backend->supported(cpu_features()) ? backend : nullptr;
  }
  return nullptr;
}

std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(
        static_cast<std::uint8_t>(std::stoul(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::vector<std::uint8_t> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int usage() {
  std::fputs("usage: residue_probe schedule AES KEYHEX | decrypt AES SHA PASSFILE CTFILE IVHEX\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view mode = argv[1];
  if (mode == "backends" && argc == 2) {
    for (const AesBackend* b : aes_backends())
      std::printf("aes %s %s\n", b->name, b->supported(cpu_features()) ? "yes" : "no");
    for (const Sha256Backend* b : sha256_backends())
      std::printf("sha %s %s\n", b->name, b->supported(cpu_features()) ? "yes" : "no");
    return 0;
  }
  if (mode == "schedule" && argc == 4) {
    const AesBackend* aes = find_backend(aes_backends(), argv[2]);
    const auto key = from_hex(argv[3]);
    if (aes == nullptr || key.size() != aes256_key_size) return usage();
    AesSchedule schedule;
    schedule.words.fill(0);  // room a layout leaves unused prints as zeros, not as stack garbage
    aes->set_decrypt_key(schedule, key.data());
    for (const std::uint64_t word : schedule.words) {
      unsigned char bytes[sizeof word];
      std::memcpy(bytes, &word, sizeof word);
      for (const unsigned char b : bytes) std::printf("%02x", b);
    }
    std::printf("\n");
    return 0;
  }
  if (mode == "decrypt" && argc == 7) {
    const AesBackend* aes = find_backend(aes_backends(), argv[2]);
    const Sha256Backend* sha = find_backend(sha256_backends(), argv[3]);
    if (aes == nullptr || sha == nullptr) {
      std::fprintf(stderr, "backend %s or %s unknown or not runnable here\n", argv[2], argv[3]);
      return 3;
    }
    // Where Yama restricts ptrace to ancestors, gcore (a sibling) may attach all the same; an
    // error only means there is no such restriction.
    prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
    const auto passphrase = read_file(argv[4]);
    const auto ciphertext = read_file(argv[5]);
    const auto iv = from_hex(argv[6]);
    BlobResult result = decrypt_blob(passphrase, ciphertext, iv, *aes, *sha);
    const bool ok = std::holds_alternative<SecretBytes>(result);
    std::printf("ready %s %zu\n",
                ok ? "plaintext" : blob_error_message(std::get<BlobError>(result)),
                ok ? std::get<SecretBytes>(result).size() : std::size_t{0});
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    return 0;
  }
  return usage();
}
