#include "module/error_record.hpp"

#include "module/fault.hpp"

namespace zemo::module {

namespace {

// PyErr_Fetch, PyErr_NormalizeException and PyErr_Restore are what 3.8's stable ABI offers for
// moving an exception in and out of the interpreter; their successors arrived in 3.12.
void fetch(PyRef& type, PyRef& value, PyRef& traceback) noexcept {
  PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
  PyErr_Fetch(&t, &v, &tb);
  type = PyRef::steal(t);
  value = PyRef::steal(v);
  traceback = PyRef::steal(tb);
}

}  // namespace

ErrorRecord ErrorRecord::make(PyObject* type, std::string message) {
  ErrorRecord record(Form::deferred, PyRef::borrow(type));
  record.message_ = std::move(message);
  return record;
}

ErrorRecord ErrorRecord::capture() {
  ErrorRecord record(Form::captured, PyRef());
  fetch(record.type_, record.value_, record.traceback_);
  if (!record.type_) {
    return make(PyExc_SystemError, "attempted to fetch exception but none was set");
  }
  return record;
}

void ErrorRecord::normalise() {
  if (form_ == Form::normalised) return;
  if (form_ == Form::deferred) {
    // Raising and fetching it back makes the instance exactly as raise() would have made it,
    // __context__ included.
    std::move(*this).raise();
    fetch(type_, value_, traceback_);
    message_.clear();
    if (!type_) throw Fault("exception vanished while it was being made");
  }
  PyObject* t = type_.release();
  PyObject* v = value_.release();
  PyObject* tb = traceback_.release();
  PyErr_NormalizeException(&t, &v, &tb);
  if (tb != nullptr && v != nullptr) PyException_SetTraceback(v, tb);
  type_ = PyRef::steal(t);
  value_ = PyRef::steal(v);
  traceback_ = PyRef::steal(tb);
  form_ = Form::normalised;
}

bool ErrorRecord::matches(PyObject* exception_class) const noexcept {
  return PyErr_GivenExceptionMatches(type_.get(), exception_class) != 0;
}

PyRef ErrorRecord::cause() {
  normalise();
  return PyRef::steal(PyException_GetCause(value_.get()));
}

void ErrorRecord::set_cause(PyRef cause) {
  normalise();
  PyException_SetCause(value_.get(), cause.release());
}

void ErrorRecord::raise() && {
  if (form_ == Form::deferred) {
    PyRef text = PyRef::steal(
        PyUnicode_FromStringAndSize(message_.data(), static_cast<Py_ssize_t>(message_.size())));
    // Without memory for the text, the MemoryError that says so is the exception raised.
    if (text) PyErr_SetObject(type_.get(), text.get());
    return;
  }
  PyErr_Restore(type_.release(), value_.release(), traceback_.release());
}

std::optional<ErrorRecord> drop_failure() {
  ErrorRecord failure = ErrorRecord::capture();
  if (failure.matches(PyExc_Exception)) return std::nullopt;
  return failure;
}

}  // namespace zemo::module
