// Binding against signatures other than decrypt_blob's, the call boundary and its faults, run
// inside an embedded interpreter.
#include <Python.h>
#include <gtest/gtest.h>

#include <array>
#include <new>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "module/binding.hpp"
#include "module/boundary.hpp"
#include "module/error_record.hpp"
#include "module/fault.hpp"
#include "module/py_ref.hpp"

namespace zemo::module {
namespace {

// The environment's SetUp runs once, after googletest has built the parameterised cases and before
// the first test. Python objects can therefore be made inside test bodies but not in static
// tables, which is why the cases below carry their arguments as text.
class Interpreter : public ::testing::Environment {
 public:
  // Zero leaves Python's signal handlers uninstalled, so Ctrl-C still stops the test program in
  // the usual way.
  void SetUp() override { Py_InitializeEx(0); }
};

// Registration happens during static initialisation, ahead of RUN_ALL_TESTS. Googletest takes
// ownership of the object, so nothing here may delete it.
const auto* const interpreter = ::testing::AddGlobalTestEnvironment(new Interpreter);

// Evaluates a Python expression; the tests build their argument tuples and dicts this way.
PyRef eval(const char* expression) {
  // A new dict per call keeps one expression from seeing names left by another.
  PyRef globals = PyRef::steal(PyDict_New());
  // PyEval_GetBuiltins returns a borrowed reference and the dict takes its own, so this one must
  // not be wrapped in PyRef::steal.
  PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
  PyRef code = PyRef::steal(Py_CompileString(expression, "<test>", Py_eval_input));
  // PyErr_Print also clears the error, so a mistyped expression shows up on stderr and as an empty
  // PyRef, not as an exception that a later check would blame on the binding.
  if (!code) {
    PyErr_Print();
    return {};
  }
  PyRef result = PyRef::steal(PyEval_EvalCode(code.get(), globals.get(), globals.get()));
  if (!result) PyErr_Print();
  return result;
}

std::string utf8(PyObject* text) {
  // Strict UTF-8 encoding fails on a lone surrogate and returns null, hence the test before the
  // bytes are read.
  PyRef bytes = PyRef::steal(PyUnicode_AsUTF8String(text));
  return bytes ? std::string(PyBytes_AsString(bytes.get())) : std::string("<not text>");
}

// Owns its three references. All three are empty when no exception was pending, which is how a
// test recognises success.
struct Pending {
  PyRef type, value, traceback;
};

// Takes the pending exception off the interpreter, normalised.
Pending take_pending() {
  PyObject *t = nullptr, *v = nullptr, *tb = nullptr;
  // Fetching clears the interpreter's error indicator and hands over owned references. Normalising
  // may replace the pointers, so they are wrapped in PyRef only afterwards; it also makes the
  // value a real exception instance, whose args and text can then be read.
  PyErr_Fetch(&t, &v, &tb);
  PyErr_NormalizeException(&t, &v, &tb);
  return {PyRef::steal(t), PyRef::steal(v), PyRef::steal(tb)};
}

std::string text_of(PyObject* object) {
  PyRef text = PyRef::steal(PyObject_Str(object));
  return text ? utf8(text.get()) : std::string("<str failed>");
}

// The exception a failed binding raises: "TypeError: message", or "ok" on success.
std::string bind_outcome(const CallSignature& signature, const char* args, const char* kwargs,
                         std::vector<PyRef>& slots) {
  PyRef a = eval(args);
  // An empty PyRef passes a null kwargs pointer to bind_arguments, the form of a call without
  // keywords, as distinct from an empty dict.
  PyRef k = kwargs != nullptr ? eval(kwargs) : PyRef();
  slots.clear();
  // The binder fills slots that already exist, one per parameter: method_signature needs 3
  // positional and 3 keyword-only, so 6. Clearing first drops references left from an earlier
  // call.
  slots.resize(signature.slot_count());
  Expected<void> bound = bind_arguments(signature, a.get(), k.get(), slots);
  if (bound) return "ok";
  // A failed bind comes back as a record. Raising it sets the Python exception, and take_pending
  // removes it again, so the caller finds the interpreter without one.
  bound.take_error().raise();
  Pending pending = take_pending();
  PyRef name = PyRef::steal(PyObject_GetAttrString(pending.type.get(), "__name__"));
  return utf8(name.get()) + ": " + text_of(pending.value.get());
}

constexpr std::string_view method_positional[] = {"a", "b", "c"};
// The flag says whether the parameter is required. The optional one sits between the two required
// ones, so a report of missing names has to step over it: 'k' and 'm', without 'opt'.
constexpr KeywordOnlyParameter method_keyword_only[] = {{"k", true}, {"opt", false}, {"m", true}};

// A method with every kind of parameter: a is positional-only, b is required, c optional;
// k and m are required keyword-only, opt is optional.
constexpr CallSignature method_signature{
    .function_name = "method",
    .positional_names = method_positional,
    .keyword_only = method_keyword_only,
    .class_name = "Klass",
    .positional_only_count = 1,
    .required_positional_count = 2,
};

// Three required names are the fewest that bring out the comma-separated form, 'x', 'y', and 'z'.
constexpr std::string_view three_names[] = {"x", "y", "z"};
constexpr CallSignature three_required{
    .function_name = "f",
    .positional_names = three_names,
    .keyword_only = {},
    .class_name = std::nullopt,
    .positional_only_count = 0,
    .required_positional_count = 3,
};

constexpr CallSignature no_parameters{
    .function_name = "g",
    .positional_names = {},
    .keyword_only = {},
    .class_name = std::nullopt,
    .positional_only_count = 0,
    .required_positional_count = 0,
};

// One call and its exact result. Both args and kwargs are Python source, evaluated when the test
// runs.
struct BindCase {
  const CallSignature* signature;
  const char* args;
  const char* kwargs;  // null: the call had no keywords
  const char* outcome;
};

// Googletest finds this overload by argument-dependent lookup and uses it to describe a case. Null
// kwargs are replaced by an empty string because streaming a null char pointer is undefined.
void PrintTo(const BindCase& c, std::ostream* os) {
  *os << display_name(*c.signature) << " with " << c.args << " " << (c.kwargs ? c.kwargs : "");
}

// The instantiated suite is called Messages/Binding, so it can coexist with the plain
// TEST(Binding, ...) below, which uses a different fixture.
class Binding : public ::testing::TestWithParam<BindCase> {};

TEST_P(Binding, GivesTheExactOutcome) {
  const BindCase& c = GetParam();
  std::vector<PyRef> slots;
  EXPECT_EQ(bind_outcome(*c.signature, c.args, c.kwargs, slots), c.outcome)
      << "args " << c.args << ", kwargs " << (c.kwargs ? c.kwargs : "none");
  // Failures must travel in the returned record alone; an exception left set here would leak into
  // the next Python call.
  EXPECT_EQ(PyErr_Occurred(), nullptr);
}

// Several cases break two rules at once to pin which is reported. Four positionals with 'nope'
// exceed the limit of 3, and the count is reported, not the keyword. The last case uses a lone
// surrogate, which has no valid UTF-8 form; the message is expected to carry three U+FFFD
// characters in its place.
INSTANTIATE_TEST_SUITE_P(
    Messages, Binding,
    ::testing::Values(
        BindCase{&method_signature, "(1, 2)", "{'k': 3, 'm': 4}", "ok"},
        BindCase{
            &method_signature, "(1, 2, 3, 4)", "{'nope': 1}",
            "TypeError: Klass.method() takes from 2 to 3 positional arguments but 4 were given"},
        BindCase{&no_parameters, "(1,)", nullptr,
                 "TypeError: g() takes 0 positional arguments but 1 was given"},
        BindCase{&method_signature, "(1, 2)", "{'a': 1, 'k': 3, 'm': 4}",
                 "TypeError: Klass.method() got some positional-only arguments passed as keyword "
                 "arguments: 'a'"},
        // An unexpected keyword anywhere wins over positional-only names seen before it.
        BindCase{&method_signature, "(1, 2)", "{'a': 1, 'zz': 2}",
                 "TypeError: Klass.method() got an unexpected keyword argument 'zz'"},
        BindCase{&method_signature, "(1,)", "{'b': 2, 'k': 3, 'm': 4}", "ok"},
        BindCase{&method_signature, "(1, 2)", "{'b': 2}",
                 "TypeError: Klass.method() got multiple values for argument 'b'"},
        BindCase{&method_signature, "(1, 2)", nullptr,
                 "TypeError: Klass.method() missing 2 required keyword arguments: 'k' and 'm'"},
        BindCase{&method_signature, "(1, 2)", "{'m': 1}",
                 "TypeError: Klass.method() missing 1 required keyword argument: 'k'"},
        // Positional parameters are reported missing before keyword-only ones.
        BindCase{&method_signature, "()", nullptr,
                 "TypeError: Klass.method() missing 2 required positional arguments: 'a' and 'b'"},
        // A keyword naming a positional-only parameter does not fill its slot.
        BindCase{&method_signature, "()", "{'b': 2, 'k': 1, 'm': 1}",
                 "TypeError: Klass.method() missing 1 required positional argument: 'a'"},
        BindCase{&three_required, "()", nullptr,
                 "TypeError: f() missing 3 required positional arguments: 'x', 'y', and 'z'"},
        BindCase{&three_required, "(1,)", "{'z': 3}",
                 "TypeError: f() missing 1 required positional argument: 'y'"},
        // Keys that are not str cannot come from Python syntax, but a dict handed over by C can.
        BindCase{&three_required, "(1, 2, 3)", "{1: 2}",
                 "TypeError: f() got an unexpected keyword argument '1'"},
        BindCase{&three_required, "(1, 2, 3)", "{'\\udc80': 2}",
                 "TypeError: f() got an unexpected keyword argument '\xef\xbf\xbd\xef\xbf\xbd"
                 "\xef\xbf\xbd'"}));

TEST(Binding, FillsSlotsWithReferencesOfTheirOwn) {
  // Objects made here, so that their counts belong to this test alone.
  PyRef args = eval("(10 ** 30, 20 ** 30)");
  // The keys are in the opposite order to the signature, so the slots can come out right only if
  // they follow the signature and not the dict.
  PyRef kwargs = eval("{'m': 40 ** 30, 'k': 30 ** 30}");
  // Both lookups return borrowed references, so the counts read next do not include one held by
  // this test.
  PyObject* first = PyTuple_GetItem(args.get(), 0);
  PyObject* m = PyDict_GetItemString(kwargs.get(), "m");
  const Py_ssize_t first_before = Py_REFCNT(first);
  const Py_ssize_t m_before = Py_REFCNT(m);
  {
    // Slots run in signature order: a, b, c at 0 to 2, then k, opt, m at 3 to 5.
    std::array<PyRef, 6> slots;
    ASSERT_TRUE(bind_arguments(method_signature, args.get(), kwargs.get(), slots));
    EXPECT_EQ(slots[0].get(), first);
    EXPECT_EQ(slots[1].get(), PyTuple_GetItem(args.get(), 1));
    // An optional parameter that was not passed leaves its slot empty, not set to None.
    EXPECT_FALSE(slots[2]);                                              // c: optional
    EXPECT_EQ(slots[3].get(), PyDict_GetItemString(kwargs.get(), "k"));  // k
    EXPECT_FALSE(slots[4]);                                              // opt
    EXPECT_EQ(slots[5].get(), m);                                        // m
    EXPECT_EQ(Py_REFCNT(first), first_before + 1);
    EXPECT_EQ(Py_REFCNT(m), m_before + 1);
    // Emptying the dict no longer frees what the slots hold.
    PyDict_Clear(kwargs.get());
    // The slot's reference replaces the dict's: a count of 1 would go to 2 on binding and back to
    // 1 here. The slots now keep m alive, so it must not be touched after this block ends.
    EXPECT_EQ(Py_REFCNT(m), m_before);
  }
}

TEST(Names, JoinAndDisplay) {
  constexpr std::string_view one[] = {"iv"};
  constexpr std::string_view two[] = {"ciphertext", "iv"};
  constexpr std::string_view four[] = {"a", "b", "c", "d"};
  EXPECT_EQ(join_parameter_names(one), "'iv'");
  EXPECT_EQ(join_parameter_names(two), "'ciphertext' and 'iv'");
  EXPECT_EQ(join_parameter_names(four), "'a', 'b', 'c', and 'd'");
  EXPECT_EQ(display_name(method_signature), "Klass.method()");
  EXPECT_EQ(display_name(three_required), "f()");
}

// What the boundary hands the interpreter for a body that ends one way or another.
Pending through_boundary(PyObject*& result, Expected<PyRef> (*body)()) {
  // The tests need both halves of the outcome, the returned pointer and the exception. Taking the
  // exception off at once also lets them go on calling Python.
  result = call_boundary(body);
  return take_pending();
}

TEST(Boundary, FaultsBecomeInternalFault) {
  PyObject* result = nullptr;
  Pending fault = through_boundary(result, []() -> Expected<PyRef> { throw Fault("boom"); });
  EXPECT_EQ(result, nullptr);
  ASSERT_TRUE(fault.type);
  // Borrowed from fault, which stays alive to the end of the test, so the address comparison below
  // cannot be fooled by a new class reusing freed memory.
  PyObject* type = fault.type.get();
  EXPECT_EQ(text_of(PyRef::steal(PyObject_GetAttrString(type, "__module__")).get()), "zemo_core");
  EXPECT_EQ(text_of(PyRef::steal(PyObject_GetAttrString(type, "__qualname__")).get()),
            "InternalFault");
  // A direct subclass of BaseException: handlers for Exception let it through.
  EXPECT_EQ(text_of(PyRef::steal(PyObject_GetAttrString(type, "__bases__")).get()),
            "(<class 'BaseException'>,)");
  // This is the same match that an except clause makes; 0 means no match.
  EXPECT_EQ(PyErr_GivenExceptionMatches(type, PyExc_Exception), 0);
  EXPECT_EQ(text_of(PyRef::steal(PyObject_GetAttrString(fault.value.get(), "args")).get()),
            "('boom',)");

  // The class is made once and reused; faults without a message get a generic one.
  Pending again = through_boundary(result, []() -> Expected<PyRef> { throw 42; });
  EXPECT_EQ(again.type.get(), type);
  EXPECT_FALSE(text_of(again.value.get()).empty());
}

TEST(Boundary, AllocationFailureIsMemoryError) {
  PyObject* result = nullptr;
  Pending error = through_boundary(result, []() -> Expected<PyRef> { throw std::bad_alloc(); });
  EXPECT_EQ(result, nullptr);
  EXPECT_EQ(error.type.get(), PyExc_MemoryError);
}

TEST(Boundary, RecordsAreRaisedAndValuesReturned) {
  PyObject* result = nullptr;
  Pending error = through_boundary(result, []() -> Expected<PyRef> {
    return ErrorRecord::make(PyExc_RuntimeError, "Decrypt fail");
  });
  EXPECT_EQ(error.type.get(), PyExc_RuntimeError);
  EXPECT_EQ(text_of(PyRef::steal(PyObject_GetAttrString(error.value.get(), "args")).get()),
            "('Decrypt fail',)");

  Pending none = through_boundary(
      result, []() -> Expected<PyRef> { return PyRef::steal(PyLong_FromLong(7)); });
  // A value must arrive with no exception set, since CPython treats a result returned with one as
  // an error.
  EXPECT_FALSE(none.type);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(PyLong_AsLong(result), 7);
  // The boundary gives its caller an owned reference, which a real call would pass to the
  // interpreter; here the test has to release it.
  Py_DECREF(result);
}

TEST(Boundary, FailedApiCallIsPrintedAndBecomesInternalFault) {
  PyRef sys = PyRef::steal(PyImport_ImportModule("sys"));
  PyRef io = PyRef::steal(PyImport_ImportModule("io"));
  PyRef saved = PyRef::steal(PyObject_GetAttrString(sys.get(), "stderr"));
  PyRef capture = PyRef::steal(PyObject_CallMethod(io.get(), "StringIO", nullptr));
  // PyErr_Print looks up sys.stderr at the time of the call, so swapping the attribute is enough
  // to catch its output.
  PyObject_SetAttrString(sys.get(), "stderr", capture.get());

  PyObject* result = nullptr;
  Pending fault = through_boundary(result, []() -> Expected<PyRef> {
    PyErr_SetString(PyExc_MemoryError, "no room for the list");
    throw_api_call_fault();
  });
  // Restored before the checks, so that later output goes to the real stream whatever they find.
  // The fault has already been taken, so this call runs with no exception pending.
  PyObject_SetAttrString(sys.get(), "stderr", saved.get());

  EXPECT_EQ(text_of(fault.value.get()), "Python API call failed");
  PyRef printed = PyRef::steal(PyObject_CallMethod(capture.get(), "getvalue", nullptr));
  // A substring is enough, as a traceback may surround the message.
  EXPECT_NE(utf8(printed.get()).find("MemoryError: no room for the list"), std::string::npos);
}

TEST(ErrorRecordCapture, NothingPendingIsSystemError) {
  // An exception left by an earlier test would be captured in place of the empty state meant here,
  // so the test stops if there is one.
  ASSERT_EQ(PyErr_Occurred(), nullptr);
  ErrorRecord::capture().raise();
  Pending error = take_pending();
  EXPECT_EQ(error.type.get(), PyExc_SystemError);
  EXPECT_EQ(text_of(error.value.get()), "attempted to fetch exception but none was set");
}

}  // namespace
}  // namespace zemo::module
