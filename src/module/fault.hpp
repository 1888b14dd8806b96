// Faults: failures that are not an ErrorRecord.
//
// A broken invariant, or an interpreter call failing where the module counts on success, is
// thrown as a C++ exception. The call boundary catches every one of them and raises
// zemo_core.InternalFault instead, so none crosses into the interpreter.
#pragma once

#include <stdexcept>

namespace zemo::module {

class Fault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// For an interpreter call that cannot fail short of memory running out (an empty list, the
// text of a message). Prints the pending exception, which clears it, and throws the fault
// "Python API call failed".
[[noreturn]] void throw_api_call_fault();

}  // namespace zemo::module
