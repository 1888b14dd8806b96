#include "vectors.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace zemo::cipher::vectors {

namespace {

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

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

// Just enough JSON for the Wycheproof files: objects, arrays, strings, numbers and literals.
// Objects keep their members in file order as parallel key/value lists, which avoids a
// container of an incomplete type and keeps lookups trivially simple for these small objects.
struct Json {
  enum class Kind { null, boolean, number, string, array, object };
  Kind kind = Kind::null;
  bool boolean = false;
  double number = 0;
  std::string string;
  std::vector<Json> items;        // array elements, or object member values
  std::vector<std::string> keys;  // object member names, parallel to `items`

  const Json* find(std::string_view key) const {
    if (kind != Kind::object) return nullptr;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == key) return &items[i];
    }
    return nullptr;
  }
  const Json& at(std::string_view key) const {
    const Json* member = find(key);
    if (member == nullptr) throw std::runtime_error("JSON member missing: " + std::string(key));
    return *member;
  }
  const std::string& as_string() const {
    if (kind != Kind::string) throw std::runtime_error("JSON value is not a string");
    return string;
  }
  double as_number() const {
    if (kind != Kind::number) throw std::runtime_error("JSON value is not a number");
    return number;
  }
  const std::vector<Json>& as_array() const {
    if (kind != Kind::array) throw std::runtime_error("JSON value is not an array");
    return items;
  }
};

class JsonParser {
 public:
  explicit JsonParser(std::string_view text) : text_(text) {}

  Json parse_document() {
    Json value = parse_value();
    skip_space();
    if (pos_ != text_.size()) fail("trailing characters");
    return value;
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error("JSON: " + what + " at offset " + std::to_string(pos_));
  }

  void skip_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' ||
                                   text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }

  char peek() {
    skip_space();
    if (pos_ >= text_.size()) fail("unexpected end");
    return text_[pos_];
  }

  void expect(char c) {
    if (peek() != c) fail(std::string("expected '") + c + "'");
    ++pos_;
  }

  bool consume_literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  Json parse_value() {
    Json value;
    const char c = peek();
    if (c == '{') {
      value.kind = Json::Kind::object;
      ++pos_;
      if (peek() == '}') {
        ++pos_;
        return value;
      }
      for (;;) {
        if (peek() != '"') fail("expected member name");
        value.keys.push_back(parse_string());
        expect(':');
        value.items.push_back(parse_value());
        if (peek() == ',') {
          ++pos_;
          continue;
        }
        expect('}');
        return value;
      }
    }
    if (c == '[') {
      value.kind = Json::Kind::array;
      ++pos_;
      if (peek() == ']') {
        ++pos_;
        return value;
      }
      for (;;) {
        value.items.push_back(parse_value());
        if (peek() == ',') {
          ++pos_;
          continue;
        }
        expect(']');
        return value;
      }
    }
    if (c == '"') {
      value.kind = Json::Kind::string;
      value.string = parse_string();
      return value;
    }
    if (consume_literal("true")) {
      value.kind = Json::Kind::boolean;
      value.boolean = true;
      return value;
    }
    if (consume_literal("false")) {
      value.kind = Json::Kind::boolean;
      return value;
    }
    if (consume_literal("null")) return value;
    return parse_number();
  }

  Json parse_number() {
    const std::size_t start = pos_;
    while (pos_ < text_.size() &&
           std::string_view("+-.eE0123456789").find(text_[pos_]) != std::string_view::npos) {
      ++pos_;
    }
    if (pos_ == start) fail("unexpected character");
    Json value;
    value.kind = Json::Kind::number;
    try {
      value.number = std::stod(std::string(text_.substr(start, pos_ - start)));
    } catch (const std::exception&) {
      fail("bad number");
    }
    return value;
  }

  std::string parse_string() {
    expect('"');
    std::string out;
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return out;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (pos_ >= text_.size()) break;
      const char e = text_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out.push_back(e);
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          // Comments are the only free text in these files; an escaped character in one is
          // kept as its code point when ASCII and as '?' otherwise, which is all a failure
          // message needs.
          if (pos_ + 4 > text_.size()) fail("short \\u escape");
          unsigned code = 0;
          for (int i = 0; i < 4; ++i) {
            const int d = hex_digit(text_[pos_++]);
            if (d < 0) fail("bad \\u escape");
            code = code * 16 + static_cast<unsigned>(d);
          }
          out.push_back(code < 0x80 ? static_cast<char>(code) : '?');
          break;
        }
        default:
          fail("bad escape");
      }
    }
    fail("unterminated string");
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

Bytes hex_member(const Json& test, std::string_view name) {
  try {
    return from_hex(test.at(name).as_string());
  } catch (const std::invalid_argument& e) {
    throw std::runtime_error("field " + std::string(name) + ": " + e.what());
  }
}

}  // namespace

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

Bytes pseudo_random_bytes(std::size_t size, std::uint64_t seed) {
  // splitmix64: fast, with no weak seeds; the bytes need only look unstructured to the cipher.
  Bytes out(size);
  std::uint64_t state = seed;
  std::uint64_t word = 0;
  for (std::size_t i = 0; i < size; ++i) {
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

std::optional<std::filesystem::path> testdata_dir() {
#ifdef ZEMO_TESTDATA_DIR
  const std::filesystem::path dir(ZEMO_TESTDATA_DIR);
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return dir;
#endif
  return std::nullopt;
}

const std::string& RspRecord::at(std::string_view name) const {
  const auto it = fields.find(name);
  if (it == fields.end()) {
    throw std::out_of_range("record at line " + std::to_string(line) + " has no " +
                            std::string(name));
  }
  return it->second;
}

std::vector<RspRecord> read_rsp(const std::filesystem::path& path) {
  const std::string text = read_file(path);
  std::vector<RspRecord> records;
  std::string section;
  RspRecord current;
  auto flush = [&] {
    if (!current.fields.empty()) records.push_back(std::move(current));
    current = RspRecord{};
  };

  std::size_t line_no = 0;
  std::size_t start = 0;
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
    current.fields.emplace(std::string(trim(line.substr(0, eq))),
                           std::string(trim(line.substr(eq + 1))));
  }
  flush();
  return records;
}

std::vector<RspRecord> rsp_section(const std::vector<RspRecord>& records,
                                   std::string_view section) {
  std::vector<RspRecord> out;
  for (const RspRecord& r : records) {
    if (r.section == section) out.push_back(r);
  }
  return out;
}

std::vector<WycheproofCase> read_wycheproof(const std::filesystem::path& path, int key_bits) {
  const std::string text = read_file(path);
  const Json root = JsonParser(text).parse_document();
  std::vector<WycheproofCase> cases;
  for (const Json& group : root.at("testGroups").as_array()) {
    if (group.at("keySize").as_number() != key_bits) continue;
    for (const Json& test : group.at("tests").as_array()) {
      WycheproofCase c;
      c.tc_id = static_cast<int>(test.at("tcId").as_number());
      c.comment = test.at("comment").as_string();
      if (const Json* flags = test.find("flags")) {
        for (const Json& flag : flags->as_array()) c.flags.push_back(flag.as_string());
      }
      try {
        c.key = hex_member(test, "key");
        c.iv = hex_member(test, "iv");
        c.msg = hex_member(test, "msg");
        c.ct = hex_member(test, "ct");
      } catch (const std::runtime_error& e) {
        throw std::runtime_error("tcId " + std::to_string(c.tc_id) + ": " + e.what());
      }
      c.result = test.at("result").as_string();
      cases.push_back(std::move(c));
    }
  }
  return cases;
}

}  // namespace zemo::cipher::vectors
