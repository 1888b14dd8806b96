// ErrorRecord: a failure on its way to the interpreter.
//
// Nothing is set in the interpreter while a call is under way: every failure travels back as a
// value of this type and is raised once, at the call boundary. A record takes one of three
// forms, from the cheapest to the most concrete:
//   deferred   - an exception class and a UTF-8 message; no interpreter object exists yet;
//   captured   - the interpreter's pending exception (type, value, traceback), taken off it
//                right after an interpreter call reported failure;
//   normalised - type, exception instance and traceback, made from either of the others when
//                the exception has to be looked into (its message, its cause).
// All of it runs with the interpreter lock held, dropping a record included.
#pragma once

#include <Python.h>

#include <optional>
#include <string>

#include "module/py_ref.hpp"

namespace zemo::module {

class ErrorRecord {
 public:
  // A deferred record. `type` is an exception class; `message` is UTF-8.
  static ErrorRecord make(PyObject* type, std::string message);

  // Takes the interpreter's pending exception off it, after a call that reported failure. With
  // nothing pending, a SystemError saying so, since the failure must not go unreported.
  static ErrorRecord capture();

  ErrorRecord(ErrorRecord&&) noexcept = default;
  ErrorRecord& operator=(ErrorRecord&&) noexcept = default;

  // Makes the exception instance now, as the interpreter would when raising it.
  void normalise();

  // The exception class (borrowed).
  PyObject* type() const noexcept { return type_.get(); }
  // Whether the exception is an instance of `exception_class` or of a subclass of it.
  bool matches(PyObject* exception_class) const noexcept;
  // The instance, after normalise() (borrowed).
  PyObject* instance() const noexcept { return value_.get(); }
  // The instance's __cause__, or null; normalises first.
  PyRef cause();
  // Sets the instance's __cause__ (null clears it and, as always, suppresses the context).
  void set_cause(PyRef cause);

  // Makes the record the interpreter's pending exception. Deferred records are raised with
  // PyErr_SetObject, so an exception being handled becomes their __context__; the other forms
  // are put back exactly as they were taken.
  void raise() &&;

 private:
  enum class Form { deferred, captured, normalised };

  ErrorRecord(Form form, PyRef type) noexcept : form_(form), type_(std::move(type)) {}

  Form form_;
  PyRef type_;
  PyRef value_;
  PyRef traceback_;
  std::string message_;
};

// After an interpreter call whose failure the module may drop (a length hint, an object's text
// for a message): takes the pending exception off the interpreter and discards it when it is an
// Exception. Anything else (KeyboardInterrupt, SystemExit, GeneratorExit, a class derived
// straight from BaseException) belongs to the user or to the interpreter, not to the object
// that raised it, and comes back as the record that ends the call.
std::optional<ErrorRecord> drop_failure();

}  // namespace zemo::module
