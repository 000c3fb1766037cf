"""Spline construction and batch evaluation against SciPy, in one run.

For every spline order present in the module (D = 3) and N knots, prints the
best-of-several time of one construction and of one evaluation of 10^5 times,
for _morvel and for the SciPy interpolant of the same data and end
derivatives, and the ratio SciPy / _morvel (above 1 means _morvel is faster).

    python benchmarks/bench_splines.py [--quick]
"""

import argparse
import time

import numpy as np
from scipy.interpolate import CubicSpline, make_interp_spline

import _morvel

DIM = 3
EVAL_POINTS = 100_000


def best_time(fn, min_total=0.2, repeats=5):
    """Best mean time of fn over `repeats` rounds of enough calls to last min_total/repeats."""
    fn()
    calls = 1
    while True:
        start = time.perf_counter()
        for _ in range(calls):
            fn()
        elapsed = time.perf_counter() - start
        if elapsed > min_total / repeats or calls > 1_000_000:
            break
        calls *= 4
    best = elapsed / calls
    for _ in range(repeats - 1):
        start = time.perf_counter()
        for _ in range(calls):
            fn()
        best = min(best, (time.perf_counter() - start) / calls)
    return best


def scipy_builders(order_name, v0, v1, a0, a1, j0, j1):
    if order_name == "Cubic":
        return [
            ("CubicSpline", lambda t, W: CubicSpline(t, W, bc_type=((1, v0), (1, v1)))),
            ("make_interp_spline k=3", lambda t, W: make_interp_spline(t, W, k=3, bc_type=([(1, v0)], [(1, v1)]))),
        ]
    if order_name == "Quintic":
        bc = ([(1, v0), (2, a0)], [(1, v1), (2, a1)])
        return [("make_interp_spline k=5", lambda t, W: make_interp_spline(t, W, k=5, bc_type=bc))]
    bc = ([(1, v0), (2, a0), (3, j0)], [(1, v1), (2, a1), (3, j1)])
    return [("make_interp_spline k=7", lambda t, W: make_interp_spline(t, W, k=7, bc_type=bc))]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="shorter timing rounds")
    args = parser.parse_args()
    min_total = 0.05 if args.quick else 0.3

    rng = np.random.default_rng(0)
    v0, v1, a0, a1, j0, j1 = (rng.uniform(-1, 1, DIM) for _ in range(6))
    bc = _morvel.BoundaryConditions3D(v0, a0, j0, v1, a1, j1)

    print(f"D = {DIM}; times in microseconds; ratio = SciPy / _morvel (higher is better for _morvel)")
    header = f"{'order':8} {'N':>6} {'oracle':24} {'build ours':>11} {'build scipy':>12} {'ratio':>7}" \
             f" {'eval ours':>10} {'eval scipy':>11} {'ratio':>7}"
    print(header)
    print("-" * len(header))
    for order_name in ("Cubic", "Quintic", "Septic"):
        cls = getattr(_morvel, f"{order_name}Spline{DIM}D", None)
        if cls is None:
            continue
        for n in (10, 100, 1000, 10000):
            t = np.concatenate([[0.0], np.cumsum(rng.uniform(0.5, 1.5, n - 1))])
            W = rng.normal(size=(n, DIM))
            x = np.sort(rng.uniform(t[0], t[-1], EVAL_POINTS))
            ours = cls(t, W, bc)
            t_build = best_time(lambda: cls(t, W, bc), min_total)
            t_eval = best_time(lambda: ours.evaluate_batch(x), min_total)
            for label, build in scipy_builders(order_name, v0, v1, a0, a1, j0, j1):
                ref = build(t, W)
                np.testing.assert_allclose(ours.evaluate_batch(x[:: EVAL_POINTS // 100]),
                                           ref(x[:: EVAL_POINTS // 100]), rtol=1e-6, atol=1e-6)
                s_build = best_time(lambda: build(t, W), min_total)
                s_eval = best_time(lambda: ref(x), min_total)
                print(f"{order_name:8} {n:>6} {label:24} {t_build * 1e6:>11.1f} {s_build * 1e6:>12.1f}"
                      f" {s_build / t_build:>7.1f} {t_eval * 1e6:>10.0f} {s_eval * 1e6:>11.0f}"
                      f" {s_eval / t_eval:>7.2f}")


if __name__ == "__main__":
    main()
