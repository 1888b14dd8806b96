#include "module/boundary.hpp"

#include "module/error_record.hpp"
#include "module/fault.hpp"

namespace zemo::module {

namespace {

// Created on first need and kept for the rest of the process, like the module itself. Read and
// written only under the interpreter lock.
constinit PyObject* internal_fault_class = nullptr;

constexpr const char* generic_fault_message = "internal fault in zemo_core";

}  // namespace

void raise_internal_fault(const char* message) noexcept {
  try {
    if (internal_fault_class == nullptr) {
      // A direct subclass of BaseException: a fault is a bug in the module, and handlers for
      // Exception, written for bad arguments and bad blobs, should not swallow it.
      internal_fault_class = PyErr_NewExceptionWithDoc(
          "zemo_core.InternalFault",
          "A fault inside zemo_core: a broken internal invariant, not a bad argument or blob.",
          PyExc_BaseException, nullptr);
      // Its creation failed, and that failure is pending: it is the exception raised.
      if (internal_fault_class == nullptr) return;
    }
    ErrorRecord::make(internal_fault_class,
                      message != nullptr && *message != '\0' ? message : generic_fault_message)
        .raise();
  } catch (...) {
    PyErr_NoMemory();
  }
}

}  // namespace zemo::module
