import math
import warnings

import numpy as np
import pytest
from scipy.interpolate import CubicSpline, make_interp_spline

import _morvel
from conftest import bc_class, random_knots, spline_class

DERIVS = [_morvel.Pos, _morvel.Vel, _morvel.Acc, _morvel.Jerk, _morvel.Snap, _morvel.Crackle, _morvel.Pop]


def random_problem(rng, dim, n_points):
    t = random_knots(rng, n_points)
    W = rng.uniform(-5.0, 5.0, (n_points, dim))
    v0, v1 = rng.uniform(-2.0, 2.0, dim), rng.uniform(-2.0, 2.0, dim)
    return t, W, v0, v1


def sample_times(t):
    span = t[-1] - t[0]
    inside = np.linspace(t[0], t[-1], 97)
    outside = np.array([t[0] - 0.3 * span, t[0] - 1e-3, t[-1] + 1e-3, t[-1] + 0.3 * span])
    return np.concatenate([inside, t, outside])


@pytest.mark.parametrize("dim", range(1, 7))
@pytest.mark.parametrize("n_points", [2, 3, 7, 40])
def test_matches_scipy_cubic_splines(rng, dim, n_points):
    t, W, v0, v1 = random_problem(rng, dim, n_points)
    ours = spline_class("Cubic", dim)(t, W, bc_class(dim)(v0, v1))
    reference = CubicSpline(t, W, bc_type=((1, v0), (1, v1)))
    bspline = make_interp_spline(t, W, k=3, bc_type=([(1, v0)], [(1, v1)]))
    x = sample_times(t)
    scale = np.abs(W).max() + 1.0
    for order in range(4):
        got = ours.evaluate_batch(x, DERIVS[order])
        np.testing.assert_allclose(got, reference(x, order), rtol=1e-9, atol=1e-9 * scale * 10**order)
        np.testing.assert_allclose(got, bspline(x, order), rtol=1e-8, atol=1e-8 * scale * 10**order)
        single = np.array([ours.evaluate(float(xi), DERIVS[order]) for xi in x[::7]])
        np.testing.assert_array_equal(single, got[::7])
    for order in range(4, 7):
        assert np.all(ours.evaluate_batch(x, DERIVS[order]) == 0.0)
        assert np.all(ours.evaluate(float(x[3]), DERIVS[order]) == 0.0)


@pytest.mark.parametrize("dim", [1, 3, 6])
def test_energy_equals_quadrature_of_squared_acceleration(rng, dim):
    t, W, v0, v1 = random_problem(rng, dim, 9)
    ours = spline_class("Cubic", dim)(t, W, bc_class(dim)(v0, v1))
    reference = CubicSpline(t, W, bc_type=((1, v0), (1, v1)))
    nodes, weights = np.polynomial.legendre.leggauss(4)  # exact for the squared linear acceleration
    total = 0.0
    for a, b in zip(t[:-1], t[1:]):
        x = 0.5 * (b - a) * nodes + 0.5 * (a + b)
        total += 0.5 * (b - a) * np.sum(weights * np.sum(reference(x, 2) ** 2, axis=1))
    assert ours.energy == pytest.approx(total, rel=1e-10)


def test_worked_values_from_python():
    s = _morvel.CubicSpline1D([0.0, 1.0, 3.0], [[0.0], [1.0], [0.0]])
    assert s.energy == pytest.approx(10.125, rel=1e-14)
    np.testing.assert_allclose(s.evaluate(0.5), [2.25 * 0.25 - 1.25 * 0.125])
    assert (s.start_time, s.end_time, s.duration, s.num_segments, s.is_initialized) == (0.0, 3.0, 3.0, 2, True)


def test_results_are_new_owning_writable_float64(rng):
    t, W, v0, v1 = random_problem(rng, 3, 5)
    s = _morvel.CubicSpline3D(t, W)
    for result, shape in ((s.evaluate(0.3), (3,)), (s.evaluate_batch([0.1, 0.2]), (2, 3)),
                          (s.evaluate_batch([]), (0, 3))):
        assert result.shape == shape and result.dtype == np.float64
        assert result.flags.owndata and result.flags.writeable and result.flags.c_contiguous
    first = s.evaluate(0.3)
    first[:] = 99.0
    assert not np.any(s.evaluate(0.3) == 99.0)
    assert _morvel.CubicSpline1D([0, 1], [[0], [1]]).evaluate(0.5).shape == (1,)


def test_batch_keeps_order_and_repeats():
    s = _morvel.CubicSpline2D([0.0, 1.0, 2.0], [[0, 0], [1, 2], [0, 1]])
    rows = s.evaluate_batch([1.5, 0.25, 1.5], _morvel.Vel)
    np.testing.assert_array_equal(rows[0], rows[2])
    np.testing.assert_array_equal(rows[1], s.evaluate(0.25, _morvel.Vel))


def test_inputs_are_copied(rng):
    t, W, v0, v1 = random_problem(rng, 2, 6)
    bc = _morvel.BoundaryConditions2D(v0, v1)
    s = _morvel.CubicSpline2D(t.copy(), W, bc)
    x = sample_times(t)
    before = s.evaluate_batch(x, _morvel.Vel)
    W[:] = 0.0
    bc.start_velocity = [100.0, 100.0]
    np.testing.assert_array_equal(s.evaluate_batch(x, _morvel.Vel), before)


def test_input_layouts_give_the_same_spline(rng):
    t, W, v0, v1 = random_problem(rng, 3, 6)
    Wi = np.round(W).astype(np.int64)
    reference = _morvel.CubicSpline3D(t, np.ascontiguousarray(Wi, dtype=np.float64))
    x = sample_times(t)
    expected = reference.evaluate_batch(x, _morvel.Acc)
    big = np.zeros((12, 6))
    big[::2, ::2] = Wi
    readonly = np.array(Wi, dtype=np.float64)
    readonly.setflags(write=False)
    variants = [
        Wi,  # integer
        Wi.tolist(),  # nested lists
        np.asfortranarray(Wi, dtype=np.float64),
        big[::2, ::2],  # strided view
        readonly,
    ]
    reversed_copy = t[::-1].copy()
    time_variants = [t, t.tolist(), tuple(t), t[::-1][::-1], reversed_copy[::-1]]
    assert reversed_copy[::-1].strides[0] < 0
    for W_variant in variants:
        s = _morvel.CubicSpline3D(t, W_variant)
        np.testing.assert_array_equal(s.evaluate_batch(x, _morvel.Acc), expected)
    for t_variant in time_variants:
        s = _morvel.CubicSpline3D(t_variant, Wi)
        np.testing.assert_array_equal(s.evaluate_batch(x, _morvel.Acc), expected)
    # float32 time points are read as the float32 values, widened
    t32 = np.array(t, dtype=np.float32)
    widened = _morvel.CubicSpline3D(t32.astype(np.float64).tolist(), Wi)
    np.testing.assert_array_equal(_morvel.CubicSpline3D(t32, Wi).evaluate_batch(x, _morvel.Acc),
                                  widened.evaluate_batch(x, _morvel.Acc))
    s = _morvel.CubicSpline1D(range(3), [[0], [1], [0]])
    assert s.num_segments == 2
    # times given as list, tuple and strided array agree
    strided = np.repeat(x, 2)[::2]
    np.testing.assert_array_equal(reference.evaluate_batch(strided, _morvel.Acc), expected)
    np.testing.assert_array_equal(reference.evaluate_batch(tuple(x), _morvel.Acc), expected)


class PlainSubclass(np.ndarray):
    pass


class Doubled(np.ndarray):
    """A subclass whose items are twice what its memory holds."""

    def __getitem__(self, index):
        return 2.0 * np.asarray(self)[index]


# Integers small enough to be exact in every dtype below.
KNOTS = [-2.0, 0.0, 1.0, 3.0, 4.0, 7.0]
TIMES = [-3.0, -2.0, 1.0, 2.0, 5.0, 7.0, 9.0, 2.0, 0.0]

SAME_VALUES = {
    "int64": lambda a: a.astype(np.int64),
    "int32": lambda a: a.astype(np.int32),
    "float32": lambda a: a.astype(np.float32),
    "big-endian float64": lambda a: a.astype(">f8"),
    "reversed view": lambda a: a[::-1].copy()[::-1],
    "strided view": lambda a: np.repeat(a, 3)[1::3],
    "subclass": lambda a: a.view(PlainSubclass),
    "masked, none masked": lambda a: np.ma.array(a, mask=np.zeros(len(a), dtype=bool)),
}


@pytest.mark.parametrize("layout", SAME_VALUES)
@pytest.mark.parametrize("kind", ["Cubic", "Quintic", "Septic"])
def test_time_arrays_are_read_as_the_values_python_sees(kind, layout):
    waypoints = np.arange(12.0).reshape(6, 2) % 5
    reference = spline_class(kind, 2)(KNOTS, waypoints)
    expected = reference.evaluate_batch(TIMES, _morvel.Vel)
    built = spline_class(kind, 2)(SAME_VALUES[layout](np.array(KNOTS)), waypoints)
    np.testing.assert_array_equal(built.evaluate_batch(TIMES, _morvel.Vel), expected)
    times = SAME_VALUES[layout](np.array(TIMES))
    np.testing.assert_array_equal(reference.evaluate_batch(times, _morvel.Vel), expected)


@pytest.mark.parametrize("kind", ["Cubic", "Quintic", "Septic"])
def test_array_subclasses_are_read_through_their_items(kind):
    waypoints = np.arange(12.0).reshape(6, 2) % 5
    doubled = spline_class(kind, 2)(np.array(KNOTS).view(Doubled), waypoints)
    reference = spline_class(kind, 2)([2.0 * k for k in KNOTS], waypoints)
    np.testing.assert_array_equal(doubled.evaluate_batch(TIMES), reference.evaluate_batch(TIMES))
    np.testing.assert_array_equal(reference.evaluate_batch(np.array(TIMES).view(Doubled)),
                                  reference.evaluate_batch([2.0 * x for x in TIMES]))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # numpy warns that a masked item becomes NaN
        masked = np.ma.array(KNOTS, mask=[0, 0, 1, 0, 0, 0])
        with pytest.raises(ValueError) as info:
            spline_class(kind, 2)(masked, waypoints)
        assert str(info.value) == "time_points must be finite and strictly increasing"
        rows = reference.evaluate_batch(np.ma.array(TIMES, mask=[0, 0, 0, 1, 0, 0, 0, 0, 0]))
    expected = reference.evaluate_batch(TIMES)
    expected[3] = reference.evaluate(math.nan)
    np.testing.assert_array_equal(rows, expected)


@pytest.mark.parametrize(
    "time_points,waypoints,message",
    [
        ([0, 1, 2], [0.0, 1.0, 2.0], "waypoints must be a 2-D array"),
        ([0, 1, 2], 5.0, "waypoints must be a 2-D array"),
        ([0, 1, 2], np.zeros((3, 1, 1)), "waypoints must be a 2-D array"),
    ],
)
def test_waypoint_rank_errors(time_points, waypoints, message):
    with pytest.raises(ValueError) as info:
        _morvel.CubicSpline1D(time_points, waypoints)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "n_times,shape,message",
    [
        (4, (4, 2), "waypoints second dimension must be 3, got 2"),
        (4, (5, 3), "len(time_points) must equal number of waypoint rows"),
        (4, (5, 2), "waypoints second dimension must be 3, got 2"),
    ],
)
def test_waypoint_shape_errors(n_times, shape, message):
    with pytest.raises(ValueError) as info:
        _morvel.CubicSpline3D(list(range(n_times)), np.zeros(shape))
    assert str(info.value) == message


@pytest.mark.parametrize(
    "time_points,message",
    [
        ([], "time_points must contain at least 2 entries"),
        ([0.0], "time_points must contain at least 2 entries"),
        ([0.0, 1.0, 1.0], "time_points must be finite and strictly increasing"),
        ([0.0, 2.0, 1.0], "time_points must be finite and strictly increasing"),
        ([0.0, np.nan, 2.0], "time_points must be finite and strictly increasing"),
        ([np.nan, 1.0, 2.0], "time_points must be finite and strictly increasing"),
        ([0.0, 1.0, np.inf], "time_points must be finite and strictly increasing"),
        ([-np.inf, 1.0, 2.0], "time_points must be finite and strictly increasing"),
    ],
)
@pytest.mark.parametrize("kind", ["Cubic", "Quintic", "Septic"])
def test_bad_time_points_are_refused(kind, time_points, message):
    if not hasattr(_morvel, f"{kind}Spline2D"):
        pytest.skip(f"{kind} splines are not built into this module")
    with pytest.raises(ValueError) as info:
        spline_class(kind, 2)(time_points, np.zeros((len(time_points), 2)))
    assert str(info.value) == message


@pytest.mark.parametrize(
    "call",
    [
        lambda: _morvel.CubicSpline2D("ab", np.zeros((2, 2))),
        lambda: _morvel.CubicSpline2D((x for x in range(2)), np.zeros((2, 2))),
        lambda: _morvel.CubicSpline2D([0, 1], [[0, 1], [2]]),
        lambda: _morvel.CubicSpline2D([0, 1], np.zeros((2, 2)), None),
        lambda: _morvel.CubicSpline2D([0, 1], np.zeros((2, 2)), _morvel.BoundaryConditions3D()),
        lambda: _morvel.CubicSpline2D([0, 1], np.zeros((3, 3)), _morvel.BoundaryConditions3D()),
        lambda: _morvel.CubicSpline2D([0, 1], np.zeros((2, 2))).evaluate(0.5, None),
        lambda: _morvel.CubicSpline2D([0, 1], np.zeros((2, 2))).evaluate(0.5, 0),
        lambda: _morvel.CubicSpline2D([0, 1], np.zeros((2, 2))).evaluate("x"),
        lambda: _morvel.CubicSpline2D([0, 1], np.zeros((2, 2))).evaluate_batch("ab"),
        lambda: _morvel.CubicSpline2D([0, 1], np.zeros((2, 2))).evaluate_batch(np.zeros((2, 2))),
        lambda: _morvel.CubicSpline2D([0, 1], np.zeros((2, 2))).evaluate_batch([0.5], deriv=1),
    ],
)
def test_unconvertible_arguments_are_type_errors(call):
    with pytest.raises(TypeError):
        call()


def test_keywords_and_default_bc():
    W = np.array([[0.0, 1.0], [2.0, -1.0], [0.5, 0.5]])
    a = _morvel.CubicSpline2D(waypoints=W, time_points=[0.0, 1.0, 2.5])
    b = _morvel.CubicSpline2D([0.0, 1.0, 2.5], W, _morvel.BoundaryConditions2D())
    c = _morvel.CubicSpline2D([0.0, 1.0, 2.5], W, bc=_morvel.BoundaryConditions2D([1, 1], [0, 0]))
    x = np.linspace(-1, 3, 17)
    np.testing.assert_array_equal(a.evaluate_batch(x, deriv=_morvel.Vel), b.evaluate_batch(x, _morvel.Vel))
    np.testing.assert_array_equal(b.evaluate_batch(deriv=_morvel.Acc, times=x), b.evaluate_batch(x, _morvel.Acc))
    np.testing.assert_array_equal(b.evaluate(deriv=_morvel.Acc, t=1.75), b.evaluate(1.75, _morvel.Acc))
    np.testing.assert_array_equal(b.evaluate(t=1.75), b.evaluate(1.75, _morvel.Pos))
    assert not np.array_equal(a.evaluate_batch(x), c.evaluate_batch(x))
    # the default bc is shared by every call but never changed by one
    d = _morvel.CubicSpline2D([0.0, 1.0, 2.5], W)
    np.testing.assert_array_equal(d.evaluate_batch(x), a.evaluate_batch(x))


def test_properties_and_repr():
    s = _morvel.CubicSpline3D([-1.5, 0.0, 1.0], np.zeros((3, 3)))
    assert repr(s) == "<CubicSpline3D segments=2 t=[-1.500000,1.000000]>"
    assert s.duration == s.end_time - s.start_time
    s2 = _morvel.CubicSpline3D([0.0, 1.0, 2.5], np.zeros((3, 3)))
    assert repr(s2) == "<CubicSpline3D segments=2 t=[0.000000,2.500000]>"
    for name in ("start_time", "end_time", "duration", "num_segments", "energy", "is_initialized"):
        with pytest.raises(AttributeError):
            setattr(s, name, 1)
    with pytest.raises(AttributeError):
        s.anything_new = 1


@pytest.mark.parametrize("dim", range(1, 7))
@pytest.mark.parametrize("kind", ["Cubic", "Quintic", "Septic"])
def test_signatures_and_docstrings(kind, dim):
    cls = spline_class(kind, dim)
    self = f"self: _morvel.{kind}Spline{dim}D"
    deriv = "deriv: _morvel.Deriv = <Deriv.Pos: 0>"
    array = "numpy.ndarray[numpy.float64]"
    assert cls.__init__.__doc__ == (
        f"__init__({self}, time_points: list[float], waypoints: {array}, "
        f"bc: _morvel.BoundaryConditions{dim}D = <BoundaryConditions{dim}D>) -> None\n\n"
        "Construct from time_points (N,), waypoints (N, DIM), optional boundary conditions.\n"
    )
    assert cls.evaluate.__doc__ == (
        f"evaluate({self}, t: float, {deriv}) -> {array}\n\n"
        "Evaluate the spline at time t. Returns ndarray of shape (DIM,).\n"
    )
    assert cls.evaluate_batch.__doc__ == (
        f"evaluate_batch({self}, times: list[float], {deriv}) -> {array}\n\n"
        "Evaluate the spline at multiple times. Returns ndarray of shape (N, DIM).\n"
    )
    assert cls.__doc__ is None


def test_extreme_and_nan_times_evaluate_without_failing():
    s = _morvel.CubicSpline2D(list(range(41)), np.random.default_rng(1).normal(size=(41, 2)))
    assert np.all(np.isnan(s.evaluate(float("nan"))))
    assert np.all(np.isfinite(s.evaluate_batch([-1e6, 1e6])))
    last = s.evaluate(40.0, _morvel.Jerk)
    np.testing.assert_array_equal(s.evaluate(float("nan"), _morvel.Jerk), last)
