"""Registration of the optimizer classes: names, companions, reprs, docstrings,
argument matching across classes and set_config."""

import numpy as np
import pytest

import _morvel
from optimizer_support import DIMS, KINDS, all_optimizer_names, optimizer_class

OPTIMIZERS = all_optimizer_names()

SET_CONFIG_DOC = (
    "Configure the optimizer.\n\n"
    "  rho_energy: weight for the integrated energy (jerk/snap) regularization term.\n"
    "  integral_num_steps: number of trapezoidal integration steps per segment."
)
PREPARE_PROBLEM_DOC = (
    "Prepare an optimization context from a ProblemDefinition.\n"
    "Returns an OptimizationContext. Raises RuntimeError on invalid input."
)
PREPARE_KEYWORD_DOC = "Prepare a context from keyword arguments (convenience overload).\nReturns an OptimizationContext."
GUESS_DOC = "Generate a default initial decision-variable vector for the optimizer.\nReturns ndarray of shape (D,)."
SPLINE_DOC = "Return the current spline from the optimization context (copy)."
EVALUATE_DOC = (
    "Evaluate cost and gradient at decision variable x.\n\n"
    "  time_cost: callable(times: ndarray) -> (float, ndarray)\n"
    "  integral_cost: callable(t, t_global, seg, step, p,v,a,j,s)\n"
    + " " * 17 + "-> (cost, gp, gv, ga, gj, gs, gt)\n"
    "Returns (cost: float, grad: ndarray)."
)
STEPS_MESSAGE = "[SplineOptimizer Error] integral_num_steps must be positive."


def test_mask_and_optimizer_classes_follow_the_spline_classes_in_registration_order():
    names = list(vars(_morvel))
    expected = ["SepticSpline6D", "BoundaryDerivativeMask", "OptimizationMask"]
    for kind in KINDS:
        for d in DIMS:
            base = f"{kind}Optimizer{d}D"
            expected += [f"{base}_Problem", f"{base}_Context", base]
    assert [n for n in names if n in expected] == expected
    for name in expected:
        assert isinstance(getattr(_morvel, name), type), name
    assert len({getattr(_morvel, n) for n in expected[3:]}) == 54


@pytest.mark.parametrize("name", OPTIMIZERS)
def test_companion_classes_are_the_module_classes(name):
    cls = getattr(_morvel, name)
    assert cls.__name__ == name
    assert cls.Problem is getattr(_morvel, name + "_Problem")
    assert cls.Context is getattr(_morvel, name + "_Context")
    assert cls.Problem.__name__ == name + "_Problem"
    assert cls.Context.__name__ == name + "_Context"


@pytest.mark.parametrize("name", OPTIMIZERS)
def test_optimizer_repr_is_its_class_name(name):
    assert repr(getattr(_morvel, name)()) == f"<{name}>"


def test_problem_and_context_keep_the_default_repr():
    opt = _morvel.CubicOptimizer2D()
    ctx = opt.prepare_context([1.0], [[0, 0], [1, 1]])
    for obj in (opt.Problem(), ctx):
        text = repr(obj)
        assert text.startswith(f"<_morvel.{type(obj).__name__} object at 0x"), text


def test_same_layout_classes_are_still_distinct():
    assert _morvel.CubicOptimizer3D_Problem is not _morvel.QuinticOptimizer3D_Problem
    assert _morvel.CubicOptimizer3D.Context is not _morvel.SepticOptimizer3D.Context


def _doc_after_signature(doc, signature_start):
    # The binding library puts a signature line in front of each docstring.
    first, _, rest = doc.partition("\n\n")
    assert first.startswith(signature_start), doc
    return rest.strip("\n")


def test_method_docstrings_are_exact():
    cls = _morvel.QuinticOptimizer3D
    assert _doc_after_signature(cls.set_config.__doc__, "set_config(") == SET_CONFIG_DOC
    assert _doc_after_signature(cls.generate_initial_guess.__doc__, "generate_initial_guess(") == GUESS_DOC
    assert _doc_after_signature(cls.get_working_spline.__doc__, "get_working_spline(") == SPLINE_DOC
    assert _doc_after_signature(cls.evaluate.__doc__, "evaluate(") == EVALUATE_DOC
    assert cls.evaluate.__doc__.startswith(
        "evaluate(self: _morvel.QuinticOptimizer3D, ctx: _morvel.QuinticOptimizer3D_Context, "
        "x: numpy.ndarray[numpy.float64], time_cost: object, integral_cost: object) -> tuple\n"
    )
    prepare = cls.prepare_context.__doc__
    assert "\n\n" + PREPARE_PROBLEM_DOC + "\n" in prepare
    assert "\n\n" + PREPARE_KEYWORD_DOC + "\n" in prepare
    # First overload takes the problem; the keyword form shows its defaults.
    assert prepare.index("problem: _morvel.QuinticOptimizer3D_Problem") < prepare.index("time_segments")
    assert "bc: _morvel.BoundaryConditions3D = <BoundaryConditions3D>" in prepare
    assert "mask: object = None" in prepare
    assert "set_config(self: _morvel.QuinticOptimizer3D, rho_energy: float = 0.0, integral_num_steps: int = 64)" in (
        cls.set_config.__doc__
    )
    assert "-> _morvel.QuinticSpline3D" in cls.get_working_spline.__doc__
    assert "ctx: _morvel.QuinticOptimizer3D_Context" in cls.generate_initial_guess.__doc__


def test_classes_have_no_docstrings_of_their_own():
    for cls in (_morvel.SepticOptimizer2D, _morvel.SepticOptimizer2D.Problem, _morvel.SepticOptimizer2D.Context):
        assert not cls.__doc__


def test_optimizer_members_in_registration_order():
    members = [n for n in vars(_morvel.CubicOptimizer1D) if not n.startswith("__") or n in ("__init__", "__repr__")]
    order = ["__init__", "set_config", "prepare_context", "generate_initial_guess", "evaluate", "get_working_spline",
             "__repr__"]
    if not hasattr(_morvel.CubicOptimizer1D, "evaluate"):
        order.remove("evaluate")
    assert [m for m in members if m in order] == order
    assert _morvel.CubicOptimizer1D.Problem in vars(_morvel.CubicOptimizer1D).values()
    # The settings are not exposed.
    assert not hasattr(_morvel.CubicOptimizer1D(), "rho_energy")
    assert not hasattr(_morvel.CubicOptimizer1D(), "integral_num_steps")


def test_context_class_cannot_be_constructed():
    with pytest.raises(TypeError, match=r"^_morvel\.CubicOptimizer1D_Context: No constructor defined!$"):
        _morvel.CubicOptimizer1D_Context()
    with pytest.raises(TypeError):
        _morvel.SepticOptimizer6D.Context()


@pytest.mark.parametrize("cls", [_morvel.CubicOptimizer1D, _morvel.CubicOptimizer1D.Problem,
                                 _morvel.BoundaryDerivativeMask, _morvel.OptimizationMask])
def test_constructors_take_no_arguments(cls):
    with pytest.raises(TypeError):
        cls(1.0)


def _instances():
    opt = _morvel.QuinticOptimizer2D()
    ctx = opt.prepare_context([1.0], [[0, 0], [1, 1]])
    return [opt, opt.Problem(), ctx, _morvel.OptimizationMask(), _morvel.BoundaryDerivativeMask()]


@pytest.mark.parametrize("index", range(5))
def test_no_dynamic_attributes(index):
    obj = _instances()[index]
    with pytest.raises(AttributeError):
        obj.extra = 1
    with pytest.raises(AttributeError):
        obj.__dict__


# ---- argument matching across classes ----------------------------------


def _problem(cls, dim):
    p = cls.Problem()
    p.time_segments = [1.0]
    p.waypoints = np.zeros((2, dim))
    return p


@pytest.mark.parametrize("foreign", ["CubicOptimizer2D", "QuinticOptimizer3D", "SepticOptimizer3D"])
def test_problem_of_another_class_is_refused(foreign):
    dim = int(foreign[-2])
    problem = _problem(getattr(_morvel, foreign), dim)
    with pytest.raises(TypeError):
        _morvel.CubicOptimizer3D().prepare_context(problem)
    with pytest.raises(TypeError):
        _morvel.CubicOptimizer3D().prepare_context(problem=problem)


def _no_cost(*args):
    raise AssertionError("no callable may run for a foreign context")


# evaluate gets a vector of the foreign context's own length, so only the
# context's class can be what is refused.
METHOD_ARGS = {
    "generate_initial_guess": lambda ctx: (ctx,),
    "get_working_spline": lambda ctx: (ctx,),
    "evaluate": lambda ctx: (ctx, np.zeros(ctx.total_dim), _no_cost, _no_cost),
}


@pytest.mark.parametrize("method", sorted(METHOD_ARGS))
@pytest.mark.parametrize("foreign", ["CubicOptimizer2D", "QuinticOptimizer3D", "SepticOptimizer3D",
                                     "CubicOptimizer4D"])
def test_context_of_another_class_is_refused(method, foreign):
    dim = int(foreign[-2])
    ctx = getattr(_morvel, foreign)().prepare_context([1.0], np.zeros((2, dim)))
    with pytest.raises(TypeError, match="incompatible function arguments"):
        getattr(_morvel.CubicOptimizer3D(), method)(*METHOD_ARGS[method](ctx))
    assert ctx.is_valid


@pytest.mark.parametrize("method", ["generate_initial_guess", "get_working_spline"])
@pytest.mark.parametrize("wrong", [None, "ctx", 3, "problem"])
def test_context_argument_must_be_a_context(method, wrong):
    opt = _morvel.CubicOptimizer3D()
    if wrong == "problem":
        wrong = _problem(_morvel.CubicOptimizer3D, 3)
    with pytest.raises(TypeError) as info:
        getattr(opt, method)(wrong)
    if wrong is None:
        # None gets past the argument matching and is refused by the method.
        assert str(info.value) == "ctx must be an optimization context, not None"


def test_boundary_conditions_of_another_dimension_are_refused():
    opt = _morvel.CubicOptimizer3D()
    with pytest.raises(TypeError):
        opt.prepare_context([1.0], np.zeros((2, 3)), _morvel.BoundaryConditions2D())
    with pytest.raises(TypeError):
        opt.prepare_context([1.0], np.zeros((2, 3)), bc=None)
    problem = opt.Problem()
    with pytest.raises(TypeError):
        problem.bc = _morvel.BoundaryConditions2D()
    with pytest.raises(TypeError):
        opt.prepare_context(None)


def test_one_boundary_conditions_class_serves_every_order_of_its_dimension():
    bc = _morvel.BoundaryConditions3D([1, 2, 3], [4, 5, 6])
    for kind in KINDS:
        cls = optimizer_class(kind, 3)
        mask = _morvel.OptimizationMask()
        mask.start.v = True
        ctx = cls().prepare_context([1.0], np.zeros((2, 3)), bc, mask)
        np.testing.assert_array_equal(cls().generate_initial_guess(ctx)[-3:], [1, 2, 3])
        problem = cls.Problem()
        problem.bc = bc
        np.testing.assert_array_equal(problem.bc.end_velocity, [4, 5, 6])


def test_a_context_outlives_its_optimizer_and_serves_another_object():
    opt = _morvel.SepticOptimizer2D()
    ctx = opt.prepare_context([1.5, 0.5], [[0, 0], [1, 2], [3, 1]])
    first = opt.generate_initial_guess(ctx)
    del opt
    second = _morvel.SepticOptimizer2D().generate_initial_guess(ctx)
    np.testing.assert_array_equal(first, second)


# ---- set_config ----------------------------------------------------------


@pytest.mark.parametrize("args,kwargs", [((), {"integral_num_steps": 0}), ((1.0, -5), {}),
                                         ((0.5,), {"integral_num_steps": -2147483648})])
def test_set_config_refuses_non_positive_step_counts(args, kwargs):
    with pytest.raises(RuntimeError) as info:
        _morvel.CubicOptimizer1D().set_config(*args, **kwargs)
    assert str(info.value) == STEPS_MESSAGE


@pytest.mark.parametrize("args,kwargs", [((), {"integral_num_steps": 2.5}), (("1.0",), {}),
                                         ((), {"integral_num_steps": 2**31}), ((None,), {}),
                                         ((), {"rho": 1.0})])
def test_set_config_arguments_that_match_no_signature(args, kwargs):
    with pytest.raises(TypeError):
        _morvel.CubicOptimizer1D().set_config(*args, **kwargs)


def test_set_config_accepts_positional_and_keyword_arguments():
    opt = _morvel.QuinticOptimizer1D()
    assert opt.set_config(0.5, 16) is None
    assert opt.set_config(rho_energy=2, integral_num_steps=np.int32(3)) is None
    assert opt.set_config(float("nan")) is None
    assert opt.set_config() is None
