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
from velksdk.voltrane import BiasInfo, Voltrane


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


@pytest.mark.parametrize("make, call, kind, text, beyond", [
    (lambda i, h: Voltrane(i, BiasInfo(0.0, 1.0), h), lambda c: c.get_desired(), "Voltrane",
     "Failed to get the desired value.", -14),
    (lambda i, h: Quorlin(i, None, h), lambda c: c.get_threshold(), "Chip", "Failed to get threshold value.", -22),
    (lambda i, h: Sentrel(i, None, h), lambda c: c.fetch_value(), "Monitor", "Failed to fetch the value.", -22),
], ids=["Voltrane", "Quorlin", "Sentrel"])
@pytest.mark.parametrize("unit_id", [0, 255, 256, -1])
def test_each_controller_names_its_unit_in_the_packages_error(null, make, call, kind, text, beyond, unit_id):
    # An id the C side takes reaches it (-22 from the null holder); one beyond is refused before
    # with the controller's own status. Monitor indices are 32-bit: every id reaches the C side.
    with pytest.raises(VelksdkError) as e:
        call(make(unit_id, null))
    assert str(e.value) == f"{kind} {unit_id}: {text}"
    assert e.value.status == (-22 if 0 <= unit_id <= 255 else beyond)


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
