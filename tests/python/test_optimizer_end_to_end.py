"""scipy.optimize.minimize driven by evaluate, for every order and D = 1..3."""

import numpy as np
import pytest
from scipy.optimize import minimize

import _morvel
from optimizer_support import BC_FIELD, FREE_FLAGS, KINDS, make_mask, make_problem, needs_evaluate, optimizer_class

pytestmark = needs_evaluate

V_MAX = 1.5
SPEED_WEIGHT = 5.0
TIME_WEIGHT = 1.0


def time_cost(times):
    return TIME_WEIGHT * float(np.sum(times)), np.full(len(times), TIME_WEIGHT)


def speed_penalty(t, t_global, seg, step, p, v, a, j, s):
    """SPEED_WEIGHT * max(0, |v|^2 - V_MAX^2)^2: continuous with its gradient."""
    zero = np.zeros(len(p))
    excess = float(v @ v) - V_MAX * V_MAX
    if excess <= 0.0:
        return 0.0, zero, zero, zero, zero, zero, 0.0
    return SPEED_WEIGHT * excess * excess, zero, 4.0 * SPEED_WEIGHT * excess * v, zero, zero, zero, 0.0


def _boundary_conditions(dim):
    bc = getattr(_morvel, f"BoundaryConditions{dim}D")()
    bc.start_velocity = np.linspace(0.5, -0.5, dim)
    bc.end_velocity = np.full(dim, 0.25)
    bc.start_acceleration = np.full(dim, 0.1)
    bc.end_jerk = np.full(dim, -0.2)
    return bc


@pytest.mark.parametrize("dim", [1, 2, 3])
@pytest.mark.parametrize("kind", KINDS)
def test_minimize_converges_and_keeps_the_fixed_quantities(kind, dim):
    rng = np.random.default_rng(31 * dim + len(kind))
    cls = optimizer_class(kind, dim)
    # About 2 apart along the first axis, weaving in the others: every
    # segment starts out faster than the limit.
    waypoints = np.column_stack([2.0 * np.arange(5.0)] + [np.sin(np.arange(5.0) + d) for d in range(dim - 1)])
    waypoints += rng.uniform(-0.2, 0.2, size=(5, dim))
    durations = [0.6, 1.4, 0.9, 1.1]
    bc = _boundary_conditions(dim)
    opt = cls()
    opt.set_config(rho_energy=0.05, integral_num_steps=12)
    # Rows 1 and 3 free, the middle row fixed along with both ends.
    mask = make_mask(waypoints=[0, 1, 0, 1, 0])
    ctx = opt.prepare_context(make_problem(cls, durations, waypoints, start_time=0.5, bc=bc, mask=mask))
    assert (ctx.bc_offset, ctx.total_dim) == (4 + 2 * dim, 4 + 2 * dim)

    def fun(x):
        return opt.evaluate(ctx, x, time_cost, speed_penalty)

    x0 = opt.generate_initial_guess(ctx)
    initial_cost = fun(x0)[0]
    initial_peak = np.linalg.norm(_velocities(opt.get_working_spline(ctx)), axis=1).max()
    # The default ftol stops on a stalled cost well before the gradient is small.
    result = minimize(fun, x0, jac=True, method="L-BFGS-B", options={"maxiter": 2000, "ftol": 1e-14, "gtol": 1e-6})
    assert result.success, result.message

    cost, grad = fun(result.x)
    assert np.max(np.abs(grad)) < 1e-5
    assert cost < initial_cost
    # The soft limit pulled the peak speed down towards V_MAX.
    peak = np.linalg.norm(_velocities(opt.get_working_spline(ctx)), axis=1).max()
    assert peak < min(initial_peak, 1.5 * V_MAX)

    spline = opt.get_working_spline(ctx)
    assert spline.num_segments == 4 and spline.start_time == 0.5
    knots = spline.start_time + np.concatenate([[0.0], np.cumsum(_durations(result.x[:4]))])
    np.testing.assert_allclose(spline.end_time, knots[-1], rtol=1e-12)
    at_knots = spline.evaluate_batch(knots)
    # The fixed rows are met where the problem put them, the free ones where
    # the optimizer moved them.
    np.testing.assert_allclose(at_knots[[0, 2, 4]], waypoints[[0, 2, 4]], atol=1e-9)
    np.testing.assert_allclose(at_knots[[1, 3]], result.x[4:].reshape(2, dim), atol=1e-9)
    for order, flag in enumerate(FREE_FLAGS[kind], start=1):
        deriv = _morvel.Deriv(order)
        field = BC_FIELD[flag]
        np.testing.assert_allclose(spline.evaluate(spline.start_time, deriv), getattr(bc, f"start_{field}"),
                                   atol=1e-8)
        np.testing.assert_allclose(spline.evaluate(spline.end_time, deriv), getattr(bc, f"end_{field}"), atol=1e-8)


def _durations(tau):
    """The duration map, written out on its own."""
    tau = np.asarray(tau, dtype=float)
    return np.where(tau > 0, (0.5 * tau + 1.0) * tau + 1.0, 1.0 / ((0.5 * tau - 1.0) * tau + 1.0))


def _velocities(spline):
    return spline.evaluate_batch(np.linspace(spline.start_time, spline.end_time, 400), _morvel.Vel)
