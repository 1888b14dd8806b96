// The text of an object, fit to stand inside an exception message.
#pragma once

#include <Python.h>

#include <string>

namespace zemo::module {

// str(object) as UTF-8. Lone surrogates are carried through the encoding ("surrogatepass") and
// then replaced, each maximal invalid byte sequence by one U+FFFD, so that any str yields a
// valid message. When str() itself fails, its exception is reported as unraisable (a message is
// being built for another failure, which must win) and "<unprintable module.name object>"
// stands in.
std::string object_text(PyObject* object);

}  // namespace zemo::module
