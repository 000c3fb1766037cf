import numpy as np
import pytest

import _morvel


@pytest.fixture
def rng():
    return np.random.default_rng(20261214)


def random_knots(rng, n_points, start=None):
    """Strictly increasing, deliberately non-uniform time points."""
    t0 = rng.uniform(-2.0, 2.0) if start is None else start
    return t0 + np.concatenate([[0.0], np.cumsum(rng.uniform(0.2, 2.0, n_points - 1))])


def spline_class(kind, dim):
    return getattr(_morvel, f"{kind}Spline{dim}D")


def bc_class(dim):
    return getattr(_morvel, f"BoundaryConditions{dim}D")
