// Turning a bound argument into an owned byte vector.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "module/error_record.hpp"
#include "module/expected.hpp"

namespace zemo::module {

using ByteVector = std::vector<std::uint8_t>;

// A converted argument: the bytes of an exact `bytes` object, borrowed from it (immutable, and
// kept alive by the call's own argument tuple or dict), or an owned vector.
class ByteArgument {
 public:
  static ByteArgument borrowing(std::span<const std::uint8_t> view) noexcept {
    return ByteArgument(view, ByteVector());
  }
  static ByteArgument owning(ByteVector bytes) noexcept {
    return ByteArgument({}, std::move(bytes));
  }

  std::span<const std::uint8_t> bytes() const noexcept {
    return borrowed_ ? *borrowed_ : std::span<const std::uint8_t>(owned_);
  }

 private:
  ByteArgument(std::optional<std::span<const std::uint8_t>> borrowed, ByteVector owned) noexcept
      : borrowed_(borrowed), owned_(std::move(owned)) {}

  std::optional<std::span<const std::uint8_t>> borrowed_;
  ByteVector owned_;
};

// The sentence that follows "argument '{name}': " when a str is passed: a str is a sequence, but
// of characters, and guessing an encoding for it would hide a caller's mistake.
inline constexpr std::string_view str_refusal = "a str cannot be extracted into a byte vector";

// Any sequence (except str) whose items are integers from 0 to 255, as iterating it gives them.
// An exact `bytes` or `bytearray` is read straight from its buffer, which gives the same bytes
// without a Python object per item; every other type (subclasses included, whose iteration may
// be overridden) is iterated. Failures are already in their final form (see
// wrap_argument_error).
Expected<ByteArgument> convert_byte_vector(PyObject* object, std::string_view parameter_name);

// One sequence item: an int (or bool, or subclass) by its value, else by its __index__.
Expected<std::uint8_t> convert_byte(PyObject* item);

// The final form of a conversion failure: a plain TypeError gets the "argument '{name}': "
// prefix (and keeps its cause, but not itself); every other exception passes unchanged.
ErrorRecord wrap_argument_error(std::string_view parameter_name, ErrorRecord error);

}  // namespace zemo::module
