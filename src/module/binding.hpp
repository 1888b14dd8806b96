// Matching a call's positional tuple and keyword dictionary to a function's parameters.
#pragma once

#include <Python.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "module/expected.hpp"
#include "module/py_ref.hpp"

namespace zemo::module {

struct KeywordOnlyParameter {
  std::string_view name;
  bool required;
};

// The parameters of one published function. Constant data; names are unique within it, and
// both counts are at most the number of positional names.
struct CallSignature {
  std::string_view function_name;
  // Parameters that may be given by position, in declaration order.
  std::span<const std::string_view> positional_names;
  // Parameters that may only be given by keyword, in declaration order.
  std::span<const KeywordOnlyParameter> keyword_only;
  // The owning class of a method; none for a module-level function.
  std::optional<std::string_view> class_name;
  // The first this-many positional names may not be given by keyword.
  std::size_t positional_only_count;
  // The first this-many positional names must be supplied, by position or by keyword.
  std::size_t required_positional_count;

  constexpr std::size_t slot_count() const noexcept {
    return positional_names.size() + keyword_only.size();
  }
};

// "name()" or "Class.name()", as messages name the callable.
std::string display_name(const CallSignature& signature);

// 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
std::string join_parameter_names(std::span<const std::string_view> names);

// Fills `slots` (one per positional name, then one per keyword-only parameter; all empty on
// entry) from `args` (a tuple) and `kwargs` (a dict, or null). Each slot owns its reference,
// since the dict does not keep its contents alive for the call: on 3.8 `f(**d)` hands over the
// caller's own dict, and from 3.9 a mapping's contents arrive in a fresh dict that Python code
// can reach and empty (a key's __str__ here, an argument's __len__ or __iter__ in conversion).
Expected<void> bind_arguments(const CallSignature& signature, PyObject* args, PyObject* kwargs,
                              std::span<PyRef> slots);

}  // namespace zemo::module
