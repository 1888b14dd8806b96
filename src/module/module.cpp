// The module's face towards the interpreter: its definition, its function table, its
// initialisation and the decrypt_blob handler.
#include <Python.h>

#include <array>
#include <cstddef>
#include <string_view>

#include "module/binding.hpp"
#include "module/boundary.hpp"
#include "module/conversion.hpp"
#include "module/error_record.hpp"
#include "module/fault.hpp"
#include "module/key_passphrase.hpp"
#include "module/py_ref.hpp"
#include "module/result_memory.hpp"

namespace zemo::module {

namespace {

// One row of the function table.
struct MethodEntry {
  const char* name;
  int flags;
  PyCFunctionWithKeywords handler;
  // Text-signature form: "name(params)\n--\n\n" then the documentation proper.
  const char* doc;
};

constexpr std::string_view decrypt_blob_parameters[] = {"ciphertext", "iv"};

constexpr CallSignature decrypt_blob_signature{
    .function_name = "decrypt_blob",
    .positional_names = decrypt_blob_parameters,
    .keyword_only = {},
    .class_name = std::nullopt,
    .positional_only_count = 0,
    .required_positional_count = 2,
};

// The plaintext, decrypted straight into a new `bytes` of its exact size. The interpreter
// failing to make that object (memory exhausted) is a fault, not a failure of the arguments.
PyRef plaintext_bytes(const cipher::BlobDecryption& decryption) {
  const std::size_t size = decryption.plaintext_size();
  PyRef bytes = PyRef::steal(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
  if (!bytes) api_call_failed();
  // A fresh bytes object is the interpreter's to share only once it is returned; until then its
  // buffer is ours to fill.
  auto* data = reinterpret_cast<std::uint8_t*>(PyBytes_AsString(bytes.get()));
  prepare_for_bulk_write(data, size);
  decryption.write_plaintext({data, size});
  return bytes;
}

Expected<PyRef> decrypt_blob_body(PyObject* args, PyObject* kwargs) {
  std::array<PyObject*, decrypt_blob_signature.slot_count()> slots{};
  if (Expected<void> bound = bind_arguments(decrypt_blob_signature, args, kwargs, slots); !bound) {
    return bound.take_error();
  }
  // Binding borrows from the call's tuple and dict. The tuple cannot change, but on 3.8 a call
  // `decrypt_blob(**d)` hands over the caller's own dict, and Python code run while an argument
  // converts (an __iter__, a __len__) may empty it. Our own references keep both arguments, and
  // the buffer of a bytes argument read in place, alive to the end of the call.
  const PyRef ciphertext_object = PyRef::borrow(slots[0]);
  const PyRef iv_object = PyRef::borrow(slots[1]);
  Expected<ByteArgument> ciphertext =
      convert_byte_vector(ciphertext_object.get(), decrypt_blob_parameters[0]);
  if (!ciphertext) return ciphertext.take_error();
  Expected<ByteArgument> iv = convert_byte_vector(iv_object.get(), decrypt_blob_parameters[1]);
  if (!iv) return iv.take_error();

  // Checks first, with the padding read off the last block; only a blob that passes them gets
  // its result object.
  cipher::BlobDecryption decryption;
  if (const auto error =
          open_under_key_passphrase(decryption, ciphertext.value().bytes(), iv.value().bytes())) {
    return ErrorRecord::make(PyExc_RuntimeError, cipher::blob_error_message(*error));
  }
  return plaintext_bytes(decryption);
}

PyObject* decrypt_blob(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  return call_boundary([&] { return decrypt_blob_body(args, kwargs); });
}

constexpr MethodEntry function_table[] = {
    {"decrypt_blob", METH_VARARGS | METH_KEYWORDS, &decrypt_blob,
     "decrypt_blob(ciphertext, iv)\n--\n\n"},
};

// The interpreter keeps a pointer to each definition in its function object for the rest of the
// process, so they are static, filled at initialisation from the table above.
constinit PyMethodDef method_definitions[std::size(function_table)] = {};

constinit PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "zemo_core",
    "",  // present but empty: __doc__ is "", not None
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// The module made by the first successful initialisation. Never emptied: the module lives until
// the process ends, and its presence is what refuses a second initialisation.
constinit PyObject* module_cell = nullptr;

// The module's __all__ list, made on first need.
Expected<PyRef> export_list(PyObject* module) {
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (all) {
    // Only this initialisation writes __all__, and always as a list.
    if (!PyList_Check(all.get())) throw Fault("the module's __all__ is not a list");
    return all;
  }
  {
    ErrorRecord error = ErrorRecord::capture();
    if (!error.matches(PyExc_AttributeError)) return error;
  }
  PyRef fresh = PyRef::steal(PyList_New(0));
  if (!fresh) api_call_failed();
  if (PyObject_SetAttrString(module, "__all__", fresh.get()) != 0) return ErrorRecord::capture();
  return fresh;
}

Expected<void> add_function(PyObject* module, const MethodEntry& entry, PyMethodDef& definition) {
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return ErrorRecord::capture();
  // Cast through a plain function type: a keywords handler is stored in the definition's
  // PyCFunction field and called with its own signature, as METH_KEYWORDS says.
  definition = PyMethodDef{
      entry.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry.handler)),
      entry.flags, entry.doc};
  PyRef function = PyRef::steal(PyCFunction_NewEx(&definition, module, module_name.get()));
  module_name.reset();
  if (!function) return ErrorRecord::capture();

  PyRef name = PyRef::steal(PyObject_GetAttrString(function.get(), "__name__"));
  if (!name) return ErrorRecord::capture();
  Expected<PyRef> all = export_list(module);
  if (!all) return all.take_error();
  // The name enters __all__ before the attribute is set.
  if (PyList_Append(all.value().get(), name.get()) != 0) api_call_failed();
  if (PyObject_SetAttr(module, name.get(), function.get()) != 0) return ErrorRecord::capture();
  return {};
}

Expected<PyRef> initialise() {
  if (module_cell != nullptr) {
    return ErrorRecord::make(PyExc_ImportError,
                             "zemo_core can be initialised only once per interpreter process");
  }
  PyRef module = PyRef::steal(PyModule_Create2(&module_definition, 3));
  if (!module) return ErrorRecord::capture();
  for (std::size_t i = 0; i < std::size(function_table); ++i) {
    // On failure the new module is released and the cell stays empty: a later import starts
    // afresh.
    Expected<void> added = add_function(module.get(), function_table[i], method_definitions[i]);
    if (!added) return added.take_error();
  }
  module_cell = PyRef::borrow(module.get()).release();
  return module;
}

}  // namespace

}  // namespace zemo::module

// Exported whatever the interpreter's headers say. 3.8's PyMODINIT_FUNC carries no visibility
// attribute (3.9 added one); under the hidden default of this build the init function was then
// local, the version script could not export it, and the module built by a 3.8 pip could not be
// imported. (MSVC exports it through PyMODINIT_FUNC's dllexport in every version.)
#if defined(__GNUC__)
#pragma GCC visibility push(default)
#endif
PyMODINIT_FUNC PyInit_zemo_core();
#if defined(__GNUC__)
#pragma GCC visibility pop
#endif

PyMODINIT_FUNC PyInit_zemo_core() {
  return zemo::module::call_boundary([] { return zemo::module::initialise(); });
}
