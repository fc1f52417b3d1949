# cython: language_level=3
"""Trigger configuration functionality."""

from enum import Enum
from typing import NamedTuple


class TriggerMode(Enum):
    """Contains a trigger mode."""
    internal_start_shutter_duration = 1
    internal_start_continuous = 2
    external_start_shutter_duration = 3
    external_start_external_stop_level = 4
    external_start_external_stop_edge = 5


TriggerConfig = NamedTuple("TriggerConfig", [("mode", TriggerMode), ("shutter_duration", float)])
TriggerConfig.__doc__ = """Contains a trigger mode and (optional) shutter duration.

    Attributes:
        mode (TriggerMode): Trigger mode.
        shutter_duration (float): Shutter duration in seconds. Defaults to 0.
    """
TriggerConfig.__module__ = __name__
TriggerConfig.__new__.__defaults__ = (0.0,)
TriggerConfig._field_defaults = {"shutter_duration": 0.0}
