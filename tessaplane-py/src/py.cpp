// The NumPy API table lives here.
#define TESSAPLANE_IMPORT_ARRAY
#include "py.hpp"

namespace tessaplane_py {

bool numpy_api() {
  if (PyArray_API != nullptr) return true;
  // The package first: a missing or broken numpy then says so in its own
  // words, not through the name of one of its inner modules.
  Ref package = Ref::steal(PyImport_ImportModule("numpy"));
  if (package && _import_array() == 0) return true;
  // A failed version check leaves the table filled in; the next call must
  // try again rather than use it.
  PyArray_API = nullptr;
  // KeyboardInterrupt and the like reach the caller as they are.
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr) PyException_SetTraceback(value, traceback);
  Ref cause = Ref::steal(value);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  PyErr_Format(PyExc_ImportError, "this call needs numpy for its arrays, but importing it failed: %S",
               cause.get());
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr) PyException_SetCause(value, cause.release());  // steals the reference
  PyErr_Restore(type, value, traceback);
  return false;
}

bool numpy_imported() {
  if (PyArray_API != nullptr) return true;
  Ref name = Ref::steal(PyUnicode_FromString("numpy"));
  Ref module = name ? Ref::steal(PyImport_GetModule(name.get())) : Ref();
  if (!module) {
    PyErr_Clear();  // a failed lookup finds nothing either
    return false;
  }
  // sys.modules["numpy"] = None blocks the import.
  return !Py_IsNone(module.get());
}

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
