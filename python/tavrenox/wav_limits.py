"""How many bytes of samples a WAV file can hold.

A WAV file's sizes are 32-bit counts of bytes: a file with more samples gets a size that wraps,
and reads back as a fraction of what was written. Writers check before they write and refuse.
"""

# The header chunks written before the samples (fmt, fact, PEAK) take far less than this.
_HEADER_ROOM = 1024

WAV_DATA_LIMIT = 2 ** 32 - 1 - _HEADER_ROOM


def wav_can_hold(byte_count):
    """True when ``byte_count`` bytes of samples fit in one WAV file."""
    return byte_count <= WAV_DATA_LIMIT
