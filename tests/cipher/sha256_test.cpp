// SHA-256, checked on every compression backend against FIPS 180 examples, the CAVP SHAVS files
// and an independent implementation.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "cipher/cpu_probe.hpp"
#include "cipher/sha256.hpp"
#include "reference.hpp"
#include "test_support.hpp"
#include "vectors.hpp"

namespace zemo::cipher {
namespace {

using vectors::Bytes;
using vectors::bytes_of;
using vectors::from_hex;
using vectors::to_hex;

class Sha256BackendTest : public ::testing::TestWithParam<const Sha256Backend*> {
 protected:
  void SetUp() override {
    if (!vectors::runs_here(sha())) {
      GTEST_SKIP() << sha().name << " is not supported on this processor";
    }
  }

  const Sha256Backend& sha() const { return *GetParam(); }

  std::string digest_hex(std::span<const std::uint8_t> message) const {
    Sha256Digest digest;
    sha256(message, sha(), digest);
    return to_hex(digest.bytes);
  }
};

struct KnownAnswer {
  std::string_view message;
  std::size_t repeat;  // the message is `message` repeated this many times
  std::string_view digest;
};

// FIPS 180 examples, and runs of 'a' on each side of the padding boundaries: at 55 bytes the
// length still fits in the last block, at 56 it spills into a block of its own; 63, 64 and 65
// straddle a full block, 119 and 120 the second boundary. Digests of the runs were taken with
// Python's hashlib.
constexpr KnownAnswer known_answers[] = {
    {"", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmn"
     "opqrsmnopqrstnopqrstu",
     1, "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {"a", 1000000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {"a", 55, "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
    {"a", 56, "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
    {"a", 57, "f13b2d724659eb3bf47f2dd6af1accc87b81f09f59f2b75e5c0bed6589dfe8c6"},
    {"a", 63, "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
    {"a", 64, "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
    {"a", 65, "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
    {"a", 119, "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
    {"a", 120, "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
    {"a", 127, "c57e9278af78fa3cab38667bef4ce29d783787a2f731d4e12200270f0c32320a"},
    {"a", 128, "6836cf13bac400e9105071cd6af47084dfacad4e5e302c94bfed24e013afb73e"},
};

TEST_P(Sha256BackendTest, KnownAnswers) {
  for (const KnownAnswer& k : known_answers) {
    std::string message;
    for (std::size_t i = 0; i < k.repeat; ++i) message += k.message;
    EXPECT_EQ(digest_hex(bytes_of(message)), k.digest)
        << "message: " << k.repeat << " x \"" << k.message << "\"";
  }
}

// Every length from 0 to 300 bytes against OpenSSL, so that each position of the message end
// and of the length field within the last blocks is covered, with the message at an odd address
// so that no backend may assume aligned input.
TEST_P(Sha256BackendTest, EveryLengthMatchesIndependentDigest) {
  const Bytes buffer = vectors::pseudo_random_bytes(301, 7);
  for (std::size_t size = 0; size <= 300; ++size) {
    const auto message = std::span(buffer).subspan(1, size);
    EXPECT_EQ(digest_hex(message), to_hex(reference::sha256(message))) << "length " << size;
  }
}

// The compression function itself: a run of blocks in one call equals one block per call, and
// zero blocks leave the state alone. A backend that pipelines several blocks is checked here
// without the padding code in between.
TEST_P(Sha256BackendTest, CompressRunEqualsBlockByBlock) {
  constexpr std::size_t blocks = 9;
  const Bytes data = vectors::pseudo_random_bytes(blocks * sha256_block_size, 8);
  const std::array<std::uint32_t, 8> start = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

  std::array<std::uint32_t, 8> untouched = start;
  sha().compress(untouched.data(), data.data(), 0);
  EXPECT_EQ(untouched, start);

  std::array<std::uint32_t, 8> run = start;
  sha().compress(run.data(), data.data(), blocks);
  std::array<std::uint32_t, 8> stepped = start;
  for (std::size_t i = 0; i < blocks; ++i) {
    sha().compress(stepped.data(), data.data() + i * sha256_block_size, 1);
  }
  EXPECT_EQ(run, stepped);
  EXPECT_NE(run, start);
}

// SHAVS byte-oriented messages. `Len` is in bits; the empty message is written as "00".
TEST_P(Sha256BackendTest, CavpShortAndLongMessages) {
  for (const char* file : {"SHA256ShortMsg.rsp", "SHA256LongMsg.rsp"}) {
    vectors::MismatchLog log;
    for (const auto& r : vectors::read_rsp(vectors::vector_file(std::string("nist/") + file))) {
      if (!r.has("Len")) continue;
      const std::size_t bits = std::stoul(r.at("Len"));
      ASSERT_EQ(bits % 8, 0u) << file << " line " << r.line << ": not byte-oriented";
      const Bytes msg = from_hex(r.at("Msg"));
      ASSERT_GE(msg.size(), bits / 8) << file << " line " << r.line;
      log.expect_equal(
          r.at("MD"), digest_hex(std::span(msg).first(bits / 8)),
          std::string(file) + " Len = " + r.at("Len") + " (line " + std::to_string(r.line) + ")");
    }
    log.finish(file);
  }
}

// SHAVS Monte Carlo test. Per checkpoint j:
//   MD[0] = MD[1] = MD[2] = Seed;  MD[i] = SHA-256(MD[i-3] || MD[i-2] || MD[i-1]), i = 3..1002;
//   the checkpoint and the next Seed are MD[1002].
TEST_P(Sha256BackendTest, CavpMonteCarlo) {
  const auto records = vectors::read_rsp(vectors::vector_file("nist/SHA256Monte.rsp"));

  const auto seed_record =
      std::find_if(records.begin(), records.end(), [](const auto& r) { return r.has("Seed"); });
  ASSERT_NE(seed_record, records.end());
  Bytes seed = from_hex(seed_record->at("Seed"));
  ASSERT_EQ(seed.size(), sha256_digest_size);

  std::size_t checkpoints = 0;
  for (const auto& r : records) {
    if (!r.has("MD")) continue;
    using Md = std::array<std::uint8_t, sha256_digest_size>;
    std::array<Md, 3> window;  // MD[i-3], MD[i-2], MD[i-1]
    std::copy(seed.begin(), seed.end(), window[0].begin());
    window[1] = window[0];
    window[2] = window[0];
    std::array<std::uint8_t, 3 * sha256_digest_size> input;
    for (int i = 3; i <= 1002; ++i) {
      for (std::size_t w = 0; w < 3; ++w) {
        std::copy(window[w].begin(), window[w].end(), input.begin() + w * sha256_digest_size);
      }
      Sha256Digest next;
      sha256(input, sha(), next);
      window[0] = window[1];
      window[1] = window[2];
      window[2] = next.bytes;
    }
    seed.assign(window[2].begin(), window[2].end());
    ASSERT_EQ(to_hex(seed), r.at("MD")) << "checkpoint COUNT = " << r.at("COUNT");
    ++checkpoints;
  }
  EXPECT_EQ(checkpoints, 100u);
}

INSTANTIATE_TEST_SUITE_P(AllBackends, Sha256BackendTest,
                         ::testing::ValuesIn(vectors::all_sha256_backends()),
                         [](const auto& info) { return vectors::param_name(info.param->name); });

TEST(Sha256BackendTable, EntriesAreComplete) {
  const auto table = sha256_backends();
  ASSERT_FALSE(table.empty());
  std::set<std::string> names;
  for (const Sha256Backend* b : table) {
    ASSERT_NE(b, nullptr);
    ASSERT_NE(b->name, nullptr);
    EXPECT_NE(std::string(b->name), "");
    EXPECT_TRUE(names.insert(b->name).second) << "duplicate name " << b->name;
    EXPECT_NE(b->supported, nullptr) << b->name;
    EXPECT_NE(b->compress, nullptr) << b->name;
  }
  EXPECT_NE(std::find(table.begin(), table.end(), &sha256_portable), table.end())
      << "the portable backend must always be in the table";
}

TEST(Sha256BackendTable, OnlyThePortableBackendRunsWithoutFeatures) {
  const CpuFeatures none{};
  for (const Sha256Backend* b : sha256_backends()) {
    EXPECT_EQ(b->supported(none), b == &sha256_portable) << b->name;
  }
}

#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__) || defined(_M_IX86)
TEST(Sha256BackendTable, ShaNiNeedsTheShaExtensions) {
  EXPECT_FALSE(sha256_shani.supported(
      CpuFeatures{.aesni = true, .ssse3 = true, .sse41 = true, .sha_ni = false}));
  EXPECT_TRUE(sha256_shani.supported(
      CpuFeatures{.aesni = true, .ssse3 = true, .sse41 = true, .sha_ni = true}));
}
#endif

TEST(Sha256BackendTable, ProbePicksFastestSupportedBackend) {
  const Sha256Backend* first = nullptr;
  for (const Sha256Backend* b : sha256_backends()) {
    if (b->supported(cpu_features())) {
      first = b;
      break;
    }
  }
  ASSERT_NE(first, nullptr) << "no backend runs here, not even the portable one";
  EXPECT_EQ(&sha256_backend(), first)
      << "picked " << sha256_backend().name << ", expected " << first->name;
  EXPECT_EQ(&sha256_backend(), &sha256_backend());
#if defined(__x86_64__) || defined(_M_X64) || defined(__i386__) || defined(_M_IX86)
  if (cpu_features().sha_ni && cpu_features().sse41) {
    EXPECT_EQ(&sha256_backend(), &sha256_shani) << "the SHA extensions are there but not used";
  }
#endif

  // The one-argument form is the probe's backend.
  const auto message = bytes_of("abc");
  Sha256Digest probed, explicit_backend;
  sha256(message, probed);
  sha256(message, sha256_backend(), explicit_backend);
  EXPECT_EQ(probed.bytes, explicit_backend.bytes);
}

}  // namespace
}  // namespace zemo::cipher
