// The pipeline functions of the module: the whole run from a settings mapping
// and each stage on its own (culling, alignment, stacking, slabbing). Each
// converts its arguments with the lock held, runs the engine through the
// callback bridge with the lock released and converts the result.
#pragma once

// The interpreter's headers go before any other.
#include "py.hpp"

#include "config.hpp"

namespace tessaplane_py::pipeline {

// (image array or None, list of slab arrays or None), exactly one None; the
// shape of the result of run_py and of the streaming stacker's finish.
PyObject* run_result_to_py(const tessaplane_core::config::RunResult& result);

// Fast-call bodies; the module wraps them in bridge::guarded.
PyObject* run_py(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* cull_scores(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* align_images_py(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames);
PyObject* stack_images_py(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames);
PyObject* slab_images_py(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames);

}  // namespace tessaplane_py::pipeline
