// Docstrings that open with the routine's signature in the interpreter's own form,
//
//     "name(a, b=None)\n--\n\nSummary line.\n..."     (functions)
//     "name(self, a, b=None)\n--\n\nSummary line..."  (methods)
//
// which the interpreter strips from __doc__ and hands to inspect.signature as
// __text_signature__, so that help() and inspect show the true parameters instead of pybind11's
// "name(x: object) -> object" line (a module that uses these turns that line off with
// py::options::disable_function_signatures()). A method's self is written plainly, not as $self:
// pybind11's functions carry their own record as __self__, so inspect would take a $self as
// already bound, and drop it again from a method got through an instance. A class with a
// constructor takes its signature from __init__'s, less self.
//
// This is the one writer of these headers, for the framework's binding and the library's modules
// alike. In a def call, signed_doc("Summary...") stands where the docstring would, after the
// py::arg list: the header is written from the function's record when the function is made, so
// it cannot drift from the binding. A docstring that already opens with its own
// "name(...)\n--\n\n" header keeps it (for *args and **kwargs documented under other names: the
// record does not hold theirs).
#pragma once

#include <pybind11/pybind11.h>

#include <cstring>
#include <string>
#include <vector>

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

// The parameter list of a function record: self first for a method (pybind11 lists it once any
// py::arg is given), "/" after the positional-only ones, "*" or *args before the keyword-only
// ones, **kwargs last. pybind11 keeps no name for *args and **kwargs: a routine documented with
// other names writes its own header.
inline std::string signature_parameters(const py::detail::function_record& r) {
  std::vector<std::string> named;
  if (r.is_method && r.args.empty()) named.emplace_back("self");
  for (const py::detail::argument_record& a : r.args)
    named.push_back(a.value ? std::string(a.name) + "=" + signature_default_text(a.value) : std::string(a.name));
  if (named.size() < r.nargs_pos)
    py::pybind11_fail(std::string(r.name) + ": name every parameter with py::arg to sign the docstring");
  std::string parameters;
  auto add = [&](const std::string& part) { parameters += (parameters.empty() ? "" : ", ") + part; };
  for (size_t i = 0; i <= named.size(); ++i) {
    if (i == r.nargs_pos && (r.has_args || i < named.size())) add(r.has_args ? "*args" : "*");
    if (i < named.size()) add(named[i]);
    if (i + 1 == r.nargs_pos_only) add("/");
  }
  if (r.has_kwargs) add("**kwargs");
  return parameters;
}

// The docstring of a def, signed with the parameters of that def (see above). It must come last
// in the call, after the py::arg list.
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
    // The interpreter matches the header against the name after its last dot (a library class's
    // initialiser is made as "<Class>.__init__").
    const std::string full_name = r->name;
    const std::string name = full_name.substr(full_name.rfind('.') + 1);
    if (talvek::has_own_header(name, d.text)) {
      r->doc = const_cast<char*>(d.text);
      return;
    }
    d.full = name + "(" + talvek::signature_parameters(*r) + talvek::kSignatureEnd + d.text;
    r->doc = const_cast<char*>(d.full.c_str());
  }
};

}  // namespace detail
}  // namespace pybind11
