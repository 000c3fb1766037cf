"""Optimizing a 3-D trajectory for time, energy and a soft speed limit.

A minimum-jerk (quintic) trajectory runs through six waypoints, starting and
ending at rest.  Its five segment durations and its four inner waypoints are
decision variables; the two end points and the rest conditions stay fixed.
The cost is

    rho * (integral of |jerk|^2)                 the optimizer's energy term
  + TIME_WEIGHT * (total duration)               time_cost
  + integral of SPEED_WEIGHT * max(0, |v|^2 - V_MAX^2)^2 dt
                                                 integral_cost: a soft speed limit

and scipy.optimize.minimize (L-BFGS-B) drives `evaluate`, which returns the
cost with its exact gradient.  The script prints the cost at each iteration,
the final durations and the peak speed before and after.  (The cost is printed
every PRINT_EVERY iterations.)
"""

import numpy as np
from scipy.optimize import minimize

import _morvel

WAYPOINTS = np.array(
    [
        [0.0, 0.0, 0.0],
        [2.0, 1.0, 0.5],
        [4.0, 3.0, 1.0],
        [6.5, 3.5, 1.0],
        [8.0, 1.5, 0.5],
        [10.0, 0.0, 0.0],
    ]
)
INITIAL_DURATIONS = [0.8, 0.8, 0.8, 0.8, 0.8]
RHO_ENERGY = 0.1
TIME_WEIGHT = 1.0
V_MAX = 3.0
SPEED_WEIGHT = 1.0
INTEGRAL_STEPS = 16
PRINT_EVERY = 10


def time_cost(times):
    """Total duration, weighted: d/dT_i = TIME_WEIGHT for every segment."""
    return TIME_WEIGHT * float(np.sum(times)), np.full(len(times), TIME_WEIGHT)


def speed_limit_cost(t, t_global, seg, step, p, v, a, j, s):
    """SPEED_WEIGHT * max(0, |v|^2 - V_MAX^2)^2 at one quadrature node."""
    zero = np.zeros(3)
    excess = float(v @ v) - V_MAX * V_MAX
    if excess <= 0.0:
        return 0.0, zero, zero, zero, zero, zero, 0.0
    return SPEED_WEIGHT * excess * excess, zero, 4.0 * SPEED_WEIGHT * excess * v, zero, zero, zero, 0.0


def peak_speed(spline, samples=2000):
    times = np.linspace(spline.start_time, spline.end_time, samples)
    return float(np.linalg.norm(spline.evaluate_batch(times, _morvel.Vel), axis=1).max())


def build():
    """The optimizer and a prepared context: every duration and inner waypoint free."""
    optimizer = _morvel.QuinticOptimizer3D()
    optimizer.set_config(rho_energy=RHO_ENERGY, integral_num_steps=INTEGRAL_STEPS)
    problem = optimizer.Problem()
    problem.time_segments = INITIAL_DURATIONS
    problem.waypoints = WAYPOINTS
    # Default boundary conditions (start and end at rest) and the default mask.
    return optimizer, optimizer.prepare_context(problem)


def optimize(report=print):
    optimizer, ctx = build()
    x0 = optimizer.generate_initial_guess(ctx)
    last_durations = []

    def durations_cost(times):
        # time_cost sees the decoded durations of every evaluation.
        last_durations[:] = times
        return time_cost(times)

    def fun(x):
        return optimizer.evaluate(ctx, x, durations_cost, speed_limit_cost)

    initial_cost = fun(x0)[0]
    before = optimizer.get_working_spline(ctx)

    report(f"{'iteration':>9}  {'cost':>12}")
    report(f"{0:>9}  {initial_cost:>12.6f}")
    iteration = [0]

    def show(intermediate_result):
        iteration[0] += 1
        if iteration[0] % PRINT_EVERY == 0:
            report(f"{iteration[0]:>9}  {intermediate_result.fun:>12.6f}")

    result = minimize(fun, x0, jac=True, method="L-BFGS-B", callback=show, options={"maxiter": 500})

    # The working spline belongs to the last point evaluated, which need not
    # be the optimum: evaluate the optimum once more before reading it.
    final_cost, final_grad = fun(result.x)
    after = optimizer.get_working_spline(ctx)
    if iteration[0] % PRINT_EVERY != 0:
        report(f"{iteration[0]:>9}  {final_cost:>12.6f}")
    report(f"{result.message} after {result.nit} iterations and {result.nfev} evaluations")
    report(f"final cost {final_cost:.6f}, largest gradient entry {np.abs(final_grad).max():.1e}")
    report("durations before: " + np.array2string(np.asarray(INITIAL_DURATIONS), precision=3))
    report("durations after:  " + np.array2string(np.asarray(last_durations), precision=3))
    report(f"total time: {sum(INITIAL_DURATIONS):.3f} -> {after.duration:.3f}")
    report(f"peak speed: {peak_speed(before):.3f} -> {peak_speed(after):.3f} (soft limit {V_MAX})")
    return result


if __name__ == "__main__":
    optimize()
