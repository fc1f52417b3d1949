# Chips of the emulated boards through the per-chip controller (Quorlin) and the controller of all
# chips (Drovane): configuration, thresholds, polarity, pixel masks and the common mode.
import numpy as np
import pytest

from velksdk._holdane import _Holdane
from velksdk._utils import VelksdkError
from velksdk.drovane import Drovane
from velksdk.quorlin import ChipInfo, ChipPolarity, ChipSettings, OperationalMode, Quorlin


_device = {}


@pytest.fixture
def halvex_chips(halvex):
    _device["holder"] = halvex._holder()
    for unit in halvex.power_units():
        try:
            unit.power_up()
        except VelksdkError:
            pass
    drovane = halvex.chips()
    assert len(drovane.get_single_chips()) == 1
    return drovane


def test_chip_information(halvex_chips):
    chip = halvex_chips.get_single_chips()[0]
    info = chip.info()
    assert isinstance(info, ChipInfo) and chip.info() is info
    assert (info.width, info.height) == (256, 256)
    assert OperationalMode.dd_toa_tot in info.supported_modes
    assert set(info.supported_polarities) == set(ChipPolarity)
    assert info.threshold_info.min_raw <= info.threshold_info.max_raw


def test_configure_thresholds_and_polarity(halvex_chips):
    chip = halvex_chips.get_single_chips()[0]
    chip.configure()
    chip.set_raw_threshold(1000)
    assert chip.get_raw_threshold() == 1000
    chip.set_threshold(500)  # an int is taken as keV
    assert chip.get_threshold() == pytest.approx(500, abs=1)
    with pytest.raises(OverflowError, match="can't convert negative value to uint32_t"):
        chip.set_raw_threshold(-1)
    with pytest.raises(VelksdkError, match=r"^Chip 0: Failed to set threshold value to 1e\+30keV\.$"):
        chip.set_threshold(1e30)
    with pytest.raises(VelksdkError, match=r"^Chip 0: Failed to set threshold value to 1e\+300keV\.$"):
        chip.set_threshold(1e300)  # beyond the float range: refused, not undefined
    halvex_chips.set_mode(OperationalMode.dd_toa_tot)
    chip.set_polarity(ChipPolarity.electrons_collection)
    assert chip.settings() == ChipSettings(ChipPolarity.electrons_collection, OperationalMode.dd_toa_tot)
    chip.set_polarity(ChipPolarity.holes_collection)
    assert chip.settings().polarity is ChipPolarity.holes_collection


def test_settings_before_any_mode_and_for_a_missing_chip(halvex_chips):
    chip = halvex_chips.get_single_chips()[0]
    with pytest.raises(ValueError):
        chip.settings()  # mode 0: no OperationalMode
    halvex_chips.set_mode(OperationalMode.fb_toa_tot)
    for chip_id in (1, -1):
        other = Quorlin(chip_id, chip.info(), _holder(halvex_chips))
        with pytest.raises(VelksdkError, match=f"^Cannot access settings of chip with id {chip_id}\\.$"):
            other.settings()


def _holder(drovane):
    return _device["holder"]


@pytest.mark.parametrize("layout", ["C", "F"])
def test_pixel_mask_round_trip(halvex_chips, layout):
    chip = halvex_chips.get_single_chips()[0]
    chip.configure()  # the mask is merged into the pixel configuration written last
    rng = np.random.default_rng(7)
    mask = np.asarray(rng.integers(0, 2, size=(256, 256), dtype=np.uint8), order=layout)
    chip.set_pixel_mask(mask)
    back = chip.get_pixel_mask()
    assert back.dtype == np.uint8 and back.shape == (256, 256)
    assert np.array_equal(back, mask)
    chip.set_pixel_mask(np.zeros(65536, dtype=np.uint8))
    assert not chip.get_pixel_mask().any()


@pytest.mark.parametrize("mask,message", [
    ([0] * 65536, "Pixel mask is not a numpy array."),
    (np.zeros((256, 256), dtype=bool), "Expected pixel mask with dtype <class 'numpy.uint8'>, got bool."),
    (np.zeros((256, 256), dtype=np.int64), "Expected pixel mask with dtype <class 'numpy.uint8'>, got int64."),
    (np.zeros((256, 255), dtype=np.uint8), "Expected pixel mask with shape (65536) or (256,256), got (256, 255)."),
])
def test_pixel_mask_refusals(halvex_chips, mask, message):
    with pytest.raises(TypeError) as e:
        halvex_chips.get_single_chips()[0].set_pixel_mask(mask)
    assert str(e.value) == message


def test_chip_ids_beyond_the_c_range_are_refused_not_wrapped(halvex_chips):
    chip0 = halvex_chips.get_single_chips()[0]
    chip0.set_raw_threshold(1200)
    wide = Quorlin(256, chip0.info(), _holder(halvex_chips))  # would be chip 0 if cut to 8 bits
    with pytest.raises(VelksdkError, match=r"^Chip 256: Failed to set raw threshold value to 900\.$"):
        wide.set_raw_threshold(900)
    with pytest.raises(VelksdkError, match=r"^Chip 256: Failed to get raw threshold value\.$"):
        wide.get_raw_threshold()
    with pytest.raises(VelksdkError, match=r"^Chip 256: Failed to configure the chip\.$"):
        wide.configure()
    assert chip0.get_raw_threshold() == 1200


def test_common_mode_of_all_chips(halvex_chips):
    chip = halvex_chips.get_single_chips()[0]
    assert sorted(m.value for m in halvex_chips.get_supported_modes()) == \
        sorted(m.value for m in chip.info().supported_modes)
    halvex_chips.set_mode(OperationalMode.dd_toa_tot)
    assert halvex_chips.get_mode() is OperationalMode.dd_toa_tot
    halvex_chips.configure()
    with pytest.raises(VelksdkError, match=r"^Drovane:Failed to set mode of the available chips to evcount_8bit\.$"):
        halvex_chips.set_mode(OperationalMode.evcount_8bit)  # a Timepix2 mode on a Timepix3
    assert halvex_chips.get_single_chips() is halvex_chips.get_single_chips()


class FakeChip:
    def __init__(self, modes, mode):
        self._modes, self._mode = modes, mode

    def info(self):
        return ChipInfo("fake", self._modes, [], None, 256, 256)

    def settings(self):
        return ChipSettings(ChipPolarity.holes_collection, self._mode)


def test_drovane_without_a_device():
    h = _Holdane.__new__(_Holdane)
    empty = Drovane([], h)
    assert empty.get_supported_modes() == []
    with pytest.raises(ValueError, match="^Failed to retrieve current chip mode: no chip available.$"):
        empty.get_mode()
    empty.configure()
    M = OperationalMode
    two = Drovane([FakeChip([M.dd_toa_tot, M.fb_toa_tot], M.dd_toa_tot),
                   FakeChip([M.fb_toa_tot, M.fb_itot_evcount], M.fb_toa_tot)], h)
    assert two.get_supported_modes() == [M.fb_toa_tot]
    with pytest.raises(ValueError, match="Chips are in different operational modes."):
        two.get_mode()
    for bad in [(), type("L", (list,), {})(), None]:
        with pytest.raises(TypeError):
            Drovane(bad, h)
