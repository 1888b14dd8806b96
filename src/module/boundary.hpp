// The call boundary: the one place where failures become interpreter exceptions.
#pragma once

#include <Python.h>

#include <exception>
#include <new>

#include "module/expected.hpp"
#include "module/py_ref.hpp"

namespace zemo::module {

// Raises zemo_core.InternalFault with `message` (a generic one when null), creating the class
// on first need.
void raise_internal_fault(const char* message) noexcept;

// Runs `body` (returning Expected<PyRef>) with the interpreter lock held, and gives the
// interpreter what an entry point must: a new reference with no exception pending, or null with
// exactly one exception pending. Every reference the body took is released by its own handles
// before this returns.
template <class Body>
PyObject* call_boundary(Body&& body) noexcept {
  try {
    Expected<PyRef> result = body();
    if (result) return result.value().release();
    result.take_error().raise();
    return nullptr;
  } catch (const std::bad_alloc&) {
    // A buffer the module could not allocate is what MemoryError is for.
    PyErr_NoMemory();
  } catch (const std::exception& fault) {
    raise_internal_fault(fault.what());
  } catch (...) {
    raise_internal_fault(nullptr);
  }
  return nullptr;
}

}  // namespace zemo::module
