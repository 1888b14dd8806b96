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
#include "module/py_ref.hpp"

namespace zemo::module {

using ByteVector = std::vector<std::uint8_t>;

// A converted argument: the bytes of an exact `bytes` object, read in place (it is immutable,
// and the argument holds a reference of its own to it), or an owned vector.
class ByteArgument {
 public:
  static ByteArgument viewing(PyRef bytes_object, std::span<const std::uint8_t> view) noexcept {
    return ByteArgument(std::move(bytes_object), view, ByteVector());
  }
  static ByteArgument owning(ByteVector bytes) noexcept {
    return ByteArgument(PyRef(), {}, std::move(bytes));
  }

  std::span<const std::uint8_t> bytes() const noexcept {
    return viewed_ ? *viewed_ : std::span<const std::uint8_t>(owned_);
  }

 private:
  ByteArgument(PyRef holder, std::optional<std::span<const std::uint8_t>> viewed,
               ByteVector owned) noexcept
      : holder_(std::move(holder)), viewed_(viewed), owned_(std::move(owned)) {}

  PyRef holder_;
  std::optional<std::span<const std::uint8_t>> viewed_;
  ByteVector owned_;
};

// The sentence that follows "argument '{name}': " when a str is passed: a str is a sequence, but
// of characters, and guessing an encoding for it would hide a caller's mistake.
inline constexpr std::string_view str_refusal = "a str cannot be extracted into a byte vector";

// Any sequence (except str) whose items are integers from 0 to 255, as iterating it gives them.
// An exact `bytes` or `bytearray` is read straight from its buffer, which gives the same bytes
// without a Python object per item; every other type (subclasses included, whose iteration may
// be overridden) is iterated. Failures are already in their final form (see
// wrap_argument_error). The object's own __len__, __iter__ and items' __index__ run here, and may
// drop every other reference to it: the caller's reference is what keeps it alive.
Expected<ByteArgument> convert_byte_vector(const PyRef& object, std::string_view parameter_name);

// One sequence item: an int (or bool, or subclass) by its value, else by its __index__.
Expected<std::uint8_t> convert_byte(const PyRef& item);

// The final form of a conversion failure: a plain TypeError gets the "argument '{name}': "
// prefix (and keeps its cause, but not itself); every other exception passes unchanged.
ErrorRecord wrap_argument_error(std::string_view parameter_name, ErrorRecord error);

}  // namespace zemo::module
