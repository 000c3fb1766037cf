// Module entry: interpreter check, module creation and the module body.
#include "registration.hpp"

#include "morvel/spline/types.hpp"

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cctype>
#include <cstring>
#include <exception>

namespace py = pybind11;

namespace Morvel {
namespace {

const char* const kModuleDoc =
    "\nmorvel C++ extension module.\n\n"
    "Provides efficient morvel optimization based on MINCO-family splines:\n"
    "  - CubicSplineND   (minimizes acceleration, S2-MINCO)\n"
    "  - QuinticSplineND (minimizes jerk, S3-MINCO)\n"
    "  - SepticSplineND  (minimizes snap, S4-MINCO)\n\n"
    "Each spline type is available for dimensions 1 through 6 (e.g. CubicSpline3D).\n"
    "Corresponding optimizers (CubicOptimizer3D, etc.) expose gradient-based optimization\n"
    "against user-supplied Python cost callables, usable with scipy.optimize.minimize.\n";

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT, "_morvel", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

void initModule(py::module_& m) {
    m.attr("__doc__") = py::str(kModuleDoc);

    py::enum_<Deriv>(m, "Deriv", "Derivative order for spline evaluation.")
        .value("Pos", Deriv::Pos, "Position (0th derivative)")
        .value("Vel", Deriv::Vel, "Velocity (1st derivative)")
        .value("Acc", Deriv::Acc, "Acceleration (2nd derivative)")
        .value("Jerk", Deriv::Jerk, "Jerk (3rd derivative)")
        .value("Snap", Deriv::Snap, "Snap (4th derivative)")
        .value("Crackle", Deriv::Crackle, "Crackle (5th derivative)")
        .value("Pop", Deriv::Pop, "Pop (6th derivative)")
        .export_values();

    registerCubicSplines(m);
    registerQuinticSplines(m);
    registerSepticSplines(m);
    registerOptimizationMasks(m);
    Cubic::registerOptimizers(m);
    Quintic::registerOptimizers(m);
    Septic::registerOptimizers(m);
}

bool interpreterIs312(const char* version) {
    return std::strncmp(version, "3.12", 4) == 0 && !std::isdigit(static_cast<unsigned char>(version[4]));
}

}  // namespace
}  // namespace Morvel

PyMODINIT_FUNC PyInit__morvel(void) {
    const char* version = Py_GetVersion();
    if (!Morvel::interpreterIs312(version)) {
        PyErr_Format(PyExc_ImportError,
                     "Python version mismatch: module was compiled for Python %s, but the interpreter "
                     "version is incompatible: %s.",
                     "3.12", version);
        return nullptr;
    }
    py::detail::get_internals();
    PyObject* module = PyModule_Create2(&Morvel::module_definition, PYTHON_API_VERSION);
    if (module == nullptr) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_ImportError, "Internal error in module_::create_extension_module()");
        }
        return nullptr;
    }
    try {
        auto m = py::reinterpret_borrow<py::module_>(module);
        Morvel::initModule(m);
        return module;
    } catch (py::error_already_set& e) {
        e.restore();
        py::raise_from(PyExc_ImportError, "initialization failed");
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    Py_DECREF(module);
    return nullptr;
}
