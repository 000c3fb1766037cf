import numpy as np
import pytest

import _morvel
from conftest import bc_class

FIELDS = ["start_velocity", "start_acceleration", "start_jerk", "end_velocity", "end_acceleration", "end_jerk"]


@pytest.mark.parametrize("dim", range(1, 7))
def test_default_is_all_zero(dim):
    bc = bc_class(dim)()
    for field in FIELDS:
        value = getattr(bc, field)
        assert value.shape == (dim,) and value.dtype == np.float64
        assert np.all(value == 0.0)
    assert repr(bc) == f"<BoundaryConditions{dim}D>"


@pytest.mark.parametrize(
    "args,kwargs,expected",
    [
        (([1, 2], [3, 4]), {}, {"start_velocity": [1, 2], "end_velocity": [3, 4]}),
        ((), {"end_velocity": [3, 4], "start_velocity": [1, 2]}, {"start_velocity": [1, 2], "end_velocity": [3, 4]}),
        (
            (),
            {"end_acceleration": [7, 8], "start_velocity": [1, 2], "end_velocity": [5, 6], "start_acceleration": [3, 4]},
            {"start_velocity": [1, 2], "start_acceleration": [3, 4], "end_velocity": [5, 6], "end_acceleration": [7, 8]},
        ),
        (
            ([1, 2], [3, 4], [5, 6], [7, 8], [9, 10], [11, 12]),
            {},
            dict(zip(FIELDS, [[1, 2], [3, 4], [5, 6], [7, 8], [9, 10], [11, 12]])),
        ),
    ],
)
def test_constructors_fill_their_fields_and_zero_the_rest(args, kwargs, expected):
    bc = _morvel.BoundaryConditions2D(*args, **kwargs)
    for field in FIELDS:
        np.testing.assert_array_equal(getattr(bc, field), expected.get(field, [0.0, 0.0]))
        assert getattr(bc, field).dtype == np.float64


@pytest.mark.parametrize(
    "cls,args,message",
    [
        (_morvel.BoundaryConditions1D, (1.0, [0.0]), "Expected 1-D array of length 1, got length -1"),
        (_morvel.BoundaryConditions2D, (np.zeros((1, 2)), [0.0, 0.0]), "Expected 1-D array of length 2, got length -1"),
        (_morvel.BoundaryConditions2D, (np.zeros(0), [0.0, 0.0]), "Expected 1-D array of length 2, got length 0"),
        # the last argument is converted first, so its length is the one reported
        (_morvel.BoundaryConditions2D, ([1], [1, 2, 3]), "Expected 1-D array of length 2, got length 3"),
        (_morvel.BoundaryConditions3D, ([1, 2], [1, 2, 3], [1], [1, 2, 3]), "Expected 1-D array of length 3, got length 1"),
    ],
)
def test_shape_errors(cls, args, message):
    with pytest.raises(ValueError) as info:
        cls(*args)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "args,kwargs",
    [
        (([1, 2], "abc"), {}),  # not convertible to float64: no overload matches, before any shape check
        (([1, 2], [[1, 2], [3]]), {}),
        (([1, 2],), {}),
        (([1, 2], [1, 2], [1, 2]), {}),
        ((), {"start_velocity": [1, 2], "start_jerk": [1, 2]}),
    ],
)
def test_no_matching_constructor_is_a_type_error(args, kwargs):
    with pytest.raises(TypeError):
        _morvel.BoundaryConditions2D(*args, **kwargs)


def test_type_error_wins_over_a_shape_error():
    with pytest.raises(TypeError):
        _morvel.BoundaryConditions2D([1, 2, 3], object())


def test_properties_are_copies_both_ways():
    bc = _morvel.BoundaryConditions3D()
    first, second = bc.end_jerk, bc.end_jerk
    assert first is not second
    first[0] = 5.0
    assert bc.end_jerk[0] == 0.0
    source = np.array([1.0, 2.0, 3.0])
    bc.start_velocity = source
    source[:] = -1.0
    np.testing.assert_array_equal(bc.start_velocity, [1.0, 2.0, 3.0])
    assert bc.start_velocity.flags.owndata and bc.start_velocity.flags.writeable


def test_setter_reads_strided_and_reversed_views():
    bc = _morvel.BoundaryConditions3D()
    base = np.arange(6.0)
    bc.start_acceleration = base[::2]
    np.testing.assert_array_equal(bc.start_acceleration, [0.0, 2.0, 4.0])
    bc.end_acceleration = base[2::-1]
    np.testing.assert_array_equal(bc.end_acceleration, [2.0, 1.0, 0.0])
    bc.end_velocity = [1, 2, 3]  # integers convert
    np.testing.assert_array_equal(bc.end_velocity, [1.0, 2.0, 3.0])


def test_failed_assignment_keeps_the_old_value():
    bc = _morvel.BoundaryConditions2D([1, 2], [3, 4])
    with pytest.raises(ValueError, match="Expected 1-D array of length 2, got length 3"):
        bc.start_velocity = [9, 9, 9]
    with pytest.raises(TypeError):
        bc.start_velocity = "xy"
    np.testing.assert_array_equal(bc.start_velocity, [1.0, 2.0])


def test_non_finite_values_are_stored_unchanged():
    bc = _morvel.BoundaryConditions2D([np.nan, np.inf], [-np.inf, 0.0])
    assert np.isnan(bc.start_velocity[0]) and bc.start_velocity[1] == np.inf
    assert bc.end_velocity[0] == -np.inf


def test_no_dynamic_attributes():
    bc = _morvel.BoundaryConditions2D()
    with pytest.raises(AttributeError):
        bc.something = 1
