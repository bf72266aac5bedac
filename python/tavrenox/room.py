"""The physical room model: a shoebox with per-wall, per-band absorption.

Beside the exact legacy model (``Scene``, ``render``), this model gives
what the field's room simulators give: six walls, each with its energy
absorption α per octave band, pressure falling as 1/(4πr), arrivals at
fractional delays, a configurable speed of sound, optional air
absorption (ISO 9613-1), many microphones with first-order directivity
in one call, reverberation designed from a time, and responses as
arrays. Every rule lives in the C++ library; these functions check and
shape their arguments.

Conventions
-----------
- Metres, seconds, samples per second, degrees, Hz, °C and % relative
  humidity.
- The room spans 0..X, 0..Y, 0..Z from the origin corner. Walls are in
  the order x = 0, x = X, y = 0, y = Y, z = 0 (floor), z = Z (ceiling).
- Bands are the octaves centred on 125, 250, 500, 1000, 2000, 4000 and
  8000 Hz (``BAND_CENTRES``); bands above the Nyquist frequency are
  dropped, the highest band kept extends to it.
- A reflection off wall w multiplies the pressure by β = √(1 − α_w) in
  each band. An image arrives after r / c with pressure 1/(4πr) × the
  product of its walls' β × the directivities × the air's attenuation.
- The fractional delay is a Hann-windowed sinc of ``fractional_taps``
  taps centred on the exact arrival r / c × rate: there is no global
  lag, and taps before sample 0 are dropped. Band responses are
  combined by a linear-phase filter bank whose bands sum to a unit
  impulse, so equal absorption in every band is the broadband response.
- Directions are (azimuth, elevation): azimuth from +x toward +y,
  elevation from the xy plane toward +z; (0, 0) points along +x. A
  pattern points where it is most sensitive.
"""

import math
import numbers

import numpy as np

from . import _tavrenox

__all__ = [
    "BAND_CENTRES",
    "PATTERNS",
    "Room",
    "Microphones",
    "room_impulse_responses",
    "render_room",
    "reverberation_time",
    "early_decay_time",
    "direct_to_reverberant_ratio",
    "clarity",
    "air_attenuation",
]

BAND_CENTRES = tuple(_tavrenox._room_band_centres)
"""The octave band centres in Hz: 125, 250, 500, 1000, 2000, 4000, 8000."""

PATTERNS = ("omni", "subcardioid", "cardioid", "hypercardioid", "figure8")
"""First-order patterns a + (1 − a)·cos θ with a = 1, 0.75, 0.5, 0.25, 0."""

_WALLS = 6
_BANDS = len(BAND_CENTRES)


# ---- Argument checks ------------------------------------------------------------------------

def _real(value, name):
    """A float from a real number (bool refused); TypeError naming `name` otherwise."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a real number, not {type(value).__name__}")
    return float(value)


def _finite(value, name):
    value = _real(value, name)
    if not np.isfinite(value):
        raise ValueError(f"{name} must be finite, not {value}")
    return value


def _positive(value, name):
    value = _finite(value, name)
    if not value > 0.0:
        raise ValueError(f"{name} must be positive, not {value}")
    return value


def _not_negative(value, name):
    value = _finite(value, name)
    if not value >= 0.0:
        raise ValueError(f"{name} must be 0 or more, not {value}")
    return value


def _array(value, name):
    """A float64 array of `value`, which must hold real numbers only."""
    if isinstance(value, (str, bytes)):
        raise TypeError(f"{name} must be numbers, not {type(value).__name__}")
    try:
        array = np.asarray(value)
    except (ValueError, TypeError) as error:
        raise ValueError(f"{name} is not a regular array of numbers: {error}") from None
    if array.dtype == np.bool_ or array.dtype.kind not in "iuf":
        raise TypeError(f"{name} must be real numbers, not an array of dtype {array.dtype}")
    array = np.array(array, dtype=np.float64)
    if not np.all(np.isfinite(array)):
        raise ValueError(f"{name} must be finite numbers, but holds {array[~np.isfinite(array)].flat[0]}")
    return array


def _points(value, name):
    """An (N, 3) array from (N, 3) or one (3,) point."""
    array = _array(value, name)
    if array.ndim == 1 and array.shape[0] == 3:
        array = array.reshape(1, 3)
    if array.ndim != 2 or array.shape[1] != 3 or array.shape[0] == 0:
        raise ValueError(f"{name} must be of shape (N, 3) with N ≥ 1 (x, y, z per row), not {array.shape}")
    return array


def _threads(threads):
    if threads is None:
        return None
    if isinstance(threads, (bool, np.bool_)) or not isinstance(threads, numbers.Integral):
        raise TypeError(f"threads must be an int or None, not {type(threads).__name__}")
    if threads < 1:
        raise ValueError(f"threads must be at least 1 (None: every CPU the process may use), not {threads}")
    return int(threads)


def _rate(rate):
    return _positive(rate, "rate")


# ---- The room -------------------------------------------------------------------------------

class Room:
    """A shoebox room of the physical model.

    Parameters
    ----------
    size : sequence of 3 floats
        X, Y, Z in metres; the room spans 0..X, 0..Y, 0..Z.
    absorption : float, sequence of 6 floats, or array of shape (6, 7)
        Energy absorption α in [0, 1]: one for every wall and band, one
        per wall (order x = 0, x = X, y = 0, y = Y, floor, ceiling), or
        one per wall and octave band (125 … 8000 Hz).
    speed_of_sound : float, optional
        c in m/s (default 343).
    air_absorption : bool, optional
        Attenuate every path by the air (ISO 9613-1) at `temperature`
        and `humidity` (default False).
    temperature : float, optional
        °C, in [-60, 60] (default 20).
    humidity : float, optional
        Relative humidity in %, in (0, 100] (default 50).

    Raises
    ------
    TypeError, ValueError
        For an argument of the wrong type or shape, or not finite.
    tavrenox.Error
        For a value the model refuses (an α outside [0, 1], a size that
        is not positive, ...): its line names the value.

    Examples
    --------
    >>> import tavrenox
    >>> room = tavrenox.Room((6, 5, 3), 0.3)
    >>> carpet = tavrenox.Room((6, 5, 3), [0.1, 0.1, 0.1, 0.1, 0.6, 0.2])
    """

    def __init__(self, size, absorption, *, speed_of_sound=343.0, air_absorption=False, temperature=20.0,
                 humidity=50.0):
        size = _array(size, "size")
        if size.shape != (3,):
            raise ValueError(f"size must be 3 lengths (x, y, z), not of shape {size.shape}")
        table = _array(absorption, "absorption")
        if table.ndim == 0:
            table = np.full((_WALLS, _BANDS), float(table))
        elif table.shape == (_WALLS,):
            table = np.repeat(table[:, None], _BANDS, axis=1)
        elif table.shape != (_WALLS, _BANDS):
            raise ValueError("absorption must be one number, 6 numbers (one per wall) or a table of shape "
                             f"(6, 7) (walls × octave bands 125 … 8000 Hz), not of shape {table.shape}")
        if not isinstance(air_absorption, (bool, np.bool_)):
            raise TypeError(f"air_absorption must be True or False, not {type(air_absorption).__name__}")
        self._size = size
        self._absorption = table
        self._speed_of_sound = _finite(speed_of_sound, "speed_of_sound")
        self._air_absorption = bool(air_absorption)
        self._temperature = _finite(temperature, "temperature")
        self._humidity = _finite(humidity, "humidity")
        _tavrenox._room_check(*self._arguments())
        self._size.flags.writeable = False
        self._absorption.flags.writeable = False

    @classmethod
    def from_rt60(cls, size, rt60, method="simulated", *, speed_of_sound=343.0, air_absorption=False,
                  temperature=20.0, humidity=50.0, sources=None, microphones=None):
        """A room whose walls all absorb alike, designed for a reverberation time.

        Parameters
        ----------
        size : sequence of 3 floats
            X, Y, Z in metres.
        rt60 : float
            The reverberation time asked, in seconds.
        method : {"simulated", "sabine", "eyring"}, optional
            ``"simulated"`` (the default) searches α so that the
            model's own response has this T20 (within 5 % for a source
            and microphone anywhere in the inner 80 % of the room, 1 m or
            more apart, where many reflections make the decay; give
            ``sources`` and ``microphones`` for short times in small
            rooms, whose T20 differs more between positions). ``"sabine"`` and ``"eyring"`` invert the
            formulas; an image-source response in a shoebox decays more
            slowly than they predict (see the README), so their rooms
            ring longer than asked.
        speed_of_sound, air_absorption, temperature, humidity
            As for ``Room``; the air's absorption is taken into account.
        sources, microphones : array_like (N, 3) or Microphones, optional
            Where ``"simulated"`` measures, given together: every source
            with every microphone (with their patterns and directions
            where a ``Microphones`` is given), the mean T20 over those
            pairs matched within 0.5 % instead of that of three typical
            pairs. Without them the design is the typical one.

        Returns
        -------
        Room

        Raises
        ------
        tavrenox.Error
            For a time that is not positive and finite, a time the
            formula cannot give with α in [0, 1], or an unknown method;
            with ``"simulated"`` also, before any work, for a time whose
            trial responses would exceed their bounds (2·10⁷ images or
            131 s each; the line gives the longest time the room allows)
            or the memory left, and for a room whose walls do not set its
            decay (its T20 does not fall as α grows, jumps across the
            time, or varies by over 10 % over the room). The line names
            the time and the room and points to ``"eyring"`` and
            ``"sabine"``. With ``sources`` and ``microphones`` also for
            an empty list, a position outside the room or not finite, a
            source on a microphone, or a method other than
            ``"simulated"``.

        Examples
        --------
        >>> import tavrenox
        >>> room = tavrenox.Room.from_rt60((6, 5, 3), 0.5)
        """
        size = _array(size, "size")
        if size.shape != (3,):
            raise ValueError(f"size must be 3 lengths (x, y, z), not of shape {size.shape}")
        if not isinstance(method, str):
            raise TypeError(f"method must be a str, not {type(method).__name__}")
        rt60 = _real(rt60, "rt60")
        speed = _finite(speed_of_sound, "speed_of_sound")
        if not isinstance(air_absorption, (bool, np.bool_)):
            raise TypeError(f"air_absorption must be True or False, not {type(air_absorption).__name__}")
        if (sources is None) != (microphones is None):
            raise ValueError("sources and microphones must be given together")
        positions = [None, [], None, None, [], None]
        if sources is not None:
            positions = [*_transducers(sources, "sources"), *_transducers(microphones, "microphones")]
        table = _tavrenox._room_absorption_for_rt60(size, rt60, method, speed, bool(air_absorption),
                                                    _finite(temperature, "temperature"),
                                                    _finite(humidity, "humidity"), *positions)
        return cls(size, table, speed_of_sound=speed, air_absorption=air_absorption, temperature=temperature,
                   humidity=humidity)

    def _arguments(self):
        return (self._size, self._absorption, self._speed_of_sound, self._air_absorption, self._temperature,
                self._humidity)

    @property
    def size(self):
        """(X, Y, Z) in metres, a read-only array."""
        return self._size

    @property
    def absorption(self):
        """α per wall and band, a read-only (6, 7) array."""
        return self._absorption

    @property
    def reflection(self):
        """β = √(1 − α) per wall and band, (6, 7)."""
        return np.sqrt(1.0 - self._absorption)

    @property
    def speed_of_sound(self):
        """c in m/s."""
        return self._speed_of_sound

    @property
    def air_absorption(self):
        """Whether paths are attenuated by the air."""
        return self._air_absorption

    @property
    def temperature(self):
        """°C."""
        return self._temperature

    @property
    def humidity(self):
        """Relative humidity, %."""
        return self._humidity

    def formula_times(self):
        """Sabine's and Eyring's reverberation times per band.

        Returns
        -------
        dict
            ``"sabine"`` and ``"eyring"``: arrays of 7 times in seconds,
            one per band of ``BAND_CENTRES`` (inf where nothing absorbs).
            The model's own responses decay more slowly (see
            ``reverberation_time``).
        """
        times = _tavrenox._room_formula_times(*self._arguments())
        return {"sabine": times[0], "eyring": times[1]}

    def __repr__(self):
        alpha = self._absorption
        if np.all(alpha == alpha[0, 0]):
            shown = f"{alpha[0, 0]:g}"
        elif np.all(alpha == alpha[:, :1]):
            shown = "[" + ", ".join(f"{a:g}" for a in alpha[:, 0]) + "]"
        else:
            shown = "<6 x 7 table>"
        extra = f", air_absorption=True, temperature={self._temperature:g}, humidity={self._humidity:g}" \
            if self._air_absorption else ""
        return (f"Room(({self._size[0]:g}, {self._size[1]:g}, {self._size[2]:g}), {shown}, "
                f"speed_of_sound={self._speed_of_sound:g}{extra})")


class Microphones:
    """Microphone positions with their directivity patterns and directions.

    Parameters
    ----------
    positions : array_like of shape (M, 3) or (3,)
        x, y, z of each microphone in metres, inside the room.
    patterns : str or sequence of M str, optional
        One of ``PATTERNS`` for all, or one per microphone (default
        ``"omni"``).
    directions : array_like of shape (2,) or (M, 2), optional
        (azimuth, elevation) in degrees of each axis, or one for all
        (default (0, 0): along +x).

    Notes
    -----
    Wherever microphones are asked for, a plain (M, 3) array means omni
    microphones. A ``Microphones`` object may also be given as the
    sources of ``room_impulse_responses``: its patterns are then the
    sources' directivities.

    Examples
    --------
    >>> import tavrenox
    >>> pair = tavrenox.Microphones([(3, 2, 1.5), (3.2, 2, 1.5)], patterns="cardioid",
    ...                             directions=[(90, 0), (-90, 0)])
    """

    def __init__(self, positions, *, patterns="omni", directions=None):
        self._positions = _points(positions, "positions")
        count = self._positions.shape[0]
        if isinstance(patterns, str):
            patterns = [patterns] * count
        else:
            try:
                patterns = list(patterns)
            except TypeError:
                raise TypeError(f"patterns must be a str or a sequence of str, not {type(patterns).__name__}") from None
            if len(patterns) != count:
                raise ValueError(f"patterns has {len(patterns)} names for {count} positions")
        for index, pattern in enumerate(patterns):
            if not isinstance(pattern, str):
                raise TypeError(f"patterns[{index}] must be a str, not {type(pattern).__name__}")
            if pattern not in PATTERNS:
                raise ValueError(f"patterns[{index}] is {pattern!r}, not one of {', '.join(PATTERNS)}")
        self._patterns = tuple(patterns)
        if directions is None:
            directions = np.zeros((count, 2))
        directions = _array(directions, "directions")
        if directions.shape == (2,):
            directions = np.tile(directions, (count, 1))
        if directions.shape != (count, 2):
            raise ValueError(f"directions must be of shape (2,) or ({count}, 2) (azimuth, elevation in degrees), "
                             f"not {directions.shape}")
        self._directions = directions
        for array in (self._positions, self._directions):
            array.flags.writeable = False

    @property
    def positions(self):
        """(M, 3) positions in metres."""
        return self._positions

    @property
    def patterns(self):
        """The M pattern names."""
        return self._patterns

    @property
    def directions(self):
        """(M, 2) axes: azimuth and elevation in degrees."""
        return self._directions

    def __len__(self):
        return self._positions.shape[0]

    def __repr__(self):
        return f"Microphones({len(self)} positions, patterns={list(self._patterns)!r})"


def _transducers(value, name):
    """Positions, patterns and directions of a Microphones object or of plain positions (omni)."""
    if not isinstance(value, Microphones):
        value = Microphones(_points(value, name))
    return value.positions, list(value.patterns), value.directions


def _response_options(length, max_order, fractional_taps, highpass):
    """(length, max_order, fractional_taps, highpass) as the library takes them: 0, -1 and 0 for unset."""
    length = 0.0 if length is None else _positive(length, "length")
    if max_order is None:
        max_order = -1
    elif isinstance(max_order, (bool, np.bool_)) or not isinstance(max_order, numbers.Integral):
        raise TypeError(f"max_order must be an int or None, not {type(max_order).__name__}")
    elif not 0 <= max_order <= 10000:
        raise ValueError(f"max_order must be 0 to 10000, not {max_order}")
    if isinstance(fractional_taps, (bool, np.bool_)) or not isinstance(fractional_taps, numbers.Integral):
        raise TypeError(f"fractional_taps must be an int, not {type(fractional_taps).__name__}")
    if not (1 <= fractional_taps <= 4095 and fractional_taps % 2 == 1):
        raise ValueError(f"fractional_taps must be odd, 1 to 4095, not {fractional_taps}")
    highpass = 0.0 if highpass is None else _positive(highpass, "highpass")
    return length, int(max_order), int(fractional_taps), highpass


def _source_axis(pattern, direction):
    """The pattern name and the (2,) axis of a render's source; TypeError or ValueError naming them."""
    if not isinstance(pattern, str):
        raise TypeError(f"source_pattern must be a str, not {type(pattern).__name__}")
    if pattern not in PATTERNS:
        raise ValueError(f"source_pattern is {pattern!r}, not one of {', '.join(PATTERNS)}")
    direction = np.zeros(2) if direction is None else _array(direction, "source_direction")
    if direction.shape != (2,):
        raise ValueError(f"source_direction must be of shape (2,) (azimuth, elevation in degrees), not {direction.shape}")
    return pattern, direction


def _room(room):
    if not isinstance(room, Room):
        raise TypeError(f"room must be a tavrenox.Room, not {type(room).__name__}")
    return room._arguments()


# ---- Responses ------------------------------------------------------------------------------

def room_impulse_responses(room, sources, microphones, rate, *, length=None, max_order=None, fractional_taps=81,
                           highpass=None, threads=None):
    """The impulse responses of S sources at M microphones.

    Parameters
    ----------
    room : Room
    sources : array_like of shape (S, 3) or (3,), or Microphones
        Source positions (omni), or a ``Microphones`` object whose
        patterns and directions are the sources' directivities.
    microphones : array_like of shape (M, 3) or (3,), or Microphones
        Plain positions mean omni microphones.
    rate : float
        Samples per second.
    length : float, optional
        Seconds of response. With neither `length` nor `max_order`, a
        length from the room's reverberation that holds the decay to
        60 dB below its start (twice the longest Eyring time of the
        bands plus the travel over the room's diagonal).
    max_order : int, optional
        Highest reflection order (0: direct sound only). Alone, the
        length ends after the latest arrival of those images.
    fractional_taps : int, optional
        Taps of the Hann-windowed sinc of each arrival: odd, 1 … 4095
        (default 81).
    highpass : float, optional
        A linear-phase high-pass at this cut-off in Hz (for DC); off by
        default.
    threads : int, optional
        Most worker threads (None: every CPU the process may use). The
        result does not depend on it.

    Returns
    -------
    numpy.ndarray of float64, shape (S, M, L)
        Pressure per unit source strength: sample n is n / rate seconds
        after emission.

    Raises
    ------
    TypeError, ValueError
        For an argument of the wrong type or shape, or not finite.
    tavrenox.Error
        For a value the model refuses (a position outside the room, an
        even tap count, ...) and when the responses would not fit the
        memory: its line names the value. Nothing is computed then.

    Examples
    --------
    >>> import tavrenox
    >>> room = tavrenox.Room((6, 5, 3), 0.3)
    >>> h = tavrenox.room_impulse_responses(room, (1, 1, 1.5), [(4, 3, 1.2), (4.1, 3, 1.2)], 16000,
    ...                                     length=0.45)
    >>> h.shape
    (1, 2, 7200)
    """
    room_arguments = _room(room)
    source_positions, source_patterns, source_directions = _transducers(sources, "sources")
    microphone_positions, microphone_patterns, microphone_directions = _transducers(microphones, "microphones")
    rate = _rate(rate)
    return _tavrenox._room_impulse_responses(*room_arguments, source_positions, source_patterns, source_directions,
                                             microphone_positions, microphone_patterns, microphone_directions, rate,
                                             *_response_options(length, max_order, fractional_taps, highpass),
                                             _threads(threads))


def _late_crossfade(value):
    """The late crossfade spacing: 0 or a positive finite number of seconds."""
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"late_crossfade must be a number, not {type(value).__name__}")
    if not (math.isfinite(value) and value >= 0):
        raise ValueError(f"late_crossfade must be 0 or positive and finite, not {value}")
    return float(value)


def render_room(room, dry, rate, source_path, microphones, *, crossfade=0.005, tail=True, threads=None,
                motion="doppler", early_order=3, array_path=None, late_crossfade=None, source_pattern="omni",
                source_direction=None, length=None, max_order=None, fractional_taps=81, highpass=None,
                late_after=0.05):
    """What microphones hear of a dry signal from a source moving through a room.

    With ``motion="doppler"`` (the default) the direct sound and the
    images of order up to `early_order` are heard through variable
    fractional delay lines: at every output sample each is read from
    the dry signal at its retarded time (the emission time whose sound
    reaches the microphone then), with its 1/(4πr), walls' band gains
    and directivity of that time, by the model's windowed-sinc kernel;
    so a moving source is heard with its Doppler shift, and level and
    arrival time change smoothly. The later images come from the
    crossfading engine below, joined without a step; microphones may
    move as a rigid array (`array_path`). A still source and still
    microphones give the same render either way.

    With ``motion="crossfade"`` the emission-side crossfading engine
    renders everything: the dry signal is cut by
    complementary raised-cosine windows (summing to one) centred every
    `crossfade` seconds; each piece is convolved with the response of
    the position the source holds at its window's centre, and the
    results are summed, so the reverberation of earlier sound keeps the
    response it was emitted into. Windows at one unchanged position are
    merged: a still source is one convolution.

    Parameters
    ----------
    room : Room
    dry : array_like, one-dimensional
        The dry signal (any scale; the output is in the same units).
    rate : float
        Samples per second.
    source_path : array_like of shape (P, 4) or (4,)
        Rows (t, x, y, z): at time t (seconds from the first sample) the
        source is at (x, y, z); it moves in straight lines at constant
        speed between rows, stays at the first before it and at the last
        after it. Times increase strictly. A single row is a still
        source, whose render is the convolution with the response that
        ``room_impulse_responses`` gives with the same options.
    microphones : array_like of shape (M, 3) or (3,), or Microphones
    crossfade : float, optional
        Spacing of the responses along the path and length of each
        crossfade, seconds (default 0.005).
    tail : bool, optional
        Also render the reverberation after the input ends (default
        True): the output is longer by the response length less one.
    threads : int, optional
        Most worker threads (None: every CPU the process may use).
    motion : {"doppler", "crossfade"}, optional
        The engine (default "doppler": it renders what physics says of a
        moving source).
    early_order : int, optional
        With "doppler": the highest reflection order heard through delay
        lines (0: the direct sound only; 0 to 10, default 3).
    late_crossfade : float, optional
        The spacing (seconds) of the responses that give a moving
        source's late part, the arrivals from images farther than the
        room's diagonal plus `late_after` seconds of travel, crossfaded
        over that interval, while the earlier arrivals keep `crossfade`
        (None: 0.1 s). Each such response costs a whole response of the
        room, so this sets most of the cost: the late reverberation is
        that of a position up to half the interval of travel away. A
        1 m/s walk in a 6 x 5 x 3 m room of T60 0.5 s then differs from
        the render with every part at every window by 4.4 % of its
        energy ("crossfade") or 4.1 % ("doppler"), less than moving the
        whole path by 5 mm does (5.3 %). A value not above `crossfade`
        renders every part at every window (the exact crossfading
        render). With "doppler" these are the images of order above
        `early_order`, and the late part's arrivals take a kernel of 17
        taps. A still source is the same either way.
    late_after : float, optional
        Seconds of travel past the room's diagonal where the late part
        starts (default 0.05).
    array_path : array_like of shape (P, 7), optional
        With "doppler": the microphones move together as a rigid array.
        Rows (t, x, y, z, azimuth, elevation, roll): at time t the
        array's origin is at (x, y, z), its +x axis points along
        (azimuth, elevation) and it is rolled by `roll` degrees about
        that axis; positions and angles change linearly between rows.
        The microphones' positions and directions are then given in the
        array's frame (x forward, y left, z up).
    source_pattern : str, optional
        The source's directivity, one of ``PATTERNS`` (default
        ``"omni"``): what a ``Microphones`` object given as the
        `sources` of ``room_impulse_responses`` holds per source, for the
        one source of the path.
    source_direction : array_like of shape (2,), optional
        (azimuth, elevation) in degrees of the source's axis, kept along
        the whole path (default (0, 0): along +x).
    length, max_order, fractional_taps, highpass : optional
        The options of every response along the path, as for
        ``room_impulse_responses`` and with its defaults: with neither
        `length` nor `max_order` the length comes from the room's
        reverberation (and, with `max_order` alone, from the farthest
        image of that order at any position of the path).

    Returns
    -------
    numpy.ndarray of float64, shape (M, L)

    Raises
    ------
    TypeError, ValueError
        For an argument of the wrong type or shape, or not finite.
    tavrenox.Error
        For a value the model refuses (a path point outside the room,
        times that do not increase, ...) and when the render would not
        fit the memory.

    Examples
    --------
    >>> import numpy, tavrenox
    >>> room = tavrenox.Room((8, 6, 3), 0.35)
    >>> dry = numpy.random.default_rng(1).standard_normal(16000)
    >>> wet = tavrenox.render_room(room, dry, 16000, [(0, 1, 1, 1.5), (1, 7, 5, 1.5)], (4, 3, 1.2))
    """
    if not isinstance(motion, str):
        raise TypeError(f"motion must be a str, not {type(motion).__name__}")
    if motion not in ("doppler", "crossfade"):
        raise ValueError(f"motion is {motion!r}, not 'doppler' or 'crossfade'")
    if isinstance(early_order, (bool, np.bool_)) or not isinstance(early_order, numbers.Integral):
        raise TypeError(f"early_order must be an int, not {type(early_order).__name__}")
    if not 0 <= early_order <= 10:
        raise ValueError(f"early_order must be 0 to 10, not {early_order}")
    if array_path is not None:
        if motion != "doppler":
            raise ValueError("array_path needs motion='doppler' (the crossfading engine keeps microphones still)")
        array_path = _array(array_path, "array_path")
        if array_path.ndim == 1 and array_path.shape[0] == 7:
            array_path = array_path.reshape(1, 7)
        if array_path.ndim != 2 or array_path.shape[1] != 7 or array_path.shape[0] == 0:
            raise ValueError("array_path must be of shape (P, 7) with rows (t, x, y, z, azimuth, elevation, roll), "
                             f"not {array_path.shape}")
    room_arguments = _room(room)
    dry = _array(dry, "dry")
    if dry.ndim != 1:
        raise ValueError(f"dry must be one-dimensional (one channel), not of shape {dry.shape}")
    rate = _rate(rate)
    path = _array(source_path, "source_path")
    if path.ndim == 1 and path.shape[0] == 4:
        path = path.reshape(1, 4)
    if path.ndim != 2 or path.shape[1] != 4 or path.shape[0] == 0:
        raise ValueError(f"source_path must be of shape (P, 4) with rows (t, x, y, z), not {path.shape}")
    microphone_positions, microphone_patterns, microphone_directions = _transducers(microphones, "microphones")
    crossfade = _positive(crossfade, "crossfade")
    if not isinstance(tail, (bool, np.bool_)):
        raise TypeError(f"tail must be True or False, not {type(tail).__name__}")
    late_crossfade = -1.0 if late_crossfade is None else _late_crossfade(late_crossfade)
    late_after = _not_negative(late_after, "late_after")
    pattern, direction = _source_axis(source_pattern, source_direction)
    return _tavrenox._render_room(*room_arguments, dry, rate, path, microphone_positions, microphone_patterns,
                                  microphone_directions, crossfade, bool(tail), _threads(threads), motion,
                                  int(early_order), array_path, late_crossfade, pattern, direction,
                                  *_response_options(length, max_order, fractional_taps, highpass), late_after)


# ---- Measures -------------------------------------------------------------------------------

def _measure(response, rate, which, parameter):
    """The measure of each response along the last axis: a float for one, an array for several."""
    array = _array(response, "response")
    if array.ndim == 0 or array.shape[-1] == 0:
        raise ValueError(f"response must hold samples along its last axis, not of shape {array.shape}")
    rate = _rate(rate)
    rows = array.reshape(-1, array.shape[-1])
    values = np.array([_tavrenox._room_measure(row, rate, which, parameter) for row in rows])
    return float(values[0]) if array.ndim == 1 else values.reshape(array.shape[:-1])


def reverberation_time(response, rate, *, decay_db=20):
    """The reverberation time of a response: T20 (or T30) from its energy decay.

    Schroeder's backward integral of h² in dB; a least-squares line
    through it from −5 dB to −(5 + `decay_db`) dB, extended to 60 dB.

    Parameters
    ----------
    response : array_like, shape (..., L)
        One response, or several along the last axis (e.g. the (S, M, L)
        array of ``room_impulse_responses``).
    rate : float
        Samples per second.
    decay_db : float, optional
        20 (T20, the default) or 30 (T30); any value in (0, 100].

    Returns
    -------
    float or numpy.ndarray
        Seconds; an array of shape (...) for several responses.

    Raises
    ------
    tavrenox.Error
        When the curve does not reach −(5 + decay_db) dB (the response
        is too short) or does not decay.
    """
    return _measure(response, rate, "t", _positive(decay_db, "decay_db"))


def early_decay_time(response, rate):
    """The early decay time (EDT): the line from 0 to −10 dB of the decay, extended to 60 dB.

    Parameters and results as for ``reverberation_time``.
    """
    return _measure(response, rate, "t", -10.0)


def direct_to_reverberant_ratio(response, rate, *, window=0.0025):
    """The direct-to-reverberant ratio in dB.

    The energy up to `window` seconds after the onset of the direct
    sound (the first sample whose h² reaches 1/100 of the largest; the
    samples before it included) over the energy after it.

    Parameters
    ----------
    response : array_like, shape (..., L)
    rate : float
    window : float, optional
        Seconds after the onset counted as direct sound (default 2.5 ms).

    Returns
    -------
    float or numpy.ndarray
        dB; inf without reverberation.
    """
    return _measure(response, rate, "drr", _finite(window, "window"))


def clarity(response, rate, *, early=0.05):
    """Clarity in dB: early energy over late energy, C50 by default (C80 with early=0.08).

    The energy up to `early` seconds after the onset of the direct sound
    (as in ``direct_to_reverberant_ratio``) over the energy after it.

    Parameters
    ----------
    response : array_like, shape (..., L)
    rate : float
    early : float, optional
        Seconds after the onset counted as early (default 0.05: C50).

    Returns
    -------
    float or numpy.ndarray
        dB.
    """
    return _measure(response, rate, "clarity", _finite(early, "early"))


def air_attenuation(frequency, temperature=20.0, humidity=50.0):
    """The attenuation of sound by air, dB per metre (ISO 9613-1 at 101.325 kPa).

    Parameters
    ----------
    frequency : float
        Hz.
    temperature : float, optional
        °C (default 20).
    humidity : float, optional
        Relative humidity in % (default 50).

    Returns
    -------
    float
    """
    return _tavrenox._air_attenuation_db_per_metre(_positive(frequency, "frequency"),
                                                    _finite(temperature, "temperature"),
                                                    _finite(humidity, "humidity"))
