// Blob decryption: IV check, key derivation, CBC and the padding rule, on every combination of
// AES and SHA-256 backends. Blobs are made by OpenSSL from the plaintext (or from a padded
// plaintext laid out by the test, for malformed padding), under SHA-256 of the passphrase as
// OpenSSL computes it, so the key derivation is checked against an independent digest as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cipher/aes.hpp"
#include "cipher/blob_cipher.hpp"
#include "cipher/sha256.hpp"
#include "reference.hpp"
#include "test_support.hpp"
#include "vectors.hpp"

namespace zemo::cipher {
namespace {

using vectors::Bytes;
using vectors::bytes_of;
using vectors::to_hex;

// Same length as the shipped passphrase, but the derivation takes any length; see
// PassphraseIsTakenAsExactlyItsBytes.
constexpr std::string_view passphrase = "unit test passphrase: 30 bytes";

Bytes concat(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// What a result is, in a form that compares and prints well.
std::string describe(const BlobResult& result) {
  if (const auto* plain = std::get_if<SecretBytes>(&result)) {
    return "plaintext [" + to_hex(*plain) + "]";
  }
  return std::string("error \"") + blob_error_message(std::get<BlobError>(result)) + "\"";
}

std::string plaintext(std::span<const std::uint8_t> bytes) {
  return "plaintext [" + to_hex(bytes) + "]";
}

std::string error(BlobError e) {
  return std::string("error \"") + blob_error_message(e) + "\"";
}

struct BackendPair {
  const AesBackend* aes;
  const Sha256Backend* sha;
};

std::vector<BackendPair> all_backend_pairs() {
  std::vector<BackendPair> pairs;
  for (const AesBackend* aes : aes_backends()) {
    for (const Sha256Backend* sha : sha256_backends()) pairs.push_back({aes, sha});
  }
  return pairs;
}

class BlobCipherTest : public ::testing::TestWithParam<BackendPair> {
 protected:
  void SetUp() override {
    const auto [aes, sha] = GetParam();
    if (!vectors::runs_here(*aes)) GTEST_SKIP() << aes->name << " is not supported here";
    if (!vectors::runs_here(*sha)) GTEST_SKIP() << sha->name << " is not supported here";
  }

  BlobResult decrypt(std::span<const std::uint8_t> ct, std::span<const std::uint8_t> iv,
                     std::string_view phrase = passphrase) const {
    return decrypt_blob(bytes_of(phrase), ct, iv, *GetParam().aes, *GetParam().sha);
  }

  // A blob in the proper format: OpenSSL pads and encrypts.
  Bytes make_blob(std::span<const std::uint8_t> pt, std::string_view phrase = passphrase) const {
    return reference::aes256_cbc_encrypt(reference::sha256(bytes_of(phrase)), iv_, pt,
                                         reference::Padding::pkcs7);
  }

  // A blob whose padded plaintext the test has laid out itself, well-formed or not.
  Bytes make_raw_blob(std::span<const std::uint8_t> padded) const {
    return reference::aes256_cbc_encrypt(reference::sha256(bytes_of(passphrase)), iv_, padded,
                                         reference::Padding::none);
  }

  const Bytes iv_ = vectors::pseudo_random_bytes(blob_iv_size, 0x1b);
};

// Plaintexts of one to nine blocks once padded, every length, including the empty plaintext
// (a single block of sixteen 16s) and whole-block lengths (which gain a full padding block).
TEST_P(BlobCipherTest, RoundTripsEveryLengthUpToNineBlocks) {
  for (std::size_t size = 0; size < 144; ++size) {
    const Bytes pt = vectors::pseudo_random_bytes(size, 500 + size);
    const Bytes ct = make_blob(pt);
    EXPECT_EQ(ct.size(), (size / 16 + 1) * 16);
    EXPECT_EQ(describe(decrypt(ct, iv_)), plaintext(pt)) << "length " << size;
  }
}

// Large plaintexts take other store paths (streaming stores from 8 MiB on): same bytes.
TEST_P(BlobCipherTest, LargeBlobsRoundTrip) {
  for (const std::size_t size : {(std::size_t{8} << 20) - 16, (std::size_t{9} << 20) + 7}) {
    const Bytes pt = vectors::pseudo_random_bytes(size, 77);
    EXPECT_TRUE(describe(decrypt(make_blob(pt), iv_)) == plaintext(pt)) << "length " << size;
  }
}

// The IV is checked before anything else: a wrong IV length is reported as such even when the
// ciphertext is also bad, and even when the first 16 bytes of the IV are the right ones.
TEST_P(BlobCipherTest, IvLengthIsCheckedFirst) {
  const Bytes good_one_block = make_blob({});
  const Bytes good_three_blocks = make_blob(vectors::pseudo_random_bytes(40, 1));
  const std::vector<Bytes> ciphertexts = {
      {}, Bytes(15, 0x10), Bytes(17, 0x10), good_one_block, good_three_blocks};
  const std::vector<Bytes> ivs = {
      {},
      {iv_.front()},
      Bytes(iv_.begin(), iv_.end() - 1),
      concat(iv_, Bytes{0x00}),
      concat(iv_, iv_),
  };
  for (const Bytes& iv : ivs) {
    for (const Bytes& ct : ciphertexts) {
      EXPECT_EQ(describe(decrypt(ct, iv)), error(BlobError::invalid_iv))
          << "IV of " << iv.size() << " bytes, ciphertext of " << ct.size() << " bytes";
    }
  }
}

// Without whole blocks there is nothing to unpad, even when all the complete blocks present
// would decrypt to a valid blob.
TEST_P(BlobCipherTest, CiphertextMustBeWholeNonEmptyBlocks) {
  const Bytes one = make_blob(vectors::pseudo_random_bytes(5, 2));
  const Bytes two = make_blob(vectors::pseudo_random_bytes(20, 3));
  const std::vector<Bytes> ciphertexts = {
      {},
      Bytes(one.begin(), one.begin() + 1),
      Bytes(one.begin(), one.end() - 1),
      concat(one, Bytes{0x00}),
      Bytes(two.begin(), two.end() - 1),
      concat(two, Bytes{0x10}),
  };
  for (const Bytes& ct : ciphertexts) {
    EXPECT_EQ(describe(decrypt(ct, iv_)), error(BlobError::decrypt_fail))
        << "ciphertext of " << ct.size() << " bytes";
  }
}

// A last byte outside 1..16. Every decrypted byte equals that value and there are enough of
// them, so only the range check can reject it: 0 would strip nothing, 17 or more would reach
// into earlier blocks (255 into the fifteenth block back).
TEST_P(BlobCipherTest, PadValueOutsideOneToSixteenFails) {
  for (const unsigned value : {0u, 17u, 32u, 128u, 255u}) {
    const Bytes padded((value / 16 + 1) * 16, static_cast<std::uint8_t>(value));
    EXPECT_EQ(describe(decrypt(make_raw_blob(padded), iv_)), error(BlobError::decrypt_fail))
        << "last byte " << value;
  }
}

// A final block that is all 16s is padding only and goes away whole.
TEST_P(BlobCipherTest, FullPaddingBlockIsRemoved) {
  EXPECT_EQ(describe(decrypt(make_raw_blob(Bytes(16, 16)), iv_)), plaintext({}));

  const Bytes data = vectors::pseudo_random_bytes(32, 4);
  EXPECT_EQ(describe(decrypt(make_raw_blob(concat(data, Bytes(16, 16))), iv_)), plaintext(data));
}

// One wrong byte anywhere among the p - 1 pad bytes before the last fails, for every p and
// every position. The wrong values differ from p in the lowest bit, the highest bit, or all of
// p, so a check that looks at only the last byte, or at only some bits, does not pass.
TEST_P(BlobCipherTest, EveryWrongPadByteFails) {
  const Bytes first_block = vectors::pseudo_random_bytes(16, 5);
  for (unsigned pad = 2; pad <= 16; ++pad) {
    for (std::size_t pos = 16 - pad; pos < 15; ++pos) {
      for (const unsigned wrong : {pad ^ 0x01u, pad ^ 0x80u, 0u}) {
        Bytes last(16, 0x41);
        std::fill(last.end() - pad, last.end(), static_cast<std::uint8_t>(pad));
        last[pos] = static_cast<std::uint8_t>(wrong);
        EXPECT_EQ(describe(decrypt(make_raw_blob(concat(first_block, last)), iv_)),
                  error(BlobError::decrypt_fail))
            << "pad " << pad << ", byte " << pos << " of the last block = " << wrong;
      }
    }
  }
}

// Only p bytes go: data bytes before the padding that happen to equal p stay. Here the whole
// last block holds the value p, so for p < 16 the 16 - p bytes before the padding are p too.
TEST_P(BlobCipherTest, DataBytesEqualToThePadValueAreKept) {
  const Bytes first_block = vectors::pseudo_random_bytes(16, 6);
  for (unsigned pad = 1; pad <= 16; ++pad) {
    const Bytes last(16, static_cast<std::uint8_t>(pad));
    const Bytes expected = concat(first_block, Bytes(16 - pad, static_cast<std::uint8_t>(pad)));
    EXPECT_EQ(describe(decrypt(make_raw_blob(concat(first_block, last)), iv_)), plaintext(expected))
        << "pad " << pad;
  }
}

// CBC applies the IV to the first block only: with a wrong IV a blob of several blocks still
// decrypts, its first 16 bytes off by the XOR of the two IVs and the rest intact.
TEST_P(BlobCipherTest, WrongIvChangesOnlyTheFirstBlock) {
  const Bytes pt = vectors::pseudo_random_bytes(40, 7);
  const Bytes ct = make_blob(pt);
  const Bytes delta = vectors::pseudo_random_bytes(16, 8);
  Bytes wrong_iv = iv_;
  Bytes expected = pt;
  for (std::size_t i = 0; i < 16; ++i) {
    wrong_iv[i] ^= delta[i];
    expected[i] ^= delta[i];
  }
  EXPECT_EQ(describe(decrypt(ct, wrong_iv)), plaintext(expected));
}

// The key is SHA-256 of exactly the passphrase's bytes: no terminator, no trimming, any length
// (empty, within one SHA-256 block, past it, with a zero byte inside).
TEST_P(BlobCipherTest, PassphraseIsTakenAsExactlyItsBytes) {
  const Bytes pt = vectors::pseudo_random_bytes(23, 9);
  const std::string long_phrase(100, 'p');
  const std::string with_zero("before\0after", 12);
  for (const std::string_view phrase :
       {std::string_view(), passphrase, std::string_view(long_phrase),
        std::string_view(with_zero)}) {
    EXPECT_EQ(describe(decrypt(make_blob(pt, phrase), iv_, phrase)), plaintext(pt))
        << "passphrase of " << phrase.size() << " bytes";

    Aes256Key key;
    derive_key(bytes_of(phrase), *GetParam().sha, key);
    EXPECT_EQ(to_hex(key.bytes), to_hex(reference::sha256(bytes_of(phrase))))
        << "passphrase of " << phrase.size() << " bytes";
  }
}

// A blob decrypts only under its own passphrase; near misses (a trailing newline, one byte
// short, one byte changed, a terminating zero) must not give the plaintext. Going back to the
// right passphrase afterwards works again: nothing of an earlier call's key is kept.
TEST_P(BlobCipherTest, OnlyTheRightPassphraseGivesThePlaintext) {
  const Bytes pt = vectors::pseudo_random_bytes(50, 10);
  const Bytes ct = make_blob(pt);
  const std::string phrase(passphrase);
  std::string changed = phrase;
  changed.back() ^= 0x01;
  for (const std::string& other : {phrase + "\n", phrase.substr(0, phrase.size() - 1), changed,
                                   phrase + std::string(1, '\0')}) {
    EXPECT_NE(describe(decrypt(ct, iv_, other)), plaintext(pt))
        << "passphrase of " << other.size() << " bytes";
  }
  EXPECT_EQ(describe(decrypt(ct, iv_)), plaintext(pt));
}

INSTANTIATE_TEST_SUITE_P(AllBackendPairs, BlobCipherTest, ::testing::ValuesIn(all_backend_pairs()),
                         [](const auto& info) {
                           return vectors::param_name(info.param.aes->name) + "__" +
                                  vectors::param_name(info.param.sha->name);
                         });

TEST(BlobCipher, ErrorMessages) {
  EXPECT_STREQ(blob_error_message(BlobError::invalid_iv), "Invalid IV");
  EXPECT_STREQ(blob_error_message(BlobError::decrypt_fail), "Decrypt fail");
}

// The form without backends runs on the probe's picks and agrees with them on success and on
// each kind of failure.
TEST(BlobCipher, ProbeBackendsAgreeWithExplicitOnes) {
  const Bytes key = reference::sha256(bytes_of(passphrase));
  const Bytes iv = vectors::pseudo_random_bytes(16, 11);
  const Bytes pt = vectors::pseudo_random_bytes(37, 12);
  const Bytes good = reference::aes256_cbc_encrypt(key, iv, pt, reference::Padding::pkcs7);
  const Bytes bad_pad =
      reference::aes256_cbc_encrypt(key, iv, Bytes(32, 0), reference::Padding::none);
  const Bytes short_iv(iv.begin(), iv.end() - 1);

  const auto phrase = bytes_of(passphrase);
  EXPECT_EQ(describe(decrypt_blob(phrase, good, iv)), plaintext(pt));
  EXPECT_EQ(describe(decrypt_blob(phrase, bad_pad, iv)), error(BlobError::decrypt_fail));
  EXPECT_EQ(describe(decrypt_blob(phrase, good, short_iv)), error(BlobError::invalid_iv));
  EXPECT_EQ(describe(decrypt_blob(phrase, good, iv)),
            describe(decrypt_blob(phrase, good, iv, aes_backend(), sha256_backend())));
}

// Wycheproof AES-CBC-PKCS5, the 256-bit group, through the key-taking entry point (the key is
// given, not derived). Valid cases must give `msg`, invalid ones the decryption failure. Fifteen
// of the invalid ones (tcId 194-203, 210-214) end in a plausible last byte and are caught only
// when every pad byte is compared.
class BlobWithKeyTest : public ::testing::TestWithParam<const AesBackend*> {
 protected:
  void SetUp() override {
    if (!vectors::runs_here(*GetParam())) {
      GTEST_SKIP() << GetParam()->name << " is not supported on this processor";
    }
  }
};

TEST_P(BlobWithKeyTest, WycheproofAes256Group) {
  const auto cases =
      vectors::read_wycheproof(vectors::vector_file("wycheproof/aes_cbc_pkcs5_test.json"), 256);

  // The file's own counts, as a check that the reader saw every case.
  ASSERT_EQ(cases.size(), 72u);
  ASSERT_EQ(
      std::count_if(cases.begin(), cases.end(), [](const auto& c) { return c.result == "valid"; }),
      24);

  vectors::MismatchLog log;
  for (const auto& c : cases) {
    ASSERT_EQ(c.key.size(), aes256_key_size) << "tcId " << c.tc_id;
    ASSERT_TRUE(c.result == "valid" || c.result == "invalid")
        << "tcId " << c.tc_id << ": unexpected result \"" << c.result << "\"";
    const std::string expected =
        c.result == "valid" ? plaintext(c.msg) : error(BlobError::decrypt_fail);
    const BlobResult got = decrypt_blob_with_key(
        std::span<const std::uint8_t, aes256_key_size>(c.key.data(), aes256_key_size), c.ct, c.iv,
        *GetParam());
    log.expect_equal(expected, describe(got),
                     "tcId " + std::to_string(c.tc_id) + " (" + c.comment + ")");
  }
  log.finish("Wycheproof AES-256-CBC-PKCS5");
}

TEST_P(BlobWithKeyTest, ChecksTheIvFirst) {
  const Bytes key(aes256_key_size, 0x42);
  const std::span<const std::uint8_t, aes256_key_size> key_span(key.data(), key.size());
  for (const std::size_t iv_size : {0u, 15u, 17u}) {
    const Bytes iv(iv_size, 0);
    for (const std::size_t ct_size : {0u, 15u, 16u}) {
      EXPECT_EQ(describe(decrypt_blob_with_key(key_span, Bytes(ct_size, 0), iv, *GetParam())),
                error(BlobError::invalid_iv))
          << "IV of " << iv_size << " bytes, ciphertext of " << ct_size << " bytes";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllBackends, BlobWithKeyTest,
                         ::testing::ValuesIn(vectors::all_aes_backends()),
                         [](const auto& info) { return vectors::param_name(info.param->name); });

}  // namespace
}  // namespace zemo::cipher
