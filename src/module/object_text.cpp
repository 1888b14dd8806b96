#include "module/object_text.hpp"

#include "module/error_record.hpp"
#include "module/fault.hpp"

namespace zemo::module {

namespace {

// A str as valid UTF-8, surrogates replaced; nothing when the encoding fails (memory).
std::optional<std::string> valid_utf8(PyObject* text) {
  PyRef encoded = PyRef::steal(PyUnicode_AsEncodedString(text, "utf-8", "surrogatepass"));
  if (!encoded) return std::nullopt;
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(encoded.get(), &data, &size) != 0) return std::nullopt;
  // The interpreter's own decoder replaces each maximal invalid subsequence by one U+FFFD.
  PyRef repaired = PyRef::steal(PyUnicode_DecodeUTF8(data, size, "replace"));
  if (!repaired) return std::nullopt;
  std::optional<Utf8Text> clean = utf8_of(repaired.get());
  if (!clean) return std::nullopt;
  return std::string(clean->text);
}

// str() of one attribute of `type`; nothing when a step fails with an Exception (dropped).
Expected<std::optional<std::string>> attribute_text(const PyRef& type, const char* name) {
  PyRef attribute = PyRef::steal(PyObject_GetAttrString(type.get(), name));
  PyRef text = attribute ? PyRef::steal(PyObject_Str(attribute.get())) : PyRef();
  std::optional<std::string> result = text ? valid_utf8(text.get()) : std::nullopt;
  if (!result) {
    if (std::optional<ErrorRecord> kept = drop_failure()) return *std::move(kept);
  }
  return result;
}

Expected<std::string> unprintable_text(const PyRef& object) {
  // Reading the attributes runs Python code (a metaclass's properties, their __str__), which
  // may give the object another class: the type is held for the reads.
  const PyRef type = PyRef::borrow(reinterpret_cast<PyObject*>(Py_TYPE(object.get())));
  Expected<std::optional<std::string>> module = attribute_text(type, "__module__");
  if (!module) return module.take_error();
  if (!module.value()) return std::string("<unprintable object>");
  Expected<std::optional<std::string>> name = attribute_text(type, "__name__");
  if (!name) return name.take_error();
  if (!name.value()) return std::string("<unprintable object>");
  return "<unprintable " + *module.value() + "." + *name.value() + " object>";
}

}  // namespace

std::optional<Utf8Text> utf8_of(PyObject* text) {
  PyRef bytes = PyRef::steal(PyUnicode_AsUTF8String(text));
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (!bytes || PyBytes_AsStringAndSize(bytes.get(), &data, &size) != 0) return std::nullopt;
  const std::string_view view(data, static_cast<std::size_t>(size));
  return Utf8Text{std::move(bytes), view};
}

Expected<std::string> object_text(PyRef object) {
  PyRef text = PyRef::steal(PyObject_Str(object.get()));
  if (!text) {
    ErrorRecord failure = ErrorRecord::capture();
    if (!failure.matches(PyExc_Exception)) return failure;
    std::move(failure).raise();
    PyErr_WriteUnraisable(object.get());
    return unprintable_text(object);
  }
  std::optional<std::string> result = valid_utf8(text.get());
  // A str always encodes with surrogatepass; only exhausted memory stops it.
  if (!result) throw_api_call_fault();
  return *std::move(result);
}

}  // namespace zemo::module
