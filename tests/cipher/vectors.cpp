/*
 * Turns test vector files into records, and supplies the hex conversion and repeatable filler
 * bytes that tests need. The two readers load a whole file into memory and then split it up:
 * read_rsp line by line into named text fields, read_wycheproof through a JSON parser into cases
 * with decoded bytes. Malformed input raises an exception that stops the read, so a damaged file
 * cannot pass as a shorter one.
 */
#include "vectors.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace zemo::cipher::vectors {

namespace {

// Returns -1 for a character that is not a hex digit, which from_hex tests for.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string_view trim(std::string_view s) {
  // CAVP files come with CRLF line ends; '\r' counts as blank here.
  constexpr std::string_view blank = " \t\r\n";
  const auto first = s.find_first_not_of(blank);
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(blank);
  return s.substr(first, last - first + 1);
}

// Binary mode keeps the bytes as they are on every platform; trim removes the '\r' later.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

// Rethrows bad hex as std::runtime_error, the type read_wycheproof catches to put the tcId in
// front. A missing or non-string member raises a JSON exception instead, which passes through both
// handlers.
Bytes hex_member(const nlohmann::json& test, const char* name) {
  try {
    return from_hex(test.at(name).get<std::string>());
  } catch (const std::invalid_argument& e) {
    throw std::runtime_error("field " + std::string(name) + ": " + e.what());
  }
}

}  // namespace

// Takes digits of either case and no separators; an empty string gives no bytes. For example "3f"
// gives 3 * 16 + 15 = 63.
Bytes from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd-length hex: " + std::string(hex));
  Bytes out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_digit(hex[i]);
    const int lo = hex_digit(hex[i + 1]);
    if (hi < 0 || lo < 0) throw std::invalid_argument("not hex: " + std::string(hex));
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0x0f]);
  }
  return out;
}

// The same seed and size give the same bytes on every run, so a failure can be reproduced.
Bytes pseudo_random_bytes(std::size_t size, std::uint64_t seed) {
  // splitmix64: fast, with no weak seeds; the bytes need only look unstructured to the cipher.
  Bytes out(size);
  std::uint64_t state = seed;
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < size; ++i) {
    // One 64-bit word serves eight output bytes, lowest byte first: byte 3 is bits 24 to 31. Index
    // 0 also lands here, so the seed itself is never output unmixed.
    if (i % 8 == 0) {
      state += 0x9e3779b97f4a7c15u;
      word = state;
      word = (word ^ (word >> 30)) * 0xbf58476d1ce4e5b9u;
      word = (word ^ (word >> 27)) * 0x94d049bb133111ebu;
      word ^= word >> 31;
    }
    out[i] = static_cast<std::uint8_t>(word >> (8 * (i % 8)));
  }
  return out;
}

std::filesystem::path vector_file(std::string_view name) {
  return std::filesystem::path(ZEMO_VECTOR_DIR) / name;
}

const std::string& RspRecord::at(std::string_view name) const {
  const auto it = fields.find(name);
  if (it == fields.end()) {
    throw std::out_of_range("record at line " + std::to_string(line) + " has no " +
                            std::string(name));
  }
  return it->second;
}

// A blank line, a comment or a section header ends the current record. Each record carries the
// section it stood in and the line number of its first field, for use in messages.
std::vector<RspRecord> read_rsp(const std::filesystem::path& path) {
  const std::string text = read_file(path);
  std::vector<RspRecord> records;
  std::string section;
  RspRecord current;
  // Does nothing for an empty record, so several blank lines in a row add no entries. The reset
  // gives the moved-from record a known state again.
  auto flush = [&] {
    if (!current.fields.empty()) records.push_back(std::move(current));
    current = RspRecord{};
  };

  std::size_t line_no = 0;
  std::size_t start = 0;
  // A last line without '\n' is still read, since a failed find is clamped to the text size. Then
  // start becomes size + 1 and the loop ends.
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = trim(std::string_view(text).substr(start, end - start));
    start = end + 1;
    ++line_no;

    if (line.empty() || line.front() == '#') {
      flush();
      continue;
    }
    if (line.front() == '[') {
      flush();
      // A lone "[" fails here, so the header has at least two characters and size() - 2 cannot
      // wrap around.
      if (line.back() != ']') {
        throw std::runtime_error(path.string() + ":" + std::to_string(line_no) + ": bad header");
      }
      section = std::string(line.substr(1, line.size() - 2));
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) {
      throw std::runtime_error(path.string() + ":" + std::to_string(line_no) + ": no '='");
    }
    if (current.fields.empty()) {
      current.section = section;
      current.line = line_no;
    }
    // Splits at the first '=', so "Len = 8" becomes "Len" and "8". Nothing after the '=' gives an
    // empty value.
    current.fields.emplace(std::string(trim(line.substr(0, eq))),
                           std::string(trim(line.substr(eq + 1))));
  }
  flush();
  return records;
}

// Returns copies in file order; the name must match exactly, without the brackets.
std::vector<RspRecord> rsp_section(const std::vector<RspRecord>& records,
                                   std::string_view section) {
  std::vector<RspRecord> out;
  for (const RspRecord& r : records) {
    if (r.section == section) out.push_back(r);
  }
  return out;
}

// Keeps only groups whose keySize equals key_bits. The path is added to parse errors alone; a
// missing member later on surfaces as the JSON library's own exception.
std::vector<WycheproofCase> read_wycheproof(const std::filesystem::path& path, int key_bits) {
  nlohmann::json root;
  try {
    root = nlohmann::json::parse(read_file(path));
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error(path.string() + ": " + e.what());
  }
  std::vector<WycheproofCase> cases;
  for (const auto& group : root.at("testGroups")) {
    if (group.at("keySize").get<int>() != key_bits) continue;
    for (const auto& test : group.at("tests")) {
      WycheproofCase c;
      c.tc_id = test.at("tcId").get<int>();
      c.comment = test.at("comment").get<std::string>();
      // Flags are optional in a test; without them the list stays as constructed.
      if (const auto flags = test.find("flags"); flags != test.end()) {
        c.flags = flags->get<std::vector<std::string>>();
      }
      try {
        c.key = hex_member(test, "key");
        c.iv = hex_member(test, "iv");
        c.msg = hex_member(test, "msg");
        c.ct = hex_member(test, "ct");
      } catch (const std::runtime_error& e) {
        throw std::runtime_error("tcId " + std::to_string(c.tc_id) + ": " + e.what());
      }
      c.result = test.at("result").get<std::string>();
      cases.push_back(std::move(c));
    }
  }
  return cases;
}

}  // namespace zemo::cipher::vectors
