#pragma once
// The parts of the module, each registered by its own file.

#include <pybind11/pybind11.h>

namespace py = pybind11;

void bind_image(py::module_& module);
void bind_builders(py::module_& module);
void bind_classifier(py::module_& module);
void bind_sklearn(py::module_& module);
