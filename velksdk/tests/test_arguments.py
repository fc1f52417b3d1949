# Arguments that lack what a call reads are refused with a TypeError naming what it needs, and an
# error message that cannot read a name still raises the package's error: no AttributeError ever
# comes out of the package. Null holders: every C call answers -22, no device needed.
from types import SimpleNamespace

import numpy as np
import pytest

from velksdk._holdane import _Holdane
from velksdk._utils import VelksdkError
from velksdk.drovane import Drovane
from velksdk.kelmund import Kelmund
from velksdk.quorlin import ChipPolarity, OperationalMode, Quorlin
from velksdk.sentrel import Sentrel


@pytest.fixture
def null():
    return _Holdane.__new__(_Holdane)


def refused(call, needs):
    with pytest.raises(TypeError) as e:
        call()
    assert needs in str(e.value), str(e.value)


def test_an_enumeration_argument_without_value_is_a_type_error(null):
    refused(lambda: Quorlin(0, None, null).set_polarity(1),
            "Quorlin.set_polarity() needs a ChipPolarity (an object with an integer 'value' and a 'name'), got int.")
    refused(lambda: Drovane([], null).set_mode(7),
            "Drovane.set_mode() needs an OperationalMode (an object with an integer 'value' and a 'name'), got int.")
    # What the value must be stays as it was.
    with pytest.raises(TypeError, match="^an integer is required$"):
        Quorlin(0, None, null).set_polarity(SimpleNamespace(value="x", name="x"))
    with pytest.raises(OverflowError, match="^value too large to convert to velksdk_chip_mode$"):
        Drovane([], null).set_mode(SimpleNamespace(value=-1, name="x"))


def test_a_failure_message_without_a_name_still_raises_the_packages_error(null):
    for call, message in [
            (lambda: Quorlin(0, None, null).set_polarity(SimpleNamespace(value=1)), "Chip 0: Failed to set polarity to 1."),
            (lambda: Quorlin(0, None, null).set_polarity(ChipPolarity.holes_collection),
             "Chip 0: Failed to set polarity to holes_collection."),
            (lambda: Drovane([], null).set_mode(SimpleNamespace(value=9)),
             "Drovane:Failed to set mode of the available chips to 9."),
            (lambda: Drovane([], null).set_mode(OperationalMode.binned_data),
             "Drovane:Failed to set mode of the available chips to binned_data."),
            (lambda: Sentrel(0, None, null).fetch_value(), "Monitor 0: Failed to fetch the value."),
            (lambda: Sentrel(3, SimpleNamespace(type=int), null).set_on_value_changed_cb(print),
             "Monitor 3: Failed to set on-value-changed-callback."),
            (lambda: Sentrel(1, object(), null).set_on_avail_changed_cb(print),
             "Monitor 1: Failed to set on-availability-changed-callback."),
            (lambda: Sentrel(0, SimpleNamespace(name="VDD"), null).fetch_value(), "Monitor VDD: Failed to fetch the value.")]:
        with pytest.raises(VelksdkError) as e:
            call()
        assert str(e.value) == message and e.value.status == -22


def test_objects_of_the_wrong_kind_in_the_controllers_are_named(null):
    mask = np.zeros(256 * 256, dtype=np.uint8)
    refused(lambda: Quorlin(0, None, null).set_pixel_mask(mask),
            "Chip 0: the chip information (ChipInfo) needs an object with 'width', got NoneType.")
    refused(lambda: Quorlin(0, SimpleNamespace(width=256), null).get_pixel_mask(),
            "Chip 0: the chip information (ChipInfo) needs an object with 'height', got SimpleNamespace.")
    refused(lambda: Drovane([1], null).get_mode(), "Drovane: chip 0 needs an object with 'settings', got int.")
    refused(lambda: Drovane([2], null).configure(), "Drovane: chip 0 needs an object with 'configure', got int.")
    refused(lambda: Drovane([Quorlin(0, None, null)], null).get_supported_modes(),
            "Drovane: the information of chip 0 needs an object with 'supported_modes', got NoneType.")
    refused(lambda: Drovane([SimpleNamespace(settings=lambda: 5)], null).get_mode(),
            "Drovane: the settings of chip 0 needs an object with 'mode', got int.")


def test_a_mode_without_value_from_get_mode_fails_the_start(null):
    class Numbers(Drovane):
        def get_mode(self):
            return 7

    refused(lambda: Kelmund(Numbers([], null), null).start(print), "get_mode() returned int")
