// AES-256-CBC decryption, checked on every backend of the build against FIPS-197, SP 800-38A, the
// CAVP AESAVS files and an independent encryptor.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "cipher/aes.hpp"
#include "cipher/cpu_probe.hpp"
#include "reference.hpp"
#include "test_support.hpp"
#include "vectors.hpp"

namespace zemo::cipher {
namespace {

using vectors::Bytes;
using vectors::from_hex;
using vectors::to_hex;
using Block = std::array<std::uint8_t, aes_block_size>;

Block block_of(std::span<const std::uint8_t> bytes) {
  Block b{};
  std::copy_n(bytes.begin(), aes_block_size, b.begin());
  return b;
}

class AesBackendTest : public ::testing::TestWithParam<const AesBackend*> {
 protected:
  void SetUp() override {
    if (!vectors::runs_here(aes())) {
      GTEST_SKIP() << aes().name << " is not supported on this processor";
    }
  }

  const AesBackend& aes() const { return *GetParam(); }

  // CBC-decrypts into a separate buffer. `chain_out`, when given, receives the chaining value
  // the backend leaves behind.
  Bytes decrypt(std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                std::span<const std::uint8_t> ct, Block* chain_out = nullptr) const {
    if (key.size() != aes256_key_size || iv.size() != aes_block_size ||
        ct.size() % aes_block_size != 0) {
      throw std::invalid_argument("bad vector: key, IV or ciphertext size");
    }
    AesSchedule schedule;
    aes().set_decrypt_key(schedule, key.data());
    Block chain = block_of(iv);
    Bytes out(ct.size());
    aes().cbc_decrypt(schedule, chain.data(), ct.data(), out.data(), ct.size() / aes_block_size);
    if (chain_out != nullptr) *chain_out = chain;
    return out;
  }
};

// FIPS-197 Appendix C.3: one block under the key 00 01 .. 1f. CBC with a zero IV on a single
// block is the bare block decryption. The schedule first holds another key, so that a backend
// which leaves stale round keys behind on re-keying is caught too.
TEST_P(AesBackendTest, Fips197AppendixC3) {
  const Bytes key = from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  const Bytes ct = from_hex("8ea2b7ca516745bfeafc49904b496089");

  AesSchedule schedule;
  const Bytes other_key(aes256_key_size, 0xff);
  aes().set_decrypt_key(schedule, other_key.data());
  aes().set_decrypt_key(schedule, key.data());
  Block chain{};
  Block out{};
  aes().cbc_decrypt(schedule, chain.data(), ct.data(), out.data(), 1);
  EXPECT_EQ(to_hex(out), "00112233445566778899aabbccddeeff");
  EXPECT_EQ(to_hex(chain), to_hex(ct));
}

// SP 800-38A F.2.6, CBC-AES256.Decrypt: four chained blocks.
TEST_P(AesBackendTest, Sp800_38aF26CbcDecrypt) {
  const Bytes key = from_hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const Bytes iv = from_hex("000102030405060708090a0b0c0d0e0f");
  const Bytes ct = from_hex(
      "f58c4c04d6e5f1ba779eabfb5f7bfbd6"
      "9cfc4e967edb808d679f777bc6702c7d"
      "39f23369a9d9bacfa530e26304231461"
      "b2eb05e2c39be9fcda6c19078c6a9d1b");
  Block chain{};
  const Bytes pt = decrypt(key, iv, ct, &chain);
  EXPECT_EQ(to_hex(pt),
            "6bc1bee22e409f96e93d7e117393172a"
            "ae2d8a571e03ac9c9eb76fac45af8e51"
            "30c81c46a35ce411e5fbc1191a0a52ef"
            "f69f2445df4f9b17ad2b417be66c3710");
  EXPECT_EQ(to_hex(chain), "b2eb05e2c39be9fcda6c19078c6a9d1b");
}

// Every message length from 0 to 40 blocks, so that the multi-block paths of a backend (several
// blocks in flight) and all their tails are exercised, in place and into a separate buffer. The
// ciphertext comes from OpenSSL.
TEST_P(AesBackendTest, MatchesIndependentEncryptorInPlaceAndDisjoint) {
  for (std::size_t blocks = 0; blocks <= 40; ++blocks) {
    SCOPED_TRACE("blocks = " + std::to_string(blocks));
    const Bytes key = vectors::pseudo_random_bytes(aes256_key_size, 100 + blocks);
    const Bytes iv = vectors::pseudo_random_bytes(aes_block_size, 200 + blocks);
    const Bytes pt = vectors::pseudo_random_bytes(blocks * aes_block_size, 300 + blocks);
    const Bytes ct = reference::aes256_cbc_encrypt(key, iv, pt, reference::Padding::none);
    const std::string expected_chain = blocks == 0 ? to_hex(iv) : to_hex(std::span(ct).last(16));

    Block chain{};
    EXPECT_EQ(to_hex(decrypt(key, iv, ct, &chain)), to_hex(pt)) << "disjoint";
    EXPECT_EQ(to_hex(chain), expected_chain) << "disjoint";

    AesSchedule schedule;
    aes().set_decrypt_key(schedule, key.data());
    chain = block_of(iv);
    Bytes work = ct;
    aes().cbc_decrypt(schedule, chain.data(), work.data(), work.data(), blocks);
    EXPECT_EQ(to_hex(work), to_hex(pt)) << "in place";
    EXPECT_EQ(to_hex(chain), expected_chain) << "in place";
  }
}

// Buffers at odd addresses: vector loads and stores must not assume alignment.
TEST_P(AesBackendTest, UnalignedBuffers) {
  constexpr std::size_t blocks = 11;
  constexpr std::size_t size = blocks * aes_block_size;
  const Bytes key = vectors::pseudo_random_bytes(aes256_key_size, 1);
  const Bytes iv = vectors::pseudo_random_bytes(aes_block_size, 2);
  const Bytes pt = vectors::pseudo_random_bytes(size, 3);
  const Bytes ct = reference::aes256_cbc_encrypt(key, iv, pt, reference::Padding::none);
  AesSchedule schedule;
  aes().set_decrypt_key(schedule, key.data());

  for (const std::size_t offset : {1u, 3u, 7u, 8u, 15u}) {
    SCOPED_TRACE("offset = " + std::to_string(offset));
    Bytes in(size + 16);
    Bytes out(size + 16);
    std::copy(ct.begin(), ct.end(), in.begin() + offset);

    Block chain = block_of(iv);
    aes().cbc_decrypt(schedule, chain.data(), in.data() + offset, out.data() + 16 - offset, blocks);
    EXPECT_EQ(to_hex(std::span(out).subspan(16 - offset, size)), to_hex(pt)) << "disjoint";

    chain = block_of(iv);
    aes().cbc_decrypt(schedule, chain.data(), in.data() + offset, in.data() + offset, blocks);
    EXPECT_EQ(to_hex(std::span(in).subspan(offset, size)), to_hex(pt)) << "in place";
  }
}

// The streaming variant, where a backend has one, must be indistinguishable from cbc_decrypt:
// aligned output (streamed) and misaligned output (which falls back), in place and disjoint,
// group-sized runs and every tail, and the chaining value it leaves.
TEST_P(AesBackendTest, StreamingVariantMatchesPlainDecryption) {
  if (aes().cbc_decrypt_streaming == nullptr) GTEST_SKIP() << aes().name << " has no variant";
  const Bytes key = vectors::pseudo_random_bytes(aes256_key_size, 21);
  const Bytes iv = vectors::pseudo_random_bytes(aes_block_size, 22);
  AesSchedule schedule;
  aes().set_decrypt_key(schedule, key.data());

  for (const std::size_t blocks : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 100u, 1000u}) {
    const Bytes ct = vectors::pseudo_random_bytes(blocks * aes_block_size, 23 + blocks);
    Block expected_chain = block_of(iv);
    Bytes expected(ct.size());
    aes().cbc_decrypt(schedule, expected_chain.data(), ct.data(), expected.data(), blocks);

    for (const std::size_t offset : {0u, 16u, 1u, 8u}) {
      SCOPED_TRACE("blocks = " + std::to_string(blocks) + ", offset = " + std::to_string(offset));
      // Over-allocated by a block so that `offset` 0 and 16 land on 16-byte boundaries.
      struct alignas(16) Chunk {
        std::uint8_t bytes[16];
      };
      std::vector<Chunk> storage(ct.size() / 16 + 2);
      auto* out = reinterpret_cast<std::uint8_t*>(storage.data()) + offset;
      Block chain = block_of(iv);
      aes().cbc_decrypt_streaming(schedule, chain.data(), ct.data(), out, blocks);
      EXPECT_EQ(to_hex(std::span<const std::uint8_t>(out, ct.size())), to_hex(expected));
      EXPECT_EQ(to_hex(chain), to_hex(expected_chain));

      std::copy(ct.begin(), ct.end(), out);
      chain = block_of(iv);
      aes().cbc_decrypt_streaming(schedule, chain.data(), out, out, blocks);
      EXPECT_EQ(to_hex(std::span<const std::uint8_t>(out, ct.size())), to_hex(expected))
          << "in place";
    }
  }
}

// The chaining value carries CBC across calls: a message decrypted in two calls, split at any
// block, or one block per call, gives what one call gives.
TEST_P(AesBackendTest, SplitCallsChainLikeOneCall) {
  constexpr std::size_t blocks = 19;
  const Bytes key = vectors::pseudo_random_bytes(aes256_key_size, 11);
  const Bytes iv = vectors::pseudo_random_bytes(aes_block_size, 12);
  const Bytes pt = vectors::pseudo_random_bytes(blocks * aes_block_size, 13);
  const Bytes ct = reference::aes256_cbc_encrypt(key, iv, pt, reference::Padding::none);
  AesSchedule schedule;
  aes().set_decrypt_key(schedule, key.data());

  for (std::size_t split = 0; split <= blocks; ++split) {
    Block chain = block_of(iv);
    Bytes out(ct.size());
    const std::size_t head = split * aes_block_size;
    aes().cbc_decrypt(schedule, chain.data(), ct.data(), out.data(), split);
    aes().cbc_decrypt(schedule, chain.data(), ct.data() + head, out.data() + head, blocks - split);
    EXPECT_EQ(to_hex(out), to_hex(pt)) << "split after block " << split;
    EXPECT_EQ(to_hex(chain), to_hex(std::span(ct).last(16))) << "split after block " << split;
  }

  Block chain = block_of(iv);
  Bytes work = ct;
  for (std::size_t i = 0; i < blocks; ++i) {
    aes().cbc_decrypt(schedule, chain.data(), work.data() + i * aes_block_size,
                      work.data() + i * aes_block_size, 1);
  }
  EXPECT_EQ(to_hex(work), to_hex(pt)) << "one block per call, in place";
}

// Zero blocks change nothing, not even the chaining value, and read no buffer: the blob code
// passes the data pointer of an empty vector, which may be null.
TEST_P(AesBackendTest, ZeroBlocksTouchNothing) {
  const Bytes key = vectors::pseudo_random_bytes(aes256_key_size, 21);
  const Bytes iv = vectors::pseudo_random_bytes(aes_block_size, 22);
  AesSchedule schedule;
  aes().set_decrypt_key(schedule, key.data());

  Block chain = block_of(iv);
  const Bytes in(32, 0xa5);
  Bytes out(32, 0x5a);
  aes().cbc_decrypt(schedule, chain.data(), in.data(), out.data(), 0);
  EXPECT_EQ(to_hex(chain), to_hex(iv));
  EXPECT_EQ(out, Bytes(32, 0x5a));

  aes().cbc_decrypt(schedule, chain.data(), nullptr, nullptr, 0);
  EXPECT_EQ(to_hex(chain), to_hex(iv));
}

// A schedule holds all of a key's state: two keys in use side by side do not disturb each other.
TEST_P(AesBackendTest, SchedulesAreIndependent) {
  const Bytes key_a = vectors::pseudo_random_bytes(aes256_key_size, 31);
  const Bytes key_b = vectors::pseudo_random_bytes(aes256_key_size, 32);
  const Bytes iv = vectors::pseudo_random_bytes(aes_block_size, 33);
  const Bytes pt = vectors::pseudo_random_bytes(5 * aes_block_size, 34);
  const Bytes ct_a = reference::aes256_cbc_encrypt(key_a, iv, pt, reference::Padding::none);
  const Bytes ct_b = reference::aes256_cbc_encrypt(key_b, iv, pt, reference::Padding::none);

  AesSchedule a;
  AesSchedule b;
  aes().set_decrypt_key(a, key_a.data());
  aes().set_decrypt_key(b, key_b.data());
  for (int round = 0; round < 2; ++round) {
    for (const auto& [schedule, ct] : {std::pair{&a, &ct_a}, std::pair{&b, &ct_b}}) {
      Block chain = block_of(iv);
      Bytes out(ct->size());
      aes().cbc_decrypt(*schedule, chain.data(), ct->data(), out.data(), 5);
      EXPECT_EQ(to_hex(out), to_hex(pt)) << (schedule == &a ? "key a" : "key b");
    }
  }
}

// The CAVP AESAVS known-answer and multi-block files. An [ENCRYPT] record read backwards is a
// decryption vector too, which doubles the keys and blocks seen.
TEST_P(AesBackendTest, CavpKnownAnswerAndMultiblockFiles) {
  for (const char* file : {"CBCGFSbox256.rsp", "CBCKeySbox256.rsp", "CBCVarKey256.rsp",
                           "CBCVarTxt256.rsp", "CBCMMT256.rsp"}) {
    const auto records = vectors::read_rsp(vectors::vector_file(std::string("nist/") + file));
    for (const char* section : {"DECRYPT", "ENCRYPT"}) {
      const std::string what = std::string(file) + " [" + section + "]";
      vectors::MismatchLog log;
      for (const auto& r : vectors::rsp_section(records, section)) {
        const Bytes pt =
            decrypt(from_hex(r.at("KEY")), from_hex(r.at("IV")), from_hex(r.at("CIPHERTEXT")));
        log.expect_equal(
            r.at("PLAINTEXT"), to_hex(pt),
            what + " COUNT = " + r.at("COUNT") + " (line " + std::to_string(r.line) + ")");
      }
      log.finish(what);
    }
  }
}

// AESAVS Monte Carlo test, CBC decryption with a 256-bit key. Per outer round i:
//   PT[0] = CBC-decrypt(CT[0]) with IV[i];       CT[1] = IV[i]
//   PT[j] = CBC-decrypt(CT[j]), chaining on;     CT[j+1] = PT[j-1]    (j = 1..999)
//   KEY[i+1] = KEY[i] xor (PT[998] || PT[999]);  IV[i+1] = PT[999];  CT[0] = PT[998]
// The file lists every round's inputs too; checking them pins a failure to its first round.
// One schedule serves all rounds, so re-keying a used schedule is exercised 99 times.
TEST_P(AesBackendTest, CavpMonteCarloDecrypt) {
  const auto records = vectors::rsp_section(
      vectors::read_rsp(vectors::vector_file("nist/CBCMCT256.rsp")), "DECRYPT");
  ASSERT_EQ(records.size(), 100u);

  Bytes key = from_hex(records[0].at("KEY"));
  Block iv = block_of(from_hex(records[0].at("IV")));
  Block ct0 = block_of(from_hex(records[0].at("CIPHERTEXT")));
  AesSchedule schedule;
  std::vector<Block> pt(1000);

  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    ASSERT_EQ(to_hex(key), r.at("KEY")) << "round " << i;
    ASSERT_EQ(to_hex(iv), r.at("IV")) << "round " << i;
    ASSERT_EQ(to_hex(ct0), r.at("CIPHERTEXT")) << "round " << i;

    aes().set_decrypt_key(schedule, key.data());
    Block chain = iv;
    Block input = ct0;
    for (std::size_t j = 0; j < 1000; ++j) {
      aes().cbc_decrypt(schedule, chain.data(), input.data(), pt[j].data(), 1);
      input = j == 0 ? iv : pt[j - 1];
    }
    ASSERT_EQ(to_hex(pt[999]), r.at("PLAINTEXT")) << "round " << i;

    for (std::size_t k = 0; k < aes_block_size; ++k) {
      key[k] ^= pt[998][k];
      key[aes_block_size + k] ^= pt[999][k];
    }
    iv = pt[999];
    ct0 = pt[998];
  }
}

INSTANTIATE_TEST_SUITE_P(AllBackends, AesBackendTest,
                         ::testing::ValuesIn(vectors::all_aes_backends()),
                         [](const auto& info) { return vectors::param_name(info.param->name); });

TEST(AesBackendTable, EntriesAreComplete) {
  const auto table = aes_backends();
  ASSERT_FALSE(table.empty());
  std::set<std::string> names;
  for (const AesBackend* b : table) {
    ASSERT_NE(b, nullptr);
    ASSERT_NE(b->name, nullptr);
    EXPECT_NE(std::string(b->name), "");
    EXPECT_TRUE(names.insert(b->name).second) << "duplicate name " << b->name;
    EXPECT_NE(b->supported, nullptr) << b->name;
    EXPECT_NE(b->set_decrypt_key, nullptr) << b->name;
    EXPECT_NE(b->cbc_decrypt, nullptr) << b->name;
  }
  EXPECT_NE(std::find(table.begin(), table.end(), &aes_soft), table.end())
      << "the portable backend must always be in the table";
}

// The software path is the fallback on any processor; every other backend needs something the
// processor may lack, so none of them may claim a processor that offers nothing.
TEST(AesBackendTable, OnlyThePortableBackendRunsWithoutFeatures) {
  const CpuFeatures none{};
  for (const AesBackend* b : aes_backends()) {
    EXPECT_EQ(b->supported(none), b == &aes_soft) << b->name;
  }
}

#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__) || defined(_M_IX86)
TEST(AesBackendTable, AesNiNeedsTheAesInstructions) {
  EXPECT_FALSE(
      aes_ni.supported(CpuFeatures{.aesni = false, .ssse3 = true, .sse41 = true, .sha_ni = true}));
  EXPECT_TRUE(
      aes_ni.supported(CpuFeatures{.aesni = true, .ssse3 = true, .sse41 = true, .sha_ni = true}));
}

// VAES runs only with all of its instructions there and the YMM state saved by the operating
// system: taking any one of them away leaves the processor to a narrower backend.
TEST(AesBackendTable, VaesNeedsItsInstructionsAndTheOsYmmState) {
  const CpuFeatures all{.aesni = true,
                        .ssse3 = true,
                        .sse41 = true,
                        .sha_ni = true,
                        .avx = true,
                        .avx2 = true,
                        .vaes = true,
                        .avx512f = true,
                        .avx_os = true,
                        .avx512_os = true};
  EXPECT_TRUE(aes_vaes.supported(all));
  for (bool CpuFeatures::*needed : {&CpuFeatures::aesni, &CpuFeatures::ssse3, &CpuFeatures::avx,
                                    &CpuFeatures::avx2, &CpuFeatures::vaes, &CpuFeatures::avx_os}) {
    CpuFeatures cpu = all;
    cpu.*needed = false;
    EXPECT_FALSE(aes_vaes.supported(cpu));
  }
  // Nothing of AVX-512 is needed.
  CpuFeatures no_avx512 = all;
  no_avx512.avx512f = false;
  no_avx512.avx512_os = false;
  EXPECT_TRUE(aes_vaes.supported(no_avx512));
}

// The wider backend comes first: on a processor that runs both, VAES is picked over AES-NI.
TEST(AesBackendTable, VaesComesBeforeAesNi) {
  const auto table = aes_backends();
  const auto vaes = std::find(table.begin(), table.end(), &aes_vaes);
  const auto ni = std::find(table.begin(), table.end(), &aes_ni);
  ASSERT_NE(vaes, table.end());
  ASSERT_NE(ni, table.end());
  EXPECT_LT(vaes, ni);
}
#endif

// The probe's pick is the first entry (the table is fastest first) that this processor runs,
// and stays the same for the whole process.
TEST(AesBackendTable, ProbePicksFastestSupportedBackend) {
  const AesBackend* first = nullptr;
  for (const AesBackend* b : aes_backends()) {
    if (b->supported(cpu_features())) {
      first = b;
      break;
    }
  }
  ASSERT_NE(first, nullptr) << "no backend runs here, not even the portable one";
  EXPECT_EQ(&aes_backend(), first)
      << "picked " << aes_backend().name << ", expected " << first->name;
  EXPECT_EQ(&aes_backend(), &aes_backend());
#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__) || defined(_M_IX86)
  if (aes_vaes.supported(cpu_features())) {
    EXPECT_EQ(&aes_backend(), &aes_vaes) << "VAES is there but not used";
  } else if (cpu_features().aesni) {
    EXPECT_EQ(&aes_backend(), &aes_ni) << "the AES instructions are there but not used";
  }
#endif
}

}  // namespace
}  // namespace zemo::cipher
