// Interpreter text as UTF-8: a str's own bytes, and the text of any object fit to stand inside
// an exception message.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <string_view>

#include "module/expected.hpp"
#include "module/py_ref.hpp"

namespace zemo::module {

// The UTF-8 encoding of a str: the bytes object that holds it and a view of its data, valid
// while `bytes` lives.
struct Utf8Text {
  PyRef bytes;
  std::string_view text;
};

// `text` (a str or a subclass) encoded strictly; nothing when it does not encode (a lone
// surrogate, or memory running out), with that exception left pending.
std::optional<Utf8Text> utf8_of(PyObject* text);

// str(object) as UTF-8. Lone surrogates are carried through the encoding ("surrogatepass") and
// then replaced, each maximal invalid byte sequence by one U+FFFD, so that any str yields a
// valid message. When str() fails with an Exception, it is reported as unraisable (a message is
// being built for another failure, which must win) and "<unprintable module.name object>"
// stands in; any other exception (KeyboardInterrupt, SystemExit, ...) is the result, to end the
// call unchanged.
//
// str() runs Python code that may drop every other reference to `object`, so it arrives as a
// reference of the function's own.
Expected<std::string> object_text(PyRef object);

}  // namespace zemo::module
