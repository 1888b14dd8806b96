// Turning a bound argument into an owned byte vector.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "module/error_record.hpp"
#include "module/expected.hpp"

namespace zemo::module {

using ByteVector = std::vector<std::uint8_t>;

// The sentence that follows "argument '{name}': " when a str is passed: a str is a sequence, but
// of characters, and guessing an encoding for it would hide a caller's mistake.
inline constexpr std::string_view str_refusal = "a str cannot be extracted into a byte vector";

// Any sequence (except str) whose items are integers from 0 to 255, iterated item by item.
// Failures are already in their final form (see wrap_argument_error).
Expected<ByteVector> convert_byte_vector(PyObject* object, std::string_view parameter_name);

// One sequence item: an int (or bool, or subclass) by its value, else by its __index__.
Expected<std::uint8_t> convert_byte(PyObject* item);

// The final form of a conversion failure: a plain TypeError gets the "argument '{name}': "
// prefix (and keeps its cause, but not itself); every other exception passes unchanged.
ErrorRecord wrap_argument_error(std::string_view parameter_name, ErrorRecord error);

}  // namespace zemo::module
