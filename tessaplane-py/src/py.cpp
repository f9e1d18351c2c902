#include "py.hpp"

namespace tessaplane_py {

Ref type_name(PyObject* o) {
  return Ref::steal(PyType_GetName(Py_TYPE(o)));
}

void raise_for_type(PyObject* exc, const char* prefix, PyObject* o) {
  Ref name = type_name(o);
  if (name) PyErr_Format(exc, "%s%U", prefix, name.get());
}

void raise_text(PyObject* exc, std::string_view text) {
  Ref message = Ref::steal(text_to_py(text));
  if (message) PyErr_SetObject(exc, message.get());
}

PyObject* text_to_py(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

}  // namespace tessaplane_py
