"""One full scipy.optimize.minimize run of examples/optimize_trajectory.py.

Prints the wall time of the minimize call, the number of `evaluate` calls it
made, the mean time per call and the share of the wall time spent inside
`evaluate`.  Each call runs (integral_num_steps + 1) * N Python callbacks of
the speed limit, which dominate its time.

    python benchmarks/bench_optimizer.py
"""

import os

# L-BFGS-B's small dense products gain nothing from BLAS threads, and on a
# busy machine their spinning threads cost milliseconds per iteration, which
# would swamp what this measures.  Set before NumPy loads its BLAS.
for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import sys  # noqa: E402
import time  # noqa: E402

from scipy.optimize import minimize  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))

import optimize_trajectory as example  # noqa: E402


def main():
    optimizer, ctx = example.build()
    x0 = optimizer.generate_initial_guess(ctx)
    calls = 0
    inside = 0.0

    def fun(x):
        nonlocal calls, inside
        start = time.perf_counter()
        out = optimizer.evaluate(ctx, x, example.time_cost, example.speed_limit_cost)
        inside += time.perf_counter() - start
        calls += 1
        return out

    start = time.perf_counter()
    result = minimize(fun, x0, jac=True, method="L-BFGS-B", options={"maxiter": 500})
    wall = time.perf_counter() - start

    segments = len(example.INITIAL_DURATIONS)
    callbacks = (example.INTEGRAL_STEPS + 1) * segments
    print(f"optimize_trajectory: {type(optimizer).__name__}, {segments} segments, "
          f"{result.x.size} decision variables")
    print(f"  {result.message} ({result.nit} iterations)")
    print(f"  wall time        {wall * 1e3:9.2f} ms")
    print(f"  evaluate calls   {calls:9d}")
    print(f"  time per call    {inside / calls * 1e6:9.1f} us  ({callbacks} integral_cost callbacks each)")
    print(f"  inside evaluate  {inside / wall * 100:9.1f} %")


if __name__ == "__main__":
    main()
