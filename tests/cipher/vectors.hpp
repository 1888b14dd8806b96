// Test-vector plumbing shared by the cipher tests: hex, the shared vector folder, and readers for
// the NIST CAVP response files and the Wycheproof JSON files (through nlohmann-json).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zemo::cipher::vectors {

using Bytes = std::vector<std::uint8_t>;

// Throws std::invalid_argument on an odd length or a non-hex character, so that a damaged
// vector file fails loudly instead of testing against garbage.
Bytes from_hex(std::string_view hex);
std::string to_hex(std::span<const std::uint8_t> bytes);

inline std::span<const std::uint8_t> bytes_of(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Reproducible filler: the same (size, seed) always gives the same bytes.
Bytes pseudo_random_bytes(std::size_t size, std::uint64_t seed);

// A file of the committed public suites (tests/vectors: nist/..., wycheproof/...). A file that is
// missing makes its test fail when read, never skip: these are the strongest checks there are.
std::filesystem::path vector_file(std::string_view name);

// One record of a CAVP .rsp file: the `NAME = value` lines between two blank lines.
struct RspRecord {
  std::string section;   // the last `[...]` header seen, without brackets: "DECRYPT", "L = 32"
  std::size_t line = 0;  // first line of the record, for failure messages
  std::map<std::string, std::string, std::less<>> fields;

  bool has(std::string_view name) const { return fields.find(name) != fields.end(); }
  // Throws std::out_of_range naming the field and line when it is absent.
  const std::string& at(std::string_view name) const;
};

// All records of the file in order. Throws std::runtime_error when the file cannot be read.
std::vector<RspRecord> read_rsp(const std::filesystem::path& path);

// The records of one section only.
std::vector<RspRecord> rsp_section(const std::vector<RspRecord>& records, std::string_view section);

// One Wycheproof symmetric-cipher case.
struct WycheproofCase {
  int tc_id = 0;
  std::string comment;
  std::vector<std::string> flags;
  Bytes key;
  Bytes iv;
  Bytes msg;
  Bytes ct;
  std::string result;  // "valid", "invalid" or "acceptable"
};

// The cases of every test group whose `keySize` is `key_bits`, from a Wycheproof file for a
// block cipher mode (aes_cbc_pkcs5_test.json and its kin). Throws std::runtime_error when the
// file cannot be read or is not the JSON this reader understands.
std::vector<WycheproofCase> read_wycheproof(const std::filesystem::path& path, int key_bits);

}  // namespace zemo::cipher::vectors
