// Rules every backend table keeps, whatever its rows: the portable entry is last and the only one
// that runs with no features, every row is reachable, more features never mean a slower pick,
// and the probe's pick on this processor is the first row it runs.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <set>
#include <string>

#include "cipher/aes.hpp"
#include "cipher/backend_choice.hpp"
#include "cipher/cpu_probe.hpp"
#include "cipher/sha256.hpp"

namespace zemo::cipher {
namespace {

struct AesTable {
  static std::span<const AesBackend* const> table() { return aes_backends(); }
  static const AesBackend& chosen() { return aes_backend(); }
  static bool complete(const AesBackend& b) {
    return b.supported != nullptr && b.set_decrypt_key != nullptr && b.cbc_decrypt != nullptr;
  }
};

struct Sha256Table {
  static std::span<const Sha256Backend* const> table() { return sha256_backends(); }
  static const Sha256Backend& chosen() { return sha256_backend(); }
  static bool complete(const Sha256Backend& b) {
    return b.supported != nullptr && b.compress != nullptr;
  }
};

template <class Table>
class BackendTable : public ::testing::Test {
 protected:
  static std::size_t index_of(const auto* backend) {
    const auto table = Table::table();
    for (std::size_t i = 0; i < table.size(); ++i) {
      if (table[i] == backend) return i;
    }
    return table.size();
  }
};

using Tables = ::testing::Types<AesTable, Sha256Table>;
TYPED_TEST_SUITE(BackendTable, Tables);

// Feature set number `n`: flag i is set when bit i of n is.
CpuFeatures feature_set(std::uint32_t n) {
  CpuFeatures cpu;
  for (std::size_t i = 0; i < std::size(cpu_feature_flags); ++i) {
    cpu.*cpu_feature_flags[i].member = ((n >> i) & 1) != 0;
  }
  return cpu;
}
constexpr std::uint32_t feature_sets = std::uint32_t{1} << std::size(cpu_feature_flags);

TYPED_TEST(BackendTable, EntriesAreCompleteAndNamedOnce) {
  const auto table = TypeParam::table();
  ASSERT_FALSE(table.empty());
  std::set<std::string> names;
  for (const auto* b : table) {
    ASSERT_NE(b, nullptr);
    ASSERT_NE(b->name, nullptr);
    EXPECT_NE(std::string(b->name), "");
    EXPECT_TRUE(names.insert(b->name).second) << "duplicate name " << b->name;
    EXPECT_TRUE(TypeParam::complete(*b)) << b->name << " lacks a function";
  }
}

// The fallback: last, so that it is chosen only when nothing else runs, and the only entry that
// claims a processor offering nothing.
TYPED_TEST(BackendTable, PortableEntryIsLastAndAloneWithoutFeatures) {
  const auto table = TypeParam::table();
  ASSERT_FALSE(table.empty());
  EXPECT_TRUE(table.back()->supported(CpuFeatures{})) << table.back()->name;
  for (const auto* b : table.first(table.size() - 1)) {
    EXPECT_FALSE(b->supported(CpuFeatures{})) << b->name << " runs on a processor without features";
  }
}

// Over every combination of feature flags: each row is the pick for some processor (a row that
// an earlier, less demanding one always shadows is dead code), and gaining a feature never moves
// the pick to a later row.
TYPED_TEST(BackendTable, EveryEntryIsReachableAndMoreFeaturesNeverPickASlowerOne) {
  const auto table = TypeParam::table();
  std::set<std::size_t> picked;
  for (std::uint32_t n = 0; n < feature_sets; ++n) {
    const std::size_t pick = this->index_of(&first_supported(table, feature_set(n)));
    ASSERT_LT(pick, table.size());
    picked.insert(pick);
    for (std::size_t i = 0; i < std::size(cpu_feature_flags); ++i) {
      const std::uint32_t more = n | (std::uint32_t{1} << i);
      const std::size_t richer = this->index_of(&first_supported(table, feature_set(more)));
      EXPECT_LE(richer, pick) << "adding " << cpu_feature_flags[i].name << " picks "
                              << table[richer]->name << " over " << table[pick]->name;
    }
  }
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_TRUE(picked.count(i)) << table[i]->name << " is never picked";
  }
}

// On this processor: the pick runs here, no earlier row does, and it stays the same.
TYPED_TEST(BackendTable, ProbePicksTheFirstEntryThatRunsHere) {
  const auto table = TypeParam::table();
  const CpuFeatures cpu = cpu_features();
  const auto& chosen = TypeParam::chosen();
  const std::size_t pick = this->index_of(&chosen);
  ASSERT_LT(pick, table.size()) << chosen.name << " is not in the table";
  EXPECT_TRUE(chosen.supported(cpu)) << chosen.name;
  for (const auto* b : table.first(pick)) {
    EXPECT_FALSE(b->supported(cpu)) << b->name << " runs here but " << chosen.name << " was picked";
  }
  EXPECT_EQ(&TypeParam::chosen(), &chosen);
  std::cout << "[ picked   ] " << chosen.name << "\n";
}

}  // namespace
}  // namespace zemo::cipher
