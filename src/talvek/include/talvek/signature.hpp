// Docstrings that open with the routine's signature in the interpreter's own form,
//
//     "name(a, b=None)\n--\n\nSummary line.\n..."     (functions)
//     "name(self, a, b=None)\n--\n\nSummary line..."  (methods)
//
// which the interpreter strips from __doc__ and hands to inspect.signature as
// __text_signature__, so that help() and inspect show the true parameters instead of pybind11's
// "name(x: object) -> object" line (a binding that uses these turns that line off with
// py::options::disable_function_signatures()). A method's self is written plainly, not as $self:
// pybind11's functions carry their own record as __self__, so inspect would take a $self as
// already bound, and drop it again from a method got through an instance. A class with a
// constructor takes its signature from __init__'s, less self.
//
// In a def call, signed_doc("Summary...") stands where the docstring would, after the py::arg
// list: the header is written from that list when the function is made, so it cannot drift from
// the binding. A docstring that already opens with its own "name(...)\n--\n\n" header keeps it
// (for *args and **kwargs).
#pragma once

#include <pybind11/pybind11.h>

#include <cstring>
#include <string>

namespace talvek {

namespace py = pybind11;

constexpr const char* kSignatureEnd = ")\n--\n\n";

// A default as the signature shows it: literals by repr, other objects (functions, classes) by
// their name, which inspect resolves in the module; anything else as "...".
inline std::string signature_default_text(py::handle value) {
  if (value.is_none() || PyBool_Check(value.ptr()) || PyLong_CheckExact(value.ptr()) ||
      PyFloat_CheckExact(value.ptr()) || PyUnicode_CheckExact(value.ptr()) || PyTuple_CheckExact(value.ptr()))
    return py::repr(value);
  if (py::hasattr(value, "__name__")) return py::str(value.attr("__name__"));
  return "...";
}

// Whether `doc` already opens with its own "name(...)\n--\n\n" header.
inline bool has_own_header(const std::string& name, const char* doc) {
  return std::strncmp(doc, (name + "(").c_str(), name.size() + 1) == 0 && std::strstr(doc, kSignatureEnd) != nullptr;
}

// The docstring of a def, signed with the parameters of that def (see above). It must come after
// the py::arg list of the call, which holds plain parameters only (no pos_only or kw_only).
struct signed_doc {
  explicit signed_doc(const char* summary) : text(summary) {}
  const char* text;
  // The signed docstring, kept here until pybind11 copies it while making the function.
  mutable std::string full;
};

}  // namespace talvek

namespace pybind11 {
namespace detail {

template <>
struct process_attribute<talvek::signed_doc> : process_attribute_default<talvek::signed_doc> {
  static void init(const talvek::signed_doc& d, function_record* r) {
    const std::string name = r->name;
    if (talvek::has_own_header(name, d.text)) {
      r->doc = const_cast<char*>(d.text);
      return;
    }
    std::string parameters;
    auto add = [&](const std::string& part) { parameters += (parameters.empty() ? "" : ", ") + part; };
    // pybind11 lists the self of a method first once any py::arg is given.
    size_t first = 0;
    if (r->is_method) {
      add("self");
      first = r->args.empty() ? 0 : 1;
    }
    for (size_t i = first; i < r->args.size(); ++i) {
      const argument_record& a = r->args[i];
      add(a.value ? std::string(a.name) + "=" + talvek::signature_default_text(a.value) : std::string(a.name));
    }
    d.full = name + "(" + parameters + talvek::kSignatureEnd + d.text;
    r->doc = const_cast<char*>(d.full.c_str());
  }
};

}  // namespace detail
}  // namespace pybind11
