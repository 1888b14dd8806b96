#include "module/object_text.hpp"

#include <optional>

#include "module/error_record.hpp"
#include "module/fault.hpp"
#include "module/py_ref.hpp"

namespace zemo::module {

namespace {

// A str as valid UTF-8, surrogates replaced; nothing when the encoding fails.
std::optional<std::string> utf8_text(PyObject* text) {
  PyRef encoded = PyRef::steal(PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass"));
  if (!encoded) return std::nullopt;
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(encoded.get(), &data, &size) != 0) return std::nullopt;
  // The interpreter's own decoder replaces each maximal invalid subsequence by one U+FFFD.
  PyRef repaired = PyRef::steal(PyUnicode_DecodeUTF8(data, size, "replace"));
  if (!repaired) return std::nullopt;
  PyRef clean = PyRef::steal(PyUnicode_AsUTF8String(repaired.get()));
  if (!clean || PyBytes_AsStringAndSize(clean.get(), &data, &size) != 0) return std::nullopt;
  return std::string(data, static_cast<std::size_t>(size));
}

// str() of one attribute of `type`, or nothing if any step fails (its exception is dropped).
std::optional<std::string> attribute_text(PyObject* type, const char* name) {
  PyRef attribute = PyRef::steal(PyObject_GetAttrString(type, name));
  PyRef text = attribute ? PyRef::steal(PyObject_Str(attribute.get())) : PyRef();
  std::optional<std::string> result = text ? utf8_text(text.get()) : std::nullopt;
  if (!result) PyErr_Clear();
  return result;
}

std::string unprintable_text(PyObject* object) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(object));
  const std::optional<std::string> module = attribute_text(type, "__module__");
  const std::optional<std::string> name = module ? attribute_text(type, "__name__") : std::nullopt;
  if (!module || !name) return "<unprintable object>";
  return "<unprintable " + *module + "." + *name + " object>";
}

}  // namespace

std::string object_text(PyObject* object) {
  PyRef text = PyRef::steal(PyObject_Str(object));
  if (!text) {
    ErrorRecord::capture().raise();
    PyErr_WriteUnraisable(object);
    return unprintable_text(object);
  }
  std::optional<std::string> result = utf8_text(text.get());
  // A str always encodes with surrogatepass; only exhausted memory stops it.
  if (!result) api_call_failed();
  return *std::move(result);
}

}  // namespace zemo::module
