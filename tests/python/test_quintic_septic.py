"""Quintic (minimum-jerk) and septic (minimum-snap) spline classes.

The reference is scipy's interpolating B-spline of degree 2s - 1 with the end
derivatives 1..s-1 prescribed: it is the same piecewise polynomial as our
spline of energy order s (s = 3 quintic, s = 4 septic), and it extrapolates
with the end polynomials as ours does.
"""

import math

import numpy as np
import pytest
from scipy.interpolate import make_interp_spline

import _morvel as m
from conftest import bc_class, random_knots, spline_class

DIMS = range(1, 7)

# name prefix, energy order s (the spline has degree 2s - 1)
ORDERS = {"Quintic": 3, "Septic": 4}


def random_problem(rng, dim, n_points):
    t = random_knots(rng, n_points)
    waypoints = rng.uniform(-3.0, 3.0, size=(n_points, dim))
    ends = {name: rng.uniform(-2.0, 2.0, size=dim) for name in ("sv", "sa", "sj", "ev", "ea", "ej")}
    return t, waypoints, ends


def make_bc(dim, ends):
    return bc_class(dim)(ends["sv"], ends["sa"], ends["sj"], ends["ev"], ends["ea"], ends["ej"])


def reference(s, t, waypoints, ends):
    start = [(1, ends["sv"]), (2, ends["sa"]), (3, ends["sj"])][: s - 1]
    end = [(1, ends["ev"]), (2, ends["ea"]), (3, ends["ej"])][: s - 1]
    return make_interp_spline(t, waypoints, k=2 * s - 1, bc_type=(start, end))


def sample_times(rng, t):
    """Random times over and beyond [t0, tN], plus every knot itself."""
    span = t[-1] - t[0]
    inside = rng.uniform(t[0], t[-1], size=40)
    outside = np.array([t[0] - 0.4 * span, t[0] - 0.05, t[-1] + 0.05, t[-1] + 0.4 * span])
    return np.concatenate([inside, outside, t])


def assert_close_per_order(ours, theirs, rtol, what):
    # Each derivative order has its own scale (high orders of short segments
    # are large), so errors are measured against that order's largest value.
    scale = max(1.0, float(np.abs(theirs).max()))
    err = float(np.abs(ours - theirs).max())
    assert err <= rtol * scale, f"{what}: max error {err:.3e} against scale {scale:.3e}"


@pytest.mark.parametrize("prefix", ORDERS)
@pytest.mark.parametrize("dim", DIMS)
@pytest.mark.parametrize("n_points", [2, 3, 7, 40])
def test_matches_scipy_interpolating_spline(rng, prefix, dim, n_points):
    s = ORDERS[prefix]
    t, waypoints, ends = random_problem(rng, dim, n_points)
    ours = spline_class(prefix, dim)(t, waypoints, make_bc(dim, ends))
    theirs = reference(s, t, waypoints, ends)
    x = sample_times(rng, t)

    # Orders up to 2s - 2 are continuous, so they agree at the knots too.
    for d in range(2 * s - 1):
        got = ours.evaluate_batch(x, m.Deriv(d))
        assert got.shape == (len(x), dim)
        assert_close_per_order(got, theirs(x, nu=d), 1e-9, f"derivative {d}")
    # The top order is piecewise constant: compare away from the knots.
    top = 2 * s - 1
    away = x[: -len(t)]
    assert_close_per_order(ours.evaluate_batch(away, m.Deriv(top)), theirs(away, nu=top), 1e-9, "top order")

    one = ours.evaluate(float(x[3]), m.Deriv.Acc)
    assert one.shape == (dim,)
    np.testing.assert_allclose(one, theirs(x[3], nu=2), rtol=1e-9, atol=1e-9 * np.abs(theirs(x, nu=2)).max())


@pytest.mark.parametrize(
    "prefix, first_zero_order",
    [("Quintic", 6), ("Septic", 8)],
)
def test_orders_at_and_above_the_polynomial_order_are_zero(rng, prefix, first_zero_order):
    t, waypoints, ends = random_problem(rng, 2, 5)
    spline = spline_class(prefix, 2)(t, waypoints, make_bc(2, ends))
    x = [t[0] - 1.0, t[1], 0.5 * (t[2] + t[3]), t[-1] + 1.0]
    for d in (first_zero_order, first_zero_order + 1, -1):
        assert np.array_equal(spline.evaluate_batch(x, m.Deriv(d)), np.zeros((4, 2)))
        assert np.array_equal(spline.evaluate(x[2], m.Deriv(d)), np.zeros(2))
    # One order below is the spline's top, non-zero derivative.
    assert np.abs(spline.evaluate_batch(x, m.Deriv(first_zero_order - 1))).max() > 0.0


def quadrature_energy(reference_spline, t, order):
    """Integral of |d^order/dt^order|^2 by Gauss-Legendre on every segment."""
    nodes, weights = np.polynomial.legendre.leggauss(8)  # exact up to degree 15
    total = 0.0
    for a, b in zip(t[:-1], t[1:]):
        x = 0.5 * (b - a) * nodes + 0.5 * (a + b)
        values = reference_spline(x, nu=order)
        total += 0.5 * (b - a) * float(weights @ (values**2).sum(axis=1))
    return total


@pytest.mark.parametrize("prefix", ORDERS)
@pytest.mark.parametrize("dim", [1, 2, 6])
def test_energy_is_the_integral_of_the_squared_energy_derivative(rng, prefix, dim):
    s = ORDERS[prefix]
    t, waypoints, ends = random_problem(rng, dim, 6)
    spline = spline_class(prefix, dim)(t, waypoints, make_bc(dim, ends))
    expected = quadrature_energy(reference(s, t, waypoints, ends), t, s)
    assert spline.energy == pytest.approx(expected, rel=1e-9)


@pytest.mark.parametrize(
    "prefix, end_time, energy",
    [("Quintic", 1.0, 720.0), ("Quintic", 2.0, 720.0 / 2**5), ("Septic", 1.0, 100800.0), ("Septic", 2.0, 787.5)],
)
def test_rest_to_rest_energy_in_closed_form(prefix, end_time, energy):
    spline = spline_class(prefix, 1)([0.0, end_time], [[0.0], [1.0]])
    assert spline.energy == pytest.approx(energy, rel=1e-12)


@pytest.mark.parametrize("dim", [1, 3, 6])
def test_quintic_ignores_the_jerk_boundary_values(rng, dim):
    t, waypoints, ends = random_problem(rng, dim, 5)
    cls = spline_class("Quintic", dim)
    with_jerks = cls(t, waypoints, make_bc(dim, ends))
    without = cls(t, waypoints, bc_class(dim)(ends["sv"], ends["sa"], ends["ev"], ends["ea"]))
    x = sample_times(rng, t)
    for d in range(6):
        assert np.array_equal(with_jerks.evaluate_batch(x, m.Deriv(d)), without.evaluate_batch(x, m.Deriv(d)))
    assert with_jerks.energy == without.energy


def test_septic_uses_the_jerk_boundary_values():
    t = [0.0, 0.6, 1.5]
    waypoints = [[0.0], [1.0], [0.0]]
    zero = np.zeros(1)
    jerky = m.SepticSpline1D(t, waypoints, m.BoundaryConditions1D(zero, zero, [2.0], zero, zero, [-3.0]))
    assert jerky.evaluate(0.0, m.Deriv.Jerk)[0] == pytest.approx(2.0, abs=1e-10)
    assert jerky.evaluate(1.5, m.Deriv.Jerk)[0] == pytest.approx(-3.0, abs=1e-8)


@pytest.mark.parametrize("prefix", ORDERS)
@pytest.mark.parametrize("dim", [2, 4, 6])
def test_each_column_is_a_one_dimensional_spline(rng, prefix, dim):
    t, waypoints, ends = random_problem(rng, dim, 6)
    spline = spline_class(prefix, dim)(t, waypoints, make_bc(dim, ends))
    x = sample_times(rng, t)
    energy = 0.0
    for c in range(dim):
        column_ends = {k: v[c : c + 1] for k, v in ends.items()}
        single = spline_class(prefix, 1)(t, waypoints[:, c : c + 1], make_bc(1, column_ends))
        for d in range(2 * ORDERS[prefix]):
            whole = spline.evaluate_batch(x, m.Deriv(d))[:, c]
            part = single.evaluate_batch(x, m.Deriv(d))[:, 0]
            np.testing.assert_allclose(whole, part, rtol=1e-12, atol=1e-12 * np.abs(part).max())
        energy += single.energy
    assert spline.energy == pytest.approx(energy, rel=1e-12)


@pytest.mark.parametrize("prefix", ORDERS)
def test_properties_and_repr(prefix):
    spline = spline_class(prefix, 3)([-1.5, 0.0, 2.5], np.zeros((3, 3)))
    assert spline.start_time == -1.5
    assert spline.end_time == 2.5
    assert spline.duration == 4.0
    assert spline.num_segments == 2
    assert spline.is_initialized is True
    assert repr(spline) == f"<{prefix}Spline3D segments=2 t=[-1.500000,2.500000]>"
    with pytest.raises(AttributeError):
        spline.energy = 1.0


@pytest.mark.parametrize("prefix", ORDERS)
@pytest.mark.parametrize(
    "time_points, waypoints, message",
    [
        ([0.0, 1.0, 2.0], [0.0, 1.0, 2.0], "waypoints must be a 2-D array"),
        ([0.0, 1.0, 2.0, 3.0], np.zeros((4, 2)), "waypoints second dimension must be 3, got 2"),
        ([0.0, 1.0, 2.0, 3.0], np.zeros((5, 2)), "waypoints second dimension must be 3, got 2"),
        ([0.0, 1.0, 2.0, 3.0], np.zeros((5, 3)), "len(time_points) must equal number of waypoint rows"),
        ([0.0], np.zeros((1, 3)), "time_points must contain at least 2 entries"),
        ([], np.zeros((0, 3)), "time_points must contain at least 2 entries"),
        ([0.0, 1.0, 1.0], np.zeros((3, 3)), "time_points must be finite and strictly increasing"),
        ([0.0, 2.0, 1.0], np.zeros((3, 3)), "time_points must be finite and strictly increasing"),
        ([0.0, math.nan], np.zeros((2, 3)), "time_points must be finite and strictly increasing"),
        ([-math.inf, 0.0], np.zeros((2, 3)), "time_points must be finite and strictly increasing"),
    ],
)
def test_constructor_errors(prefix, time_points, waypoints, message):
    dim = 1 if message == "waypoints must be a 2-D array" else 3
    with pytest.raises(ValueError) as info:
        spline_class(prefix, dim)(time_points, waypoints)
    assert str(info.value) == message


@pytest.mark.parametrize("prefix", ORDERS)
def test_arguments_of_the_wrong_kind_are_type_errors(prefix):
    cls = spline_class(prefix, 2)
    with pytest.raises(TypeError):
        cls([0.0, 1.0], np.zeros((2, 2)), m.BoundaryConditions3D())
    with pytest.raises(TypeError):
        cls([0.0, 1.0], np.zeros((2, 2)), None)
    spline = cls([0.0, 1.0], np.zeros((2, 2)))
    with pytest.raises(TypeError):
        spline.evaluate(0.5, 1)


@pytest.mark.parametrize("prefix", ORDERS)
def test_inputs_are_copied_in_and_results_are_new_arrays(prefix):
    waypoints = np.array([[0.0, 1.0], [1.0, 0.0], [2.0, 2.0]])
    bc = m.BoundaryConditions2D([1.0, 0.0], [0.0, 0.0])
    spline = spline_class(prefix, 2)([0.0, 1.0, 2.0], waypoints, bc)
    before = spline.evaluate_batch([0.25, 1.5])
    waypoints[:] = 9.0
    bc.start_velocity = [5.0, 5.0]
    first = spline.evaluate(0.25)
    first[:] = -1.0
    assert np.array_equal(spline.evaluate_batch([0.25, 1.5]), before)
    assert spline.evaluate_batch([]).shape == (0, 2)
