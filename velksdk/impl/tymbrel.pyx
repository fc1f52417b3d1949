# cython: language_level=3
"""External synchronization functionality."""

from enum import Enum


class ExtsyncOption(Enum):
    """Contains external synchronization option of a device."""
    trig_out_disable = 1
    trig_out_level = 2
    trig_out_edge = 3
    trig_out_pulse = 4
    ready_in_disable = 5
    ready_in_enable = 6
    ready_out_disable = 7
    ready_out_enable = 8
    polarity_in_high = 9
    polarity_in_low = 10
    polarity_out_high = 11
    polarity_out_low = 12
    clk_out_disable = 13
    clk_out_enable = 14
    clk_internal_200mhz = 15
    clk_external_40mhz = 16
