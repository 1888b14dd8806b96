// An owning handle for one strong reference to an interpreter object.
//
// Every PyObject* the module holds lives in one of these, so that each early return and each
// C++ exception releases what it took. Whether a pointer arrives as a new reference or a
// borrowed one is said at the construction site: PyRef::steal or PyRef::borrow.
#pragma once

#include <Python.h>

#include <utility>

namespace zemo::module {

class PyRef {
 public:
  PyRef() noexcept = default;
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    PyRef old(std::move(*this));
    object_ = std::exchange(other.object_, nullptr);
    return *this;
  }
  ~PyRef() { Py_XDECREF(object_); }

  // Takes over a new reference (as interpreter calls return them); null is allowed.
  [[nodiscard]] static PyRef steal(PyObject* object) noexcept { return PyRef(object); }
  // Takes a reference of its own to a borrowed object; null is allowed.
  [[nodiscard]] static PyRef borrow(PyObject* object) noexcept {
    Py_XINCREF(object);
    return PyRef(object);
  }

  PyObject* get() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  // Hands the reference to the caller, as an entry point returns it or a stealing call takes it.
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }
  void reset() noexcept { PyRef old(std::move(*this)); }

 private:
  explicit PyRef(PyObject* object) noexcept : object_(object) {}
  PyObject* object_ = nullptr;
};

}  // namespace zemo::module
