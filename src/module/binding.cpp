#include "module/binding.hpp"

#include <vector>

#include "module/error_record.hpp"
#include "module/fault.hpp"
#include "module/object_text.hpp"
#include "module/py_ref.hpp"

namespace zemo::module {

namespace {

ErrorRecord type_error(const CallSignature& signature, std::string_view rest) {
  std::string message = display_name(signature);
  message += rest;
  return ErrorRecord::make(PyExc_TypeError, std::move(message));
}

ErrorRecord too_many_positional(const CallSignature& signature, Py_ssize_t given) {
  const std::size_t p = signature.positional_names.size();
  const std::size_t r = signature.required_positional_count;
  std::string rest = " takes ";
  if (r < p) rest += "from " + std::to_string(r) + " to ";
  rest += std::to_string(p) + " positional arguments but " + std::to_string(given) +
          (given == 1 ? " was given" : " were given");
  return type_error(signature, rest);
}

ErrorRecord unexpected_keyword(const CallSignature& signature, PyRef key) {
  Expected<std::string> text = object_text(std::move(key));
  if (!text) return text.take_error();
  return type_error(signature, " got an unexpected keyword argument '" + text.value() + "'");
}

ErrorRecord missing(const CallSignature& signature, std::string_view kind,
                    std::span<const std::string_view> names) {
  return type_error(signature, " missing " + std::to_string(names.size()) + " required " +
                                   std::string(kind) +
                                   (names.size() == 1 ? " argument: " : " arguments: ") +
                                   join_parameter_names(names));
}

// Puts a keyword's value in its slot, unless a positional argument or an earlier keyword got
// there first.
std::optional<ErrorRecord> fill_slot(const CallSignature& signature, PyRef& slot, PyRef value,
                                     std::string_view keyword) {
  if (slot) {
    return type_error(signature,
                      " got multiple values for argument '" + std::string(keyword) + "'");
  }
  slot = std::move(value);
  return std::nullopt;
}

// The position of `text` among `names`, comparing lengths before bytes.
template <class Names, class NameOf>
std::optional<std::size_t> find_name(const Names& names, std::string_view text, NameOf name_of) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string_view name = name_of(names[i]);
    if (name.size() == text.size() && name == text) return i;
  }
  return std::nullopt;
}

// The keyword's UTF-8 bytes; nothing when the key is not a str or does not encode (a lone
// surrogate), its exception dropped: both are reported as an unexpected keyword. No Python code
// runs here, so nothing but an Exception can be pending.
Expected<std::optional<Utf8Text>> keyword_text(const PyRef& key) {
  if ((PyType_GetFlags(Py_TYPE(key.get())) & Py_TPFLAGS_UNICODE_SUBCLASS) == 0) {
    return std::optional<Utf8Text>();
  }
  std::optional<Utf8Text> text = utf8_of(key.get());
  if (!text) {
    if (std::optional<ErrorRecord> kept = drop_failure()) return *std::move(kept);
  }
  return text;
}

}  // namespace

std::string display_name(const CallSignature& signature) {
  std::string name;
  if (signature.class_name) {
    name += *signature.class_name;
    name += '.';
  }
  name += signature.function_name;
  name += "()";
  return name;
}

std::string join_parameter_names(std::span<const std::string_view> names) {
  std::string joined;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i != 0) {
      if (names.size() > 2) joined += ',';
      joined += i + 1 == names.size() ? " and " : " ";
    }
    joined += '\'';
    joined += names[i];
    joined += '\'';
  }
  return joined;
}

Expected<void> bind_arguments(const CallSignature& signature, PyObject* args, PyObject* kwargs,
                              std::span<PyRef> slots) {
  if (slots.size() != signature.slot_count()) throw Fault("argument slots do not match");
  const std::size_t positional = signature.positional_names.size();
  const Py_ssize_t given = PyTuple_Size(args);
  if (given < 0) return ErrorRecord::capture();
  const auto n = static_cast<std::size_t>(given);

  for (std::size_t i = 0; i < positional && i < n; ++i) {
    slots[i] = PyRef::borrow(PyTuple_GetItem(args, static_cast<Py_ssize_t>(i)));
    if (!slots[i]) return ErrorRecord::capture();
  }
  // Before any keyword is looked at: too many positional arguments is the report even when a
  // keyword is wrong too.
  if (n > positional) return too_many_positional(signature, given);

  if (kwargs != nullptr) {
    // Kept only for the error that lists them; a call that is fine never fills it.
    std::vector<std::string> positional_only_keywords;
    Py_ssize_t position = 0;
    PyObject* borrowed_key = nullptr;
    PyObject* borrowed_value = nullptr;
    while (PyDict_Next(kwargs, &position, &borrowed_key, &borrowed_value) != 0) {
      // The dict's pointers are good only until Python code runs, and the next allocation may
      // already run some (a garbage collection, and the finalisers it calls): both are owned
      // before anything else happens.
      PyRef key = PyRef::borrow(borrowed_key);
      PyRef value = PyRef::borrow(borrowed_value);
      Expected<std::optional<Utf8Text>> found = keyword_text(key);
      if (!found) return found.take_error();
      if (!found.value()) return unexpected_keyword(signature, std::move(key));
      const std::string_view text = found.value()->text;

      if (const auto j = find_name(signature.keyword_only, text,
                                   [](const KeywordOnlyParameter& p) { return p.name; })) {
        if (auto error = fill_slot(signature, slots[positional + *j], std::move(value), text)) {
          return std::move(*error);
        }
        continue;
      }
      if (const auto i = find_name(signature.positional_names, text,
                                   [](std::string_view name) { return name; })) {
        if (*i < signature.positional_only_count) {
          positional_only_keywords.emplace_back(text);
          continue;
        }
        if (auto error = fill_slot(signature, slots[*i], std::move(value), text)) {
          return std::move(*error);
        }
        continue;
      }
      return unexpected_keyword(signature, std::move(key));
    }
    if (!positional_only_keywords.empty()) {
      const std::vector<std::string_view> names(positional_only_keywords.begin(),
                                                positional_only_keywords.end());
      return type_error(signature,
                        " got some positional-only arguments passed as keyword arguments: " +
                            join_parameter_names(names));
    }
  }

  const std::size_t required = signature.required_positional_count;
  if (n < required) {
    std::vector<std::string_view> absent;
    for (std::size_t i = 0; i < required; ++i) {
      if (!slots[i]) absent.push_back(signature.positional_names[i]);
    }
    if (!absent.empty()) return missing(signature, "positional", absent);
  }

  std::vector<std::string_view> absent;
  for (std::size_t j = 0; j < signature.keyword_only.size(); ++j) {
    if (signature.keyword_only[j].required && !slots[positional + j]) {
      absent.push_back(signature.keyword_only[j].name);
    }
  }
  if (!absent.empty()) return missing(signature, "keyword", absent);
  return {};
}

}  // namespace zemo::module
