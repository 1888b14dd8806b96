// Counting native re-entry against the interpreter's recursion limit, where the interpreter
// offers it: the stable ABI of 3.9 does, that of 3.8 (the module's) does not.
#pragma once

namespace zemo::module {

// One level of the interpreter's recursion check (Py_EnterRecursiveCall, in the stable ABI
// from 3.9) for as long as the object lives. A native function that runs Python code which may
// call it again nests C frames without bound; counting its levels makes deep nesting end in
// RecursionError rather than a stack overflow. On 3.8 nothing is counted.
class RecursionLevel {
 public:
  // `where` completes the message "maximum recursion depth exceeded".
  explicit RecursionLevel(const char* where) noexcept;
  ~RecursionLevel();
  RecursionLevel(const RecursionLevel&) = delete;
  RecursionLevel& operator=(const RecursionLevel&) = delete;

  // The interpreter refused the level: its RecursionError is pending.
  bool refused() const noexcept { return state_ == State::refused; }

 private:
  enum class State { uncounted, entered, refused };
  State state_;
};

}  // namespace zemo::module
