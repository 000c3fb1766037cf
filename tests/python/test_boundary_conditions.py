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


# Each factory constructor converts its arguments from the last to the first.
CONVERSION_ORDER = {
    2: ["end_velocity", "start_velocity"],
    4: ["end_acceleration", "end_velocity", "start_acceleration", "start_velocity"],
    6: ["end_jerk", "end_acceleration", "end_velocity", "start_jerk", "start_acceleration", "start_velocity"],
}
WRONG_LENGTHS = dict(zip(FIELDS, [1, 2, 4, 5, 6, 7]))  # one per field, none of them 3


@pytest.mark.parametrize(
    "names,first_bad",
    [(names, k) for names in CONVERSION_ORDER.values() for k in range(len(names))],
)
def test_the_first_argument_converted_names_the_reported_length(names, first_bad):
    # The arguments from position first_bad of the conversion order on all have
    # the wrong length, each its own; the error must report the first of them.
    kwargs = {name: np.zeros(3) for name in names}
    for name in names[first_bad:]:
        kwargs[name] = np.zeros(WRONG_LENGTHS[name])
    with pytest.raises(ValueError) as info:
        _morvel.BoundaryConditions3D(**kwargs)
    assert str(info.value) == f"Expected 1-D array of length 3, got length {WRONG_LENGTHS[names[first_bad]]}"


def test_end_velocity_is_converted_before_start_jerk():
    with pytest.raises(ValueError, match="got length 4$"):
        _morvel.BoundaryConditions2D([0, 0], [0, 0], [1], [1, 2, 3, 4], [0, 0], [0, 0])


@pytest.mark.parametrize("dim", [1, 4])
def test_none_converts_to_a_zero_dimensional_array(dim):
    cls = bc_class(dim)
    message = f"Expected 1-D array of length {dim}, got length -1"
    with pytest.raises(ValueError) as info:
        cls(None, np.zeros(dim))
    assert str(info.value) == message
    bc = cls()
    with pytest.raises(ValueError) as info:
        bc.end_jerk = None
    assert str(info.value) == message


@pytest.mark.parametrize("field", FIELDS)
def test_each_property_reads_and_writes_its_own_member(field):
    values = {name: [10.0 * i + 1, 10.0 * i + 2] for i, name in enumerate(FIELDS)}
    bc = _morvel.BoundaryConditions2D(*values.values())
    setattr(bc, field, [-7.0, -8.0])
    values[field] = [-7.0, -8.0]
    for name in FIELDS:
        np.testing.assert_array_equal(getattr(bc, name), values[name], err_msg=name)


def init_doc(name):
    arg = ": numpy.ndarray[numpy.float64]"
    self = f"self: _morvel.{name}"
    sig = lambda *names: f"__init__({', '.join([self] + [n + arg for n in names])}) -> None"
    return (
        "__init__(*args, **kwargs)\nOverloaded function.\n\n"
        f"1. {sig()}\n\nAll boundary derivatives default to zero.\n\n"
        f"2. {sig('start_velocity', 'end_velocity')}\n\nConstruct with start/end velocity only.\n\n"
        f"3. {sig('start_velocity', 'start_acceleration', 'end_velocity', 'end_acceleration')}\n\n"
        "Construct with start/end velocity and acceleration.\n\n"
        f"4. {sig(*FIELDS)}\n\nConstruct with start/end velocity, acceleration, and jerk.\n"
    )


@pytest.mark.parametrize("dim", range(1, 7))
def test_constructor_signatures_and_docstrings(dim):
    cls = bc_class(dim)
    assert cls.__init__.__doc__ == init_doc(cls.__name__)
    assert cls.__doc__ is None
    for field in FIELDS:
        assert not getattr(cls, field).__doc__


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
