// One secret path of the cipher per run, with its secret marked undefined for Valgrind's
// Memcheck: Memcheck then reports every conditional branch and every memory address that
// depends on the secret, which is what a timing or cache side channel needs. tools/ct/check.sh
// runs each mode and judges the reports.
//
//   ct_harness MODE [BLOB_FILE BAD_PADDING_BLOB_FILE]
//
// Modes: soft-key soft-cbc ni-key ni-cbc sha-portable blob-soft blob-ni (the cipher's own paths:
// no report expected), pkcs7 (one report in a build without ZEMO_CT_CHECK, the branch on the
// verdict; none with it), leaky-table leaky-padding (controls written to leak: they must be
// reported, or the method is not working here). Every mode but the controls also checks that
// the taint reached its output, so that a run cannot pass by having lost it on the way.
#include <valgrind/memcheck.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

#include "cipher/aes.hpp"
#include "cipher/blob_cipher.hpp"
#include "cipher/pkcs7.hpp"
#include "cipher/sha256.hpp"

namespace {

using namespace zemo::cipher;

// The passphrase of the blob check.sh makes with openssl; its SHA-256 is the key.
constexpr std::string_view blob_passphrase = "constant-time check passphrase";

template <class T>
void taint(T* data, std::size_t size) {
  VALGRIND_MAKE_MEM_UNDEFINED(data, size);
}

// Whether any bit of the range is still undefined; asks Memcheck without making a report.
bool still_tainted(const void* data, std::size_t size) {
  std::vector<unsigned char> vbits(size);
  if (VALGRIND_GET_VBITS(data, vbits.data(), size) != 1) return false;
  for (const unsigned char v : vbits) {
    if (v != 0) return true;
  }
  return false;
}

std::array<std::uint8_t, 32> sample_key() {
  std::array<std::uint8_t, 32> key;
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0x3d * i + 7);
  return key;
}

const AesBackend& aes_named(std::string_view name) {
  for (const AesBackend* b : aes_backends()) {
    if (name == b->name) return *b;
  }
  std::fprintf(stderr, "no AES backend %.*s\n", static_cast<int>(name.size()), name.data());
  std::exit(2);
}

int expect_tainted(const void* out, std::size_t size, const char* what) {
  if (still_tainted(out, size)) return 0;
  std::fprintf(stderr, "%s: the output is not tainted: the secret was lost on the way\n", what);
  return 1;
}

int key_schedule(const AesBackend& aes) {
  auto key = sample_key();
  taint(key.data(), key.size());
  AesSchedule schedule;
  aes.set_decrypt_key(schedule, key.data());
  return expect_tainted(schedule.words.data(), 32, aes.name);
}

// Five blocks: a whole group of four and a tail of one on the software backend; a tail of five
// on AES-NI.
int cbc(const AesBackend& aes) {
  auto key = sample_key();
  taint(key.data(), key.size());
  AesSchedule schedule;
  aes.set_decrypt_key(schedule, key.data());
  std::array<std::uint8_t, 80> data{};
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 11);
  std::array<std::uint8_t, 16> chain{};
  aes.cbc_decrypt(schedule, chain.data(), data.data(), data.data(), data.size() / 16);
  return expect_tainted(data.data(), data.size(), aes.name);
}

int sha_portable() {
  std::array<std::uint8_t, 100> message;  // one whole block and a tail that needs two more
  message.fill(0x61);
  taint(message.data(), message.size());
  Sha256Digest digest;
  sha256(message, sha256_portable, digest);
  return expect_tainted(digest.bytes.data(), digest.bytes.size(), "sha256");
}

std::vector<std::uint8_t> read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The whole blob path as the module takes it, with the passphrase secret: key derivation, the
// length rules, the last block and its padding, the plaintext; then a blob whose padding is
// wrong, which must fail the same way without a report either.
int blob(const AesBackend& aes, const char* good_path, const char* bad_padding_path) {
  std::vector<std::uint8_t> passphrase(blob_passphrase.begin(), blob_passphrase.end());
  taint(passphrase.data(), passphrase.size());
  const std::array<std::uint8_t, 16> iv{};
  const auto good = read_file(good_path);
  BlobDecryption decryption;
  if (decryption.open(passphrase, good, iv, aes, sha256_portable)) {
    std::fprintf(stderr, "%s: the blob did not open\n", aes.name);
    return 1;
  }
  std::vector<std::uint8_t> plaintext(decryption.plaintext_size());
  decryption.write_plaintext(plaintext);
  if (expect_tainted(plaintext.data(), plaintext.size(), aes.name) != 0) return 1;

  const auto bad = read_file(bad_padding_path);
  BlobDecryption failing;
  if (failing.open(passphrase, bad, iv, aes, sha256_portable) != BlobError::decrypt_fail) {
    std::fprintf(stderr, "%s: the blob with bad padding did not fail\n", aes.name);
    return 1;
  }
  return 0;
}

volatile std::size_t sink;

int pkcs7() {
  // Valid padding, and a block that is wrong only in its first padding byte.
  for (const std::uint8_t first : {0x04, 0x05}) {
    std::array<std::uint8_t, 16> block{};
    block[12] = first;
    block[13] = block[14] = block[15] = 0x04;
    taint(block.data(), block.size());
    const auto pad = pkcs7_pad_length(block);
    sink = pad ? *pad : 0;
  }
  return 0;
}

// The controls. A table lookup indexed by a key byte (what a table-based AES does in every
// round) and a padding loop that stops at the first wrong byte.
int leaky_table() {
  static std::uint8_t table[256];
  for (int i = 0; i < 256; ++i) table[i] = static_cast<std::uint8_t>(i * 7 + 1);
  auto key = sample_key();
  taint(key.data(), key.size());
  std::uint8_t acc = 0;
  for (const std::uint8_t k : key) acc ^= table[k];
  sink = acc;
  return 0;
}

int leaky_padding() {
  std::array<std::uint8_t, 16> block{};
  block[13] = block[14] = block[15] = 0x03;
  taint(block.data(), block.size());
  const std::uint8_t pad = block[15];
  std::size_t verdict = pad;
  for (std::size_t i = 16 - 3; i < 16; ++i) {
    if (block[i] != pad) {
      verdict = 0;
      break;
    }
  }
  sink = verdict;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (!RUNNING_ON_VALGRIND) {
    std::fputs("ct_harness: run me under valgrind (tools/ct/check.sh does)\n", stderr);
    return 2;
  }
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "soft-key") return key_schedule(aes_soft);
  if (mode == "soft-cbc") return cbc(aes_soft);
  if (mode == "ni-key") return key_schedule(aes_named("aes-ni"));
  if (mode == "ni-cbc") return cbc(aes_named("aes-ni"));
  if (mode == "sha-portable") return sha_portable();
  if (mode == "blob-soft" && argc == 4) return blob(aes_soft, argv[2], argv[3]);
  if (mode == "blob-ni" && argc == 4) return blob(aes_named("aes-ni"), argv[2], argv[3]);
  if (mode == "pkcs7") return pkcs7();
  if (mode == "leaky-table") return leaky_table();
  if (mode == "leaky-padding") return leaky_padding();
  std::fputs("usage: ct_harness MODE [BLOB_FILE BAD_PADDING_BLOB_FILE]\n", stderr);
  return 2;
}
