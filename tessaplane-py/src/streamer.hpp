// The StreamingFocusStacker class: the engine's incremental stacker behind a
// Python object that belongs to the thread that made it and allows one
// exclusive use (add_image) or any number of shared ones at a time.
#pragma once

// The interpreter's headers go before any other.
#include "py.hpp"

namespace tessaplane_py::streamer {

// The class, made from its PyType_Spec on the first call and shared by
// every module object from then on. A new reference, or null with a Python
// exception set.
PyObject* streamer_type();

}  // namespace tessaplane_py::streamer
