// The module's face towards the interpreter: its definition, its function table, its
// initialisation and the decrypt_blob handler.
#include <Python.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <string_view>

#include "module/binding.hpp"
#include "module/boundary.hpp"
#include "module/conversion.hpp"
#include "module/decryption.hpp"
#include "module/error_record.hpp"
#include "module/fault.hpp"
#include "module/py_ref.hpp"
#include "module/recursion_level.hpp"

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

Expected<PyRef> decrypt_blob_body(PyObject* args, PyObject* kwargs) {
  std::array<PyRef, decrypt_blob_signature.slot_count()> slots;
  if (Expected<void> bound = bind_arguments(decrypt_blob_signature, args, kwargs, slots); !bound) {
    return bound.take_error();
  }
  Expected<ByteArgument> ciphertext = convert_byte_vector(slots[0], decrypt_blob_parameters[0]);
  if (!ciphertext) return ciphertext.take_error();
  Expected<ByteArgument> iv = convert_byte_vector(slots[1], decrypt_blob_parameters[1]);
  if (!iv) return iv.take_error();

  return decrypt_to_bytes(ciphertext.value().bytes(), iv.value().bytes());
}

PyObject* decrypt_blob(PyObject* /*module*/, PyObject* args, PyObject* kwargs) {
  return call_boundary([&]() -> Expected<PyRef> {
    // Converting an argument runs its Python code, which may call decrypt_blob again.
    const RecursionLevel level(" while calling a Python object");
    if (level.refused()) return ErrorRecord::capture();
    return decrypt_blob_body(args, kwargs);
  });
}

constexpr MethodEntry function_table[] = {
    {"decrypt_blob", METH_VARARGS | METH_KEYWORDS, &decrypt_blob,
     "decrypt_blob(ciphertext, iv)\n--\n\n"},
};

// The interpreter keeps a pointer to each definition in its function object for the rest of the
// process, so they are static, filled at initialisation from the table above.
constinit PyMethodDef method_definitions[std::size(function_table)] = {};

// The module made by the last successful initialisation, for as long as it lives: its identity
// only, never used as an object (it may belong to another interpreter). Its presence refuses a
// second initialisation. A module that its import never handed out dies (a subinterpreter that
// refuses single-phase modules does so only after this initialisation has run), and so does one
// whose interpreter ends: either way the cell empties, and a later import can succeed. Atomic,
// because an isolated subinterpreter runs under a lock of its own.
constinit std::atomic<void*> live_module{nullptr};

void forget_module(void* module) noexcept {
  void* expected = module;
  live_module.compare_exchange_strong(expected, nullptr);
}

constinit PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "zemo_core",
    "",  // present but empty: __doc__ is "", not None
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    &forget_module,
};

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
  if (!fresh) throw_api_call_fault();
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
  if (PyList_Append(all.value().get(), name.get()) != 0) throw_api_call_fault();
  if (PyObject_SetAttr(module, name.get(), function.get()) != 0) return ErrorRecord::capture();
  return {};
}

ErrorRecord second_initialisation() {
  return ErrorRecord::make(PyExc_ImportError,
                           "zemo_core can be initialised only once per interpreter process");
}

Expected<PyRef> initialise() {
  if (live_module.load() != nullptr) {
    // A module that nothing reaches any more does not count. 3.13 keeps the one it made for a
    // subinterpreter only in a reference cycle (module, its function, the module again); a
    // collection frees it, and freeing it empties the cell.
    PyGC_Collect();
    if (live_module.load() != nullptr) return second_initialisation();
  }
  PyRef module = PyRef::steal(PyModule_Create2(&module_definition, PYTHON_ABI_VERSION));
  if (!module) return ErrorRecord::capture();
  for (std::size_t i = 0; i < std::size(function_table); ++i) {
    // On failure the new module is released and the cell stays empty: a later import starts
    // afresh.
    Expected<void> added = add_function(module.get(), function_table[i], method_definitions[i]);
    if (!added) return added.take_error();
  }
  // Another interpreter's initialisation may have finished meanwhile; the first one stands.
  void* expected = nullptr;
  if (!live_module.compare_exchange_strong(expected, module.get())) return second_initialisation();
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
