// Micro-benchmarks of the cipher core, with OpenSSL beside it as the yardstick.
//
// Two kinds of figure: CBC decryption throughput (bytes/second and cycles/byte, buffer reused in
// place, so the in-cache rate), and the fixed cost of one call (key setup, SHA-256 of a
// passphrase, the whole small-blob path). Every backend comes from the library's own tables and
// is registered at start-up, so a backend added to a table is measured without touching this
// file; those this processor cannot run are listed in the context block and skipped.
//
// Cycles are TSC ticks. The TSC runs at a fixed rate whatever the core clock does, so `cpb` and
// `cycles` are "nominal" cycles; `cpb_core` and `cycles_core` rescale them by the core/TSC clock
// ratio measured once at start-up, and are only as good as that estimate.
#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <variant>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <x86intrin.h>
#endif

#include "cipher/aes.hpp"
#include "cipher/blob_cipher.hpp"
#include "cipher/cpu_probe.hpp"
#include "cipher/sha256.hpp"

namespace {

namespace zc = zemo::cipher;

constexpr std::array<std::int64_t, 3> throughput_sizes = {1 << 10, 16 << 10, 1 << 20};
constexpr std::size_t passphrase_size = 30;
constexpr std::size_t blob_plaintext_size = 64;

// ---------------------------------------------------------------------------------------------
// Clocks

#if defined(__x86_64__) || defined(__i386__)
constexpr bool have_tsc = true;
std::uint64_t ticks() noexcept {
  return __rdtsc();
}
#else
// Without a TSC, nanoseconds stand in for ticks and are turned into cycles with the nominal
// frequency that the benchmark library reports.
constexpr bool have_tsc = false;
std::uint64_t ticks() noexcept {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}
#endif

struct Clocks {
  double tick_hz = 0;          // ticks per second of wall time
  double cycles_per_tick = 1;  // what `ticks()` differences are multiplied by to give TSC cycles
  double core_per_tsc = 0;     // core clock / TSC clock; 0 when it could not be estimated
};

#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
constexpr unsigned chain_length = 128;

// A chain of dependent one-cycle additions: `rounds * chain_length` core cycles, whatever the
// TSC does. The loop counter runs beside the chain, so it costs nothing.
std::uint64_t add_chain(std::uint64_t rounds) noexcept {
  std::uint64_t x = 0;
  for (std::uint64_t i = 0; i < rounds; ++i) {
    asm volatile(".rept %c1\n\taddq $1, %0\n\t.endr" : "+r"(x) : "i"(chain_length));
  }
  return x;
}
constexpr bool have_add_chain = true;
#else
constexpr unsigned chain_length = 1;
std::uint64_t add_chain(std::uint64_t) noexcept {
  return 0;
}
constexpr bool have_add_chain = false;
#endif

// Several short trials, keeping the one least disturbed by other processes (the highest ratio):
// a preempted trial only ever looks slower.
Clocks calibrate() {
  using clock = std::chrono::steady_clock;
  constexpr std::uint64_t rounds = 200'000;  // about 25.6 M core cycles, ~10 ms
  Clocks best;
  double best_ratio = 0;
  add_chain(rounds);  // let the core leave any idle clock before the trials count
  for (int trial = 0; trial < 7; ++trial) {
    const auto t0 = clock::now();
    const std::uint64_t c0 = ticks();
    std::uint64_t sum = add_chain(rounds);
    benchmark::DoNotOptimize(sum);
    const std::uint64_t c1 = ticks();
    const auto t1 = clock::now();
    const double seconds = std::chrono::duration<double>(t1 - t0).count();
    const double elapsed = static_cast<double>(c1 - c0);
    const double ratio = static_cast<double>(rounds * chain_length) / elapsed;
    if (ratio > best_ratio) {
      best_ratio = ratio;
      best.tick_hz = elapsed / seconds;
    }
  }
  if constexpr (!have_tsc) {
    best.cycles_per_tick = benchmark::CPUInfo::Get().cycles_per_second / 1e9;
    best_ratio /= best.cycles_per_tick;
  }
  best.core_per_tsc = have_add_chain ? best_ratio : 0;
  return best;
}

const Clocks& clocks() {
  static const Clocks measured = calibrate();
  return measured;
}

// Cycle counters for a throughput run: the whole timed loop's ticks over the bytes it did.
void set_throughput_counters(benchmark::State& state, std::uint64_t elapsed_ticks,
                             std::size_t bytes_per_iteration) {
  const auto iterations = static_cast<std::int64_t>(state.iterations());
  state.SetBytesProcessed(iterations * static_cast<std::int64_t>(bytes_per_iteration));
  const double bytes = static_cast<double>(iterations) * static_cast<double>(bytes_per_iteration);
  const double cpb = static_cast<double>(elapsed_ticks) * clocks().cycles_per_tick / bytes;
  state.counters["cpb"] = cpb;
  if (clocks().core_per_tsc > 0) state.counters["cpb_core"] = cpb * clocks().core_per_tsc;
}

// Cycle counters for a fixed-cost run: ticks per call.
void set_call_counters(benchmark::State& state, std::uint64_t elapsed_ticks) {
  const double cycles = static_cast<double>(elapsed_ticks) * clocks().cycles_per_tick /
                        static_cast<double>(state.iterations());
  state.counters["cycles"] = cycles;
  if (clocks().core_per_tsc > 0) state.counters["cycles_core"] = cycles * clocks().core_per_tsc;
}

// ---------------------------------------------------------------------------------------------
// OpenSSL handles, freed on exit

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
struct CipherFree {
  void operator()(EVP_CIPHER* cipher) const noexcept { EVP_CIPHER_free(cipher); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
struct MdFree {
  void operator()(EVP_MD* md) const noexcept { EVP_MD_free(md); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using Cipher = std::unique_ptr<EVP_CIPHER, CipherFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Md = std::unique_ptr<EVP_MD, MdFree>;

// Fetched once: an implicit fetch on every init would be measured as OpenSSL's cost otherwise.
const EVP_CIPHER* openssl_aes256cbc() {
  static const Cipher cipher{EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr)};
  return cipher.get();
}
const EVP_MD* openssl_sha256() {
  static const Md md{EVP_MD_fetch(nullptr, "SHA256", nullptr)};
  return md.get();
}

int as_int(std::size_t size) {
  return static_cast<int>(size);
}

// ---------------------------------------------------------------------------------------------
// Test data: made once, encrypted by OpenSSL so that every backend is checked against an
// independent implementation before it is timed.

struct Fixture {
  std::array<std::uint8_t, zc::aes256_key_size> key{};
  std::array<std::uint8_t, zc::aes_block_size> iv{};
  std::vector<std::uint8_t> plaintext;   // largest throughput size
  std::vector<std::uint8_t> ciphertext;  // the same, CBC-encrypted without padding

  std::array<std::uint8_t, passphrase_size> passphrase{};
  std::array<std::uint8_t, zc::blob_iv_size> blob_iv{};
  std::vector<std::uint8_t> blob_plaintext;
  std::vector<std::uint8_t> blob;  // under SHA-256(passphrase), PKCS#7-padded
  bool ok = false;
};

bool openssl_encrypt(const std::uint8_t* key, const std::uint8_t* iv,
                     std::span<const std::uint8_t> in, bool pad, std::vector<std::uint8_t>& out) {
  const CipherCtx ctx{EVP_CIPHER_CTX_new()};
  out.assign(in.size() + zc::aes_block_size, 0);
  int n1 = 0;
  int n2 = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), openssl_aes256cbc(), nullptr, key, iv) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), pad ? 1 : 0) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &n1, in.data(), as_int(in.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + n1, &n2) != 1) {
    return false;
  }
  out.resize(static_cast<std::size_t>(n1 + n2));
  return true;
}

Fixture make_fixture() {
  Fixture f;
  std::mt19937 gen(20240611);  // fixed seed: the same bytes on every run
  auto fill = [&gen](std::span<std::uint8_t> bytes) {
    for (auto& b : bytes) b = static_cast<std::uint8_t>(gen());
  };
  fill(f.key);
  fill(f.iv);
  f.plaintext.resize(static_cast<std::size_t>(throughput_sizes.back()));
  fill(f.plaintext);
  // A printable passphrase, as a real one would be.
  for (auto& b : f.passphrase) b = static_cast<std::uint8_t>('!' + gen() % 94);
  fill(f.blob_iv);
  f.blob_plaintext.resize(blob_plaintext_size);
  fill(f.blob_plaintext);

  std::array<std::uint8_t, EVP_MAX_MD_SIZE> blob_key{};
  unsigned int key_len = 0;
  f.ok = openssl_sha256() != nullptr && openssl_aes256cbc() != nullptr &&
         EVP_Digest(f.passphrase.data(), f.passphrase.size(), blob_key.data(), &key_len,
                    openssl_sha256(), nullptr) == 1 &&
         key_len == zc::aes256_key_size &&
         openssl_encrypt(f.key.data(), f.iv.data(), f.plaintext, false, f.ciphertext) &&
         openssl_encrypt(blob_key.data(), f.blob_iv.data(), f.blob_plaintext, true, f.blob);
  return f;
}

const Fixture& fixture() {
  static const Fixture f = make_fixture();
  return f;
}

// ---------------------------------------------------------------------------------------------
// CBC decryption throughput

void bm_cbc_decrypt(benchmark::State& state, const zc::AesBackend* aes) {
  const Fixture& f = fixture();
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::size_t blocks = size / zc::aes_block_size;
  std::vector<std::uint8_t> buffer(f.ciphertext.data(), f.ciphertext.data() + size);
  zc::AesSchedule schedule;
  aes->set_decrypt_key(schedule, f.key.data());
  std::array<std::uint8_t, zc::aes_block_size> chain = f.iv;

  aes->cbc_decrypt(schedule, chain.data(), buffer.data(), buffer.data(), blocks);
  if (!std::equal(buffer.begin(), buffer.end(), f.plaintext.begin())) {
    state.SkipWithError("decryption differs from OpenSSL's");
    return;
  }

  // In place, on the same buffer: after the first pass it decrypts its own output, which costs
  // the same, and the data stays in cache.
  const std::uint64_t start = ticks();
  for (auto _ : state) {
    aes->cbc_decrypt(schedule, chain.data(), buffer.data(), buffer.data(), blocks);
    benchmark::ClobberMemory();
  }
  set_throughput_counters(state, ticks() - start, size);
}

void bm_openssl_cbc_decrypt(benchmark::State& state) {
  const Fixture& f = fixture();
  const auto size = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> buffer(f.ciphertext.data(), f.ciphertext.data() + size);
  const CipherCtx ctx{EVP_CIPHER_CTX_new()};
  int out_len = 0;
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), openssl_aes256cbc(), nullptr, f.key.data(), f.iv.data()) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1 ||
      EVP_DecryptUpdate(ctx.get(), buffer.data(), &out_len, buffer.data(), as_int(size)) != 1 ||
      out_len != as_int(size) || !std::equal(buffer.begin(), buffer.end(), f.plaintext.begin())) {
    state.SkipWithError("OpenSSL set-up or first decryption failed");
    return;
  }

  const std::uint64_t start = ticks();
  for (auto _ : state) {
    if (EVP_DecryptUpdate(ctx.get(), buffer.data(), &out_len, buffer.data(), as_int(size)) != 1) {
      state.SkipWithError("EVP_DecryptUpdate failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  set_throughput_counters(state, ticks() - start, size);
}

// ---------------------------------------------------------------------------------------------
// Fixed costs of one call

void bm_set_decrypt_key(benchmark::State& state, const zc::AesBackend* aes) {
  const Fixture& f = fixture();
  zc::AesSchedule schedule;
  const std::uint64_t start = ticks();
  for (auto _ : state) {
    aes->set_decrypt_key(schedule, f.key.data());
    benchmark::DoNotOptimize(schedule.words);
    benchmark::ClobberMemory();
  }
  set_call_counters(state, ticks() - start);
}

// Re-keying a context that already holds the cipher: the nearest OpenSSL has to a bare key
// expansion, though it still goes through the EVP dispatch.
void bm_openssl_set_decrypt_key(benchmark::State& state) {
  const Fixture& f = fixture();
  const CipherCtx ctx{EVP_CIPHER_CTX_new()};
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), openssl_aes256cbc(), nullptr, nullptr, nullptr) != 1) {
    state.SkipWithError("OpenSSL set-up failed");
    return;
  }
  const std::uint64_t start = ticks();
  for (auto _ : state) {
    if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, f.key.data(), nullptr) != 1) {
      state.SkipWithError("EVP_DecryptInit_ex failed");
      break;
    }
    benchmark::ClobberMemory();
  }
  set_call_counters(state, ticks() - start);
}

void bm_sha256(benchmark::State& state, const zc::Sha256Backend* sha) {
  const Fixture& f = fixture();
  const std::uint64_t start = ticks();
  for (auto _ : state) {
    zc::Sha256Digest digest;
    zc::sha256(f.passphrase, *sha, digest);
    benchmark::DoNotOptimize(digest.bytes);
  }
  set_call_counters(state, ticks() - start);
}

// One context reused across calls, so no allocation is counted against OpenSSL.
void bm_openssl_sha256(benchmark::State& state) {
  const Fixture& f = fixture();
  const MdCtx ctx{EVP_MD_CTX_new()};
  if (!ctx) {
    state.SkipWithError("EVP_MD_CTX_new failed");
    return;
  }
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  const std::uint64_t start = ticks();
  for (auto _ : state) {
    if (EVP_DigestInit_ex2(ctx.get(), openssl_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), f.passphrase.data(), f.passphrase.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1) {
      state.SkipWithError("SHA-256 through EVP failed");
      break;
    }
    benchmark::DoNotOptimize(digest);
  }
  set_call_counters(state, ticks() - start);
}

bool holds_blob_plaintext(const zc::BlobResult& result) {
  const auto* plain = std::get_if<zc::SecretBytes>(&result);
  const std::vector<std::uint8_t>& expected = fixture().blob_plaintext;
  return plain != nullptr &&
         std::equal(plain->begin(), plain->end(), expected.begin(), expected.end());
}

void bm_decrypt_blob(benchmark::State& state, const zc::AesBackend* aes,
                     const zc::Sha256Backend* sha) {
  const Fixture& f = fixture();
  if (!holds_blob_plaintext(zc::decrypt_blob(f.passphrase, f.blob, f.blob_iv, *aes, *sha))) {
    state.SkipWithError("blob does not decrypt to its plaintext");
    return;
  }
  const std::uint64_t start = ticks();
  for (auto _ : state) {
    zc::BlobResult result = zc::decrypt_blob(f.passphrase, f.blob, f.blob_iv, *aes, *sha);
    benchmark::DoNotOptimize(result);
  }
  set_call_counters(state, ticks() - start);
}

// The same path in OpenSSL: digest, key the cipher, decrypt, check the padding, into a fresh
// vector as the library's path returns one. Contexts are reused, as a caller would.
void bm_openssl_decrypt_blob(benchmark::State& state) {
  const Fixture& f = fixture();
  const MdCtx md_ctx{EVP_MD_CTX_new()};
  const CipherCtx cipher_ctx{EVP_CIPHER_CTX_new()};
  if (!md_ctx || !cipher_ctx) {
    state.SkipWithError("OpenSSL context allocation failed");
    return;
  }
  auto decrypt = [&]() -> std::vector<std::uint8_t> {
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> key{};
    unsigned int key_len = 0;
    std::vector<std::uint8_t> out(f.blob.size());
    int n1 = 0;
    int n2 = 0;
    if (EVP_DigestInit_ex2(md_ctx.get(), openssl_sha256(), nullptr) != 1 ||
        EVP_DigestUpdate(md_ctx.get(), f.passphrase.data(), f.passphrase.size()) != 1 ||
        EVP_DigestFinal_ex(md_ctx.get(), key.data(), &key_len) != 1 ||
        EVP_DecryptInit_ex(cipher_ctx.get(), openssl_aes256cbc(), nullptr, key.data(),
                           f.blob_iv.data()) != 1 ||
        EVP_DecryptUpdate(cipher_ctx.get(), out.data(), &n1, f.blob.data(),
                          as_int(f.blob.size())) != 1 ||
        EVP_DecryptFinal_ex(cipher_ctx.get(), out.data() + n1, &n2) != 1) {
      return {};
    }
    out.resize(static_cast<std::size_t>(n1 + n2));
    return out;
  };
  if (decrypt() != f.blob_plaintext) {
    state.SkipWithError("OpenSSL blob path failed");
    return;
  }
  const std::uint64_t start = ticks();
  for (auto _ : state) {
    std::vector<std::uint8_t> plain = decrypt();
    benchmark::DoNotOptimize(plain);
  }
  set_call_counters(state, ticks() - start);
}

// ---------------------------------------------------------------------------------------------
// Registration and context

std::string cpu_description() {
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
  unsigned regs[12] = {};
  unsigned max_ext = __get_cpuid_max(0x80000000u, nullptr);
  std::string brand;
  if (max_ext >= 0x80000004u) {
    for (unsigned i = 0; i < 3; ++i) {
      __get_cpuid(0x80000002u + i, &regs[4 * i], &regs[4 * i + 1], &regs[4 * i + 2],
                  &regs[4 * i + 3]);
    }
    brand.assign(reinterpret_cast<const char*>(regs), sizeof regs);
    brand.erase(std::find(brand.begin(), brand.end(), '\0'), brand.end());
    brand.erase(brand.find_last_not_of(' ') + 1);
  }
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  __get_cpuid(1, &eax, &ebx, &ecx, &edx);
  // Display family and model fold in the extended fields, as vendors document them.
  const unsigned base_family = (eax >> 8) & 0xf;
  const unsigned family = base_family == 0xf ? base_family + ((eax >> 20) & 0xff) : base_family;
  const unsigned model = (base_family == 0xf || base_family == 0x6)
                             ? (((eax >> 16) & 0xf) << 4) | ((eax >> 4) & 0xf)
                             : (eax >> 4) & 0xf;
  char ids[64];
  std::snprintf(ids, sizeof ids, " (family 0x%x, model 0x%x, stepping %u)", family, model,
                eax & 0xf);
  return brand + ids;
#else
  return "unknown";
#endif
}

std::string fixed(double value, int digits) {
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", digits, value);
  return text;
}

void register_all() {
  const zc::CpuFeatures cpu = zc::cpu_features();
  std::vector<const zc::AesBackend*> aes;
  std::vector<const zc::Sha256Backend*> sha;
  std::string skipped;
  for (const zc::AesBackend* backend : zc::aes_backends()) {
    if (backend->supported(cpu)) {
      aes.push_back(backend);
    } else {
      skipped += std::string(skipped.empty() ? "" : ", ") + "aes:" + backend->name;
    }
  }
  for (const zc::Sha256Backend* backend : zc::sha256_backends()) {
    if (backend->supported(cpu)) {
      sha.push_back(backend);
    } else {
      skipped += std::string(skipped.empty() ? "" : ", ") + "sha256:" + backend->name;
    }
  }
  benchmark::AddCustomContext("backends_not_supported_here", skipped.empty() ? "none" : skipped);

  // Every run is timed on the wall clock, the clock the TSC follows, so that bytes/second and
  // cycles/byte describe the same interval.
  auto throughput = [](benchmark::internal::Benchmark* b) {
    for (const std::int64_t size : throughput_sizes) b->Arg(size);
    b->UseRealTime();
  };
  for (const zc::AesBackend* backend : aes) {
    throughput(benchmark::RegisterBenchmark((std::string("cbc_decrypt/") + backend->name).c_str(),
                                            bm_cbc_decrypt, backend));
  }
  throughput(benchmark::RegisterBenchmark("cbc_decrypt/openssl", bm_openssl_cbc_decrypt));

  for (const zc::AesBackend* backend : aes) {
    benchmark::RegisterBenchmark((std::string("set_decrypt_key/") + backend->name).c_str(),
                                 bm_set_decrypt_key, backend)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark("set_decrypt_key/openssl", bm_openssl_set_decrypt_key)
      ->UseRealTime();

  const std::string sha_name = "sha256_" + std::to_string(passphrase_size) + "B/";
  for (const zc::Sha256Backend* backend : sha) {
    benchmark::RegisterBenchmark((sha_name + backend->name).c_str(), bm_sha256, backend)
        ->UseRealTime();
  }
  benchmark::RegisterBenchmark((sha_name + "openssl").c_str(), bm_openssl_sha256)->UseRealTime();

  const std::string blob_name = "decrypt_blob_" + std::to_string(blob_plaintext_size) + "B/";
  for (const zc::AesBackend* a : aes) {
    for (const zc::Sha256Backend* s : sha) {
      benchmark::RegisterBenchmark((blob_name + a->name + "+" + s->name).c_str(), bm_decrypt_blob,
                                   a, s)
          ->UseRealTime();
    }
  }
  benchmark::RegisterBenchmark((blob_name + "openssl").c_str(), bm_openssl_decrypt_blob)
      ->UseRealTime();
}

void add_context() {
  const Clocks& c = clocks();
  benchmark::AddCustomContext("cpu", cpu_description());
  benchmark::AddCustomContext("openssl", OpenSSL_version(OPENSSL_VERSION));
  benchmark::AddCustomContext("cycles",
                              have_tsc ? "TSC ticks (rdtsc): fixed nominal rate, not the core clock"
                                       : "wall time x the nominal CPU frequency");
  benchmark::AddCustomContext("tsc_ghz_measured", fixed(c.tick_hz * c.cycles_per_tick / 1e9, 3));
  if (c.core_per_tsc > 0) {
    benchmark::AddCustomContext(
        "core_ghz_estimate",
        fixed(c.core_per_tsc * c.tick_hz * c.cycles_per_tick / 1e9, 3) +
            " (dependent-add chain at start-up; *_core counters = TSC figure x " +
            fixed(c.core_per_tsc, 3) + ")");
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!fixture().ok) {
    std::fprintf(stderr, "cipher_bench: OpenSSL could not prepare the test data\n");
    return 1;
  }
  register_all();
  add_context();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
