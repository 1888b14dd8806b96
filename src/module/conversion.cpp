#include "module/conversion.hpp"

#include <algorithm>
#include <new>
#include <stdexcept>
#include <string>

#include "module/object_text.hpp"
#include "module/py_ref.hpp"

namespace zemo::module {

namespace {

bool has_type_flag(PyObject* object, unsigned long flag) noexcept {
  return (PyType_GetFlags(Py_TYPE(object)) & flag) != 0;
}

// The __qualname__ of the object's type, for the not-a-sequence message. A failure to read it
// is dropped for a placeholder, unless it is not an Exception (see drop_failure).
Expected<std::string> type_qualname(const PyRef& object) {
  const std::string unknown = "<failed to extract type name>";
  // A metaclass's __qualname__ is Python code, which may give the object another class.
  const PyRef type = PyRef::borrow(reinterpret_cast<PyObject*>(Py_TYPE(object.get())));
  PyRef name = PyRef::steal(PyObject_GetAttrString(type.get(), "__qualname__"));
  if (!name) {
    if (std::optional<ErrorRecord> kept = drop_failure()) return *std::move(kept);
    return unknown;
  }
  if (!has_type_flag(name.get(), Py_TPFLAGS_UNICODE_SUBCLASS)) return unknown;
  std::optional<Utf8Text> text = utf8_of(name.get());
  if (!text) {
    if (std::optional<ErrorRecord> kept = drop_failure()) return *std::move(kept);
    return unknown;
  }
  return std::string(text->text);
}

// The length the object reports is only a hint: it may fail (dropped) or be absurd (a lying
// __len__, a range of 10**18), so it is trusted only up to a bound, and a reservation the
// allocator still refuses is simply not made. A longer sequence grows its vector past the
// bound by doubling, a few copies at most, next to a Python object per item.
constexpr std::size_t trusted_length_hint = std::size_t{1} << 26;

std::optional<ErrorRecord> reserve_hint(ByteVector& bytes, const PyRef& object) {
  const Py_ssize_t hint = PySequence_Size(object.get());
  if (hint < 0) return drop_failure();
  try {
    bytes.reserve(std::min(static_cast<std::size_t>(hint), trusted_length_hint));
  } catch (const std::length_error&) {
  } catch (const std::bad_alloc&) {
  }
  return std::nullopt;
}

Expected<ByteVector> iterate_bytes(const PyRef& object) {
  ByteVector bytes;
  if (std::optional<ErrorRecord> kept = reserve_hint(bytes, object)) return *std::move(kept);
  PyRef iterator = PyRef::steal(PyObject_GetIter(object.get()));
  if (!iterator) return ErrorRecord::capture();
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
    Expected<std::uint8_t> byte = convert_byte(item);
    if (!byte) return byte.take_error();
    bytes.push_back(byte.value());
  }
  if (PyErr_Occurred() != nullptr) return ErrorRecord::capture();
  return bytes;
}

}  // namespace

Expected<std::uint8_t> convert_byte(const PyRef& item) {
  long value = 0;
  if (has_type_flag(item.get(), Py_TPFLAGS_LONG_SUBCLASS)) {
    // An int subclass converts by its integer value; its __index__ is not consulted.
    value = PyLong_AsLong(item.get());
  } else {
    PyRef index = PyRef::steal(PyNumber_Index(item.get()));
    if (!index) return ErrorRecord::capture();
    value = PyLong_AsLong(index.get());
  }
  if (value == -1 && PyErr_Occurred() != nullptr) return ErrorRecord::capture();
  if (value < 0 || value > 255) {
    return ErrorRecord::make(PyExc_OverflowError,
                             "out of range integral type conversion attempted");
  }
  return static_cast<std::uint8_t>(value);
}

ErrorRecord wrap_argument_error(std::string_view parameter_name, ErrorRecord error) {
  error.normalise();
  // Exactly TypeError: its subclasses carry meaning of their own and pass unchanged.
  if (error.type() != PyExc_TypeError) return error;

  std::string message = "argument '";
  message += parameter_name;
  message += "': ";
  // The instance is the record's; a reference of object_text's own outlives its __str__.
  Expected<std::string> text = object_text(PyRef::borrow(error.instance()));
  if (!text) return text.take_error();
  message += text.value();
  ErrorRecord wrapped = ErrorRecord::make(PyExc_TypeError, std::move(message));
  // The replacement stands in for the original: it takes over the cause, and the original
  // appears nowhere in the chain.
  wrapped.set_cause(error.cause());
  return wrapped;
}

Expected<ByteArgument> convert_byte_vector(const PyRef& object, std::string_view parameter_name) {
  // A str is a sequence too, but of characters: refused before the sequence test.
  if (has_type_flag(object.get(), Py_TPFLAGS_UNICODE_SUBCLASS)) {
    return wrap_argument_error(parameter_name,
                               ErrorRecord::make(PyExc_TypeError, std::string(str_refusal)));
  }
  if (PySequence_Check(object.get()) == 0) {
    Expected<std::string> type_name = type_qualname(object);
    if (!type_name) return type_name.take_error();
    std::string message = "'";
    message += type_name.value();
    message += "' object cannot be converted to 'Sequence'";
    return wrap_argument_error(parameter_name,
                               ErrorRecord::make(PyExc_TypeError, std::move(message)));
  }
  if (Py_TYPE(object.get()) == &PyBytes_Type) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(object.get(), &data, &size) != 0) {
      return wrap_argument_error(parameter_name, ErrorRecord::capture());
    }
    return ByteArgument::viewing(
        PyRef::borrow(object.get()),
        {reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(size)});
  }
  if (Py_TYPE(object.get()) == &PyByteArray_Type) {
    // Copied, not viewed: converting the next argument may run Python code that resizes or
    // rewrites this bytearray, and the bytes are the ones it held when it was converted.
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyByteArray_AsString(object.get()));
    const auto size = static_cast<std::size_t>(PyByteArray_Size(object.get()));
    return ByteArgument::owning(ByteVector(data, data + size));
  }
  Expected<ByteVector> bytes = iterate_bytes(object);
  if (!bytes) return wrap_argument_error(parameter_name, bytes.take_error());
  return ByteArgument::owning(std::move(bytes.value()));
}

}  // namespace zemo::module
