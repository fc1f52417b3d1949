# Power units and bias sources of the emulated boards.
import pytest

from velksdk._holdane import _Holdane
from velksdk._quandel import _Quandel
from velksdk._utils import VelksdkError
from velksdk.voltrane import BiasInfo, Voltrane


@pytest.mark.parametrize("board,names", [("halvex", ["backend", "frontend"]), ("vorn", ["VoRN", "BRASK"])])
def test_power_units(board, names, request):
    dev = request.getfixturevalue(board)
    assert dev.unit_names() == names
    units = dev.power_units()
    assert [u.is_powered() for u in units] == [False, False]
    units[0].power_up()
    assert units[0].is_powered()
    units[0].power_up()  # already powered: nothing asked of the device, nothing raised
    assert not dev.is_powered()
    units[0].power_down()
    assert [u.is_powered() for u in units] == [False, False]
    units[0].power_down()


def test_a_unit_the_device_lacks_fails_with_its_message(halvex):
    unit = _Quandel(2, _holder_of(halvex))
    with pytest.raises(VelksdkError, match=r"^Unit 2: Failed to determine if the power unit is powered-up\.$"):
        unit.is_powered()


def _holder_of(dev):
    # The holder the device's controllers share.
    return dev._holder()


@pytest.mark.parametrize("unit_id", [256, 257, -1, 2**31 - 1])
def test_unit_ids_beyond_the_c_range_are_refused_not_wrapped(halvex, unit_id):
    # 256 and 257 would name units 0 and 1 if the id were cut to 8 bits.
    unit = _Quandel(unit_id, _holder_of(halvex))
    for call, text in [(unit.is_powered, "Failed to determine if the power unit is powered-up."),
                       (unit.power_up, "Failed to determine if the power unit is powered-up.")]:
        with pytest.raises(VelksdkError, match=f"^Unit {unit_id}: " + text.replace(".", r"\.") + "$"):
            call()

    class Unpowered(_Quandel):
        def is_powered(self):
            return False

    with pytest.raises(VelksdkError, match=f"^Unit {unit_id}: Failed to power up the power unit\\.$"):
        Unpowered(unit_id, _holder_of(halvex)).power_up()
    assert [u.is_powered() for u in halvex.power_units()] == [False, False]


def test_a_subclass_decides_whether_power_up_reaches_the_device(halvex):
    class AlwaysOn(_Quandel):
        def is_powered(self):
            return True

    AlwaysOn(0, _holder_of(halvex)).power_up()
    assert not halvex.power_units()[0].is_powered()


def test_bias(halvex):
    halvex.power_units()[0].power_up()
    sources = halvex.bias_sources()
    assert len(sources) >= 1
    bias = sources[0]
    info = bias.info()
    assert isinstance(info, BiasInfo) and info.min < info.max
    assert bias.info() is info
    bias.set_desired(50)
    assert bias.get_desired() == 50.0
    bias.set_desired(50.4)
    assert bias.get_desired() == 50.0  # the nearest whole volt
    assert isinstance(bias.actual(), float)
    with pytest.raises(VelksdkError, match=r"^Voltrane 0: Failed to set the desired value\.$"):
        bias.set_desired(info.max + 10)
    with pytest.raises(VelksdkError, match=r"^Voltrane 0: Failed to set the desired value\.$"):
        bias.set_desired(1e300)  # beyond the float range: refused, not undefined
    with pytest.raises(TypeError):
        bias.set_desired("50")


@pytest.mark.parametrize("bias_id", [256, -1])
def test_bias_ids_beyond_the_c_range_are_refused_not_wrapped(halvex, bias_id):
    halvex.power_units()[0].power_up()
    halvex.bias_sources()[0].set_desired(20)
    bias = Voltrane(bias_id, BiasInfo(0.0, 100.0), _holder_of(halvex))
    with pytest.raises(VelksdkError, match=f"^Voltrane {bias_id}: Failed to set the desired value\\.$"):
        bias.set_desired(30)
    with pytest.raises(VelksdkError, match=f"^Voltrane {bias_id}: Failed to get the desired value\\.$"):
        bias.get_desired()
    with pytest.raises(VelksdkError, match=f"^Voltrane {bias_id}: Failed to get the actual value\\.$"):
        bias.actual()
    assert halvex.bias_sources()[0].get_desired() == 20.0
