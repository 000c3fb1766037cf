// BoundaryConditions1D..6D.
#include "bindings_common.hpp"
#include "registration.hpp"

#include "morvel/spline/boundary_conditions.hpp"

#include <memory>

namespace Morvel {
namespace {

// Every D gives the same type, a float64 array; the length check against D happens later in
// toVector<D>.
template <int D>
using BCArg = py::array_t<double>;

template <int D>
BoundaryConditions<D> makeBoundaryConditionsV(BCArg<D> sv, BCArg<D> ev) {
    // Converted last argument first, so a shape error names the last bad one.
    const auto e = toVector<D>(std::move(ev));
    const auto s = toVector<D>(std::move(sv));
    return BoundaryConditions<D>(s, e);
}

// Converted in reverse argument order, like the velocity-only builder: if start_velocity and
// end_acceleration both have the wrong length, the error reports end_acceleration's length.
template <int D>
BoundaryConditions<D> makeBoundaryConditionsVA(BCArg<D> sv, BCArg<D> sa, BCArg<D> ev, BCArg<D> ea) {
    const auto e_a = toVector<D>(std::move(ea));
    const auto e_v = toVector<D>(std::move(ev));
    const auto s_a = toVector<D>(std::move(sa));
    const auto s_v = toVector<D>(std::move(sv));
    return BoundaryConditions<D>(s_v, s_a, e_v, e_a);
}

// All six arrays are converted in reverse order, so the error names the bad argument that comes
// last in the call.
template <int D>
BoundaryConditions<D> makeBoundaryConditionsVAJ(BCArg<D> sv, BCArg<D> sa, BCArg<D> sj, BCArg<D> ev,
                                                BCArg<D> ea, BCArg<D> ej) {
    const auto e_j = toVector<D>(std::move(ej));
    const auto e_a = toVector<D>(std::move(ea));
    const auto e_v = toVector<D>(std::move(ev));
    const auto s_j = toVector<D>(std::move(sj));
    const auto s_a = toVector<D>(std::move(sa));
    const auto s_v = toVector<D>(std::move(sv));
    return BoundaryConditions<D>(s_v, s_a, s_j, e_v, e_a, e_j);
}

// Member is a pointer to one VecD<D> field, which gives one getter and setter pair per field. The
// getter returns a new array, so changing that array in Python leaves the field unchanged. The
// setter throws on a wrong length before it assigns, so the field keeps its old value.
template <int D, VecD<D> BoundaryConditions<D>::*Member, class Cls>
void defVectorProperty(Cls& cls, const char* name) {
    using BC = BoundaryConditions<D>;
    cls.def_property(
        name, [](const BC& bc) { return vectorToArray<D>(bc.*Member); },
        [](BC& bc, py::array_t<double> value) { bc.*Member = toVector<D>(std::move(value)); });
}

}  // namespace

template <int D>
void bindBoundaryConditions(py::module_& module, const std::string& name) {
    using BC = BoundaryConditions<D>;
    // Instances are held by std::shared_ptr, so any binding that takes this class by shared holder
    // must use the same holder type.
    py::class_<BC, std::shared_ptr<BC>> cls(module, name.c_str());
    // The four constructors take 0, 2, 4 and 6 arguments, so each call matches at most one of
    // them.
    cls.def(py::init<>(), "All boundary derivatives default to zero.")
        .def(py::init(&makeBoundaryConditionsV<D>), py::arg("start_velocity"), py::arg("end_velocity"),
             "Construct with start/end velocity only.")
        .def(py::init(&makeBoundaryConditionsVA<D>), py::arg("start_velocity"), py::arg("start_acceleration"),
             py::arg("end_velocity"), py::arg("end_acceleration"),
             "Construct with start/end velocity and acceleration.")
        .def(py::init(&makeBoundaryConditionsVAJ<D>), py::arg("start_velocity"), py::arg("start_acceleration"),
             py::arg("start_jerk"), py::arg("end_velocity"), py::arg("end_acceleration"), py::arg("end_jerk"),
             "Construct with start/end velocity, acceleration, and jerk.");
    // All six fields are exposed whichever constructor was used; those a constructor did not set
    // keep the values it gave them.
    defVectorProperty<D, &BC::start_velocity>(cls, "start_velocity");
    defVectorProperty<D, &BC::start_acceleration>(cls, "start_acceleration");
    defVectorProperty<D, &BC::start_jerk>(cls, "start_jerk");
    defVectorProperty<D, &BC::end_velocity>(cls, "end_velocity");
    defVectorProperty<D, &BC::end_acceleration>(cls, "end_acceleration");
    defVectorProperty<D, &BC::end_jerk>(cls, "end_jerk");
    // For the name "BoundaryConditions3D", repr prints "<BoundaryConditions3D>".
    defClassNameRepr<BC>(cls, name);
}

// The template is defined only in this source, so every dimension that other code calls, 1 to 6,
// must be instantiated here.
template void bindBoundaryConditions<1>(py::module_&, const std::string&);
template void bindBoundaryConditions<2>(py::module_&, const std::string&);
template void bindBoundaryConditions<3>(py::module_&, const std::string&);
template void bindBoundaryConditions<4>(py::module_&, const std::string&);
template void bindBoundaryConditions<5>(py::module_&, const std::string&);
template void bindBoundaryConditions<6>(py::module_&, const std::string&);

}  // namespace Morvel
