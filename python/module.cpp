// Module entry: interpreter check, module creation and the module body.
#include "interpreter_version.hpp"
#include "registration.hpp"

#include "morvel/spline/types.hpp"

#include <Python.h>
#include <pybind11/pybind11.h>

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

// The repair below leans on how pybind11 2.12 and 2.13 build their shared
// state; pybind11 3 reworked it, so any other series must be read afresh.
static_assert(PYBIND11_VERSION_MAJOR == 2 && PYBIND11_VERSION_MINOR >= 12 && PYBIND11_VERSION_MINOR <= 13,
              "prepareBindingInternals() was written against pybind11 2.12 and 2.13");

/// Makes pybind11's process-wide state ready.  pybind11 builds it on first use
/// and makes Python calls while doing so; when one of them fails (an audit
/// hook refusing an attribute of its base types, say) the error escapes as an
/// exception and the state is left without the types built after that point.
/// Build what is missing, so that a later import neither meets a null type
/// nor stays refused for good.
///
/// What this assumes of pybind11 2.12 and 2.13 (detail/internals.h), checked
/// against both releases:
/// - get_internals() publishes the new record (in the interpreter's state
///   dict and in its static pointer) before it builds the three base types,
///   in the order static_property_type, default_metaclass, instance_base;
///   so after a failure the next call returns the published record as it is.
/// - The record is value-initialised (`new internals()` with a defaulted
///   constructor), so a type that was never built is a null pointer, and a
///   non-null one is complete.
/// - The three make_* functions are the ones get_internals() itself calls,
///   with the same arguments, and have no other side effect on the record.
void prepareBindingInternals() {
    auto& internals = py::detail::get_internals();
    if (internals.static_property_type == nullptr) {
        internals.static_property_type = py::detail::make_static_property_type();
    }
    if (internals.default_metaclass == nullptr) {
        internals.default_metaclass = py::detail::make_default_metaclass();
    }
    if (internals.instance_base == nullptr) {
        internals.instance_base = py::detail::make_object_base_type(internals.default_metaclass);
    }
}

}  // namespace
}  // namespace Morvel

PyMODINIT_FUNC PyInit__morvel(void) {
    const char* version = Py_GetVersion();
    if (!Morvel::interpreterIs312(version)) {
        PyErr_Format(PyExc_ImportError,
                     "Python version mismatch: module was compiled for Python %s, but the interpreter "
                     "version is incompatible: %s.",
                     Morvel::kCompiledPythonVersion, version);
        return nullptr;
    }
    PyObject* module = nullptr;
    // The binding library's own start-up is guarded like the module body: an
    // exception must never leave this C entry point.
    try {
        Morvel::prepareBindingInternals();
        module = PyModule_Create2(&Morvel::module_definition, PYTHON_API_VERSION);
        if (module == nullptr) {
            if (!PyErr_Occurred()) {
                PyErr_SetString(PyExc_ImportError, "Internal error in module_::create_extension_module()");
            }
            return nullptr;
        }
        auto m = py::reinterpret_borrow<py::module_>(module);
        Morvel::initModule(m);
        return module;
    } catch (py::error_already_set& e) {
        e.restore();
        py::raise_from(PyExc_ImportError, "initialization failed");
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    Py_XDECREF(module);
    return nullptr;
}
