// Helpers for the per-backend tests: every backend of the build is instantiated, and the ones this
// processor cannot run are skipped with a message, so that a test log shows which paths were
// really exercised on the machine at hand.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "cipher/aes.hpp"
#include "cipher/cpu_probe.hpp"
#include "cipher/sha256.hpp"

namespace zemo::cipher::vectors {

// GoogleTest accepts only letters, digits and '_' in parameter names.
inline std::string param_name(std::string_view name) {
  std::string out;
  for (const char c : name) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    out.push_back(alnum ? c : '_');
  }
  return out.empty() ? std::string("unnamed") : out;
}

inline std::vector<const AesBackend*> all_aes_backends() {
  const auto table = aes_backends();
  return {table.begin(), table.end()};
}

inline std::vector<const Sha256Backend*> all_sha256_backends() {
  const auto table = sha256_backends();
  return {table.begin(), table.end()};
}

template <class Backend>
bool runs_here(const Backend& backend) {
  return backend.supported(cpu_features());
}

// Compares many records of a vector file and reports only the first few mismatches in full: a
// broken backend fails every record, and hundreds of identical reports hide more than they show.
class MismatchLog {
 public:
  static constexpr std::size_t shown = 5;

  bool expect_equal(const std::string& expected, const std::string& actual,
                    const std::string& where) {
    ++checked_;
    if (expected == actual) return true;
    if (++failed_ <= shown) {
      ADD_FAILURE() << where << "\n  expected " << expected << "\n  actual   " << actual;
    }
    return false;
  }

  // A file that yields no records at all would otherwise pass silently.
  void finish(const std::string& what) const {
    EXPECT_GT(checked_, 0u) << what << ": no records read";
    EXPECT_EQ(failed_, 0u) << what << ": " << failed_ << " of " << checked_
                           << " records wrong (the first " << shown << " are shown above)";
  }

 private:
  std::size_t checked_ = 0;
  std::size_t failed_ = 0;
};

}  // namespace zemo::cipher::vectors
