/*
 * Turns a failed interpreter call into a C++ exception.
 */
#include <Python.h>

#include "module/fault.hpp"

namespace zemo::module {

void throw_api_call_fault() {
  // PyErr_Print must not run without a pending exception.
  if (PyErr_Occurred() != nullptr) PyErr_Print();
  throw Fault("Python API call failed");
}

}  // namespace zemo::module
