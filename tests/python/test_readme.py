"""The README's Python examples run against the module as built, and its claim
about time-dependent integral costs holds."""

import pathlib
import re

import numpy as np
import pytest

import _morvel

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
BLOCKS = re.findall(r"^```python\n(.*?)^```", README.read_text(encoding="utf-8"), re.S | re.M)


def test_the_readme_has_its_python_examples():
    # A changed fence must not leave the test below with nothing to run.
    assert len(BLOCKS) >= 5
    assert all("import _morvel" in block for block in BLOCKS)


@pytest.mark.parametrize("index", range(len(BLOCKS)))
def test_readme_block_runs(index, monkeypatch):
    monkeypatch.chdir(README.parent)
    # Each block stands alone, as a reader would paste it.
    exec(compile(BLOCKS[index], f"README.md python block {index}", "exec"), {"__name__": "__readme__"})


def central_differences(f, x, h=1e-6):
    return np.array([(f(x + h * e) - f(x - h * e)) / (2 * h) for e in np.eye(len(x))])


@pytest.mark.parametrize("kind", ["Cubic", "Quintic", "Septic"])
def test_only_a_cost_written_through_the_absolute_time_gets_an_exact_gradient(kind):
    opt = getattr(_morvel, f"{kind}Optimizer1D")()
    opt.set_config(rho_energy=0.0, integral_num_steps=8)
    ctx = opt.prepare_context([0.7, 1.3, 0.9], np.array([[0.0], [1.0], [0.5], [2.0]]))
    x0 = opt.generate_initial_guess(ctx) + 0.1
    no_time_cost = lambda times: (0.0, np.zeros(len(times)))
    z = np.zeros(1)

    def absolute(t, t_global, seg, step, p, v, a, j, s):
        return float(p[0] * np.sin(t_global)), np.array([np.sin(t_global)]), z, z, z, z, float(p[0] * np.cos(t_global))

    def local_with_its_derivative(t, t_global, seg, step, p, v, a, j, s):
        return float(p[0] * np.sin(t)), np.array([np.sin(t)]), z, z, z, z, float(p[0] * np.cos(t))

    def local_without_gt(t, t_global, seg, step, p, v, a, j, s):
        return float(p[0] * np.sin(t)), np.array([np.sin(t)]), z, z, z, z, 0.0

    durations = slice(0, 3)
    waypoints = slice(3, 5)
    errors = {}
    for name, cost in [("absolute", absolute), ("local", local_with_its_derivative), ("no_gt", local_without_gt)]:
        grad = opt.evaluate(ctx, x0, no_time_cost, cost)[1]
        fd = central_differences(lambda x: opt.evaluate(ctx, x, no_time_cost, cost)[0], x0)
        errors[name] = np.abs(grad - fd)

    assert errors["absolute"].max() < 1e-7
    # Spatial variables are unaffected by how time enters the cost.
    assert errors["local"][waypoints].max() < 1e-7 and errors["no_gt"][waypoints].max() < 1e-7
    # With gt = dc/dt the last duration, which no later node depends on, is
    # right and the earlier ones are wrong; with gt = 0 all three are wrong.
    assert errors["local"][2] < 1e-7
    assert errors["local"][durations][:2].min() > 1e-3
    assert errors["no_gt"][durations].min() > 1e-3
