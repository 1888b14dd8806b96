// A value or the ErrorRecord of the failure that prevented it.
#pragma once

#include <cassert>
#include <optional>
#include <utility>
#include <variant>

#include "module/error_record.hpp"

namespace zemo::module {

template <class T>
class [[nodiscard]] Expected {
 public:
  Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Expected(ErrorRecord error) : state_(std::in_place_index<1>, std::move(error)) {}

  explicit operator bool() const noexcept { return state_.index() == 0; }
  // Only on success.
  T& value() noexcept {
    assert(state_.index() == 0);
    return *std::get_if<0>(&state_);
  }
  // Only on failure; the record is moved out.
  ErrorRecord take_error() noexcept {
    assert(state_.index() == 1);
    return std::move(*std::get_if<1>(&state_));
  }

 private:
  std::variant<T, ErrorRecord> state_;
};

// Success with no value, or a failure.
template <>
class [[nodiscard]] Expected<void> {
 public:
  Expected() = default;
  Expected(ErrorRecord error) : error_(std::move(error)) {}

  explicit operator bool() const noexcept { return !error_.has_value(); }
  // Only on failure; the record is moved out.
  ErrorRecord take_error() noexcept {
    assert(error_.has_value());
    return std::move(*error_);
  }

 private:
  std::optional<ErrorRecord> error_;
};

}  // namespace zemo::module
