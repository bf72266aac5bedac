"""The dataset recipe: a TOML file that says how many rows to draw and from which ranges, read and
checked in one place.

Every fault is refused before anything is drawn or written, as one line that names the recipe file
and the key: a key the recipe does not know (a typo is never ignored), a value of the wrong type, a
range whose low end is above its high end, a room too small for the array and its distances from
the walls, a reverberation time that no absorption can give, a folder that is missing or holds no
sound file, a file that cannot be read, a diffuse noise heard by microphones that are not omni.
The schema is in the README ("Datasets") and in ``examples/dataset/recipe.toml``.
"""

import dataclasses
import math
import os
import tomllib

ARRAY_TEMPLATES = ("single", "linear", "circular", "tetrahedral", "custom")

PATTERNS = ("omni", "subcardioid", "cardioid", "hypercardioid", "figure8")

MOTIONS = ("still", "line", "arc")

OUTPUT_FORMATS = ("float32", "pcm24")

NOISE_MODES = ("room", "diffuse")
RENDER_MOTIONS = ("crossfade", "doppler")

BAND_COUNT = 7

# Sabine's time with every wall absorbing all the sound: no absorption can make a room of that
# volume and surface decay faster (the constant is 24 ln 10 / c at c = 343 m/s).
SABINE_CONSTANT = 24.0 * math.log(10.0) / 343.0


class RecipeError(ValueError):
    """A recipe that cannot be sampled; its text is one line naming the file and the key."""


@dataclasses.dataclass(frozen=True)
class Range:
    """A closed interval [low, high] of a drawn value."""

    low: float
    high: float


@dataclasses.dataclass(frozen=True)
class Sounds:
    """Where dry inputs or noises come from: the files of a folder (sorted by name), or
    ``synthetic`` signals of ``seconds`` that ``sample`` makes into the output folder."""

    folder: str = None
    files: tuple = ()
    synthetic: int = 0
    seconds: float = 3.0


@dataclasses.dataclass(frozen=True)
class Recipe:
    """A checked recipe. Ranges are :class:`Range`; optional parts are None when absent."""

    path: str
    rows: int
    seed: int
    rate: int
    size_min: tuple
    size_max: tuple
    rt60: Range
    absorption: tuple  # of Range: one (every band) or 7 (per band); None with rt60
    array: str
    count: int
    spacing: Range
    radius: Range
    offsets: tuple
    array_height: Range
    array_rotation: Range
    array_wall_distance: float
    pattern: str
    motions: tuple
    speed: Range
    source_height: Range
    source_wall_distance: float
    microphone_distance: float
    dry: Sounds
    dry_class: int
    noise: Sounds
    snr: Range
    noise_mode: str
    output_format: str
    level: Range
    crossfade: float  # seconds between responses along a moving path; None: the library's
    render_motion: str  # the render's motion model ("crossfade", "doppler"); None: the library's
    late_spacing: float  # metres of travel between a moving source's late responses; None: the
    #                      library's spacing in time


class _Table:
    """One table of the recipe, read key by key; the keys left unread at the end are refused."""

    def __init__(self, recipe_path, name, table):
        self.recipe_path = recipe_path
        self.name = name
        self.table = table
        self.read = set()

    def fail(self, key, text):
        where = f"{self.name}.{key}" if self.name else key
        raise RecipeError(f"Error: {self.recipe_path}: {where} {text}")

    def has(self, key):
        return key in self.table

    def value(self, key, default=None, required=False):
        self.read.add(key)
        if key not in self.table:
            if required:
                self.fail(key, "is missing")
            return default
        return self.table[key]

    def number(self, key, default=None, required=False, low=None, above=None):
        value = self.value(key, default, required)
        if value is None:
            return None
        if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
            self.fail(key, f"= {value!r} is not a finite number")
        if low is not None and value < low:
            self.fail(key, f"= {value!r} is below {low!r}")
        if above is not None and value <= above:
            self.fail(key, f"= {value!r} must be above {above!r}")
        return float(value)

    def whole(self, key, default=None, required=False, low=0):
        value = self.value(key, default, required)
        if value is None:
            return None
        if isinstance(value, bool) or not isinstance(value, int):
            self.fail(key, f"= {value!r} is not a whole number")
        if value < low:
            self.fail(key, f"= {value!r} is below {low}")
        return value

    def choice(self, key, choices, default=None, required=False):
        value = self.value(key, default, required)
        if value is not None and value not in choices:
            self.fail(key, f"= {value!r} is not one of {', '.join(choices)}")
        return value

    def range(self, key, default=None, required=False, low=None, above=None):
        value = self.value(key, default, required)
        if value is None:
            return None
        if isinstance(value, (int, float)) and not isinstance(value, bool):
            value = [value, value]  # a single number: that value always
        if not isinstance(value, list) or len(value) != 2:
            self.fail(key, f"= {value!r} is not a range [low, high]")
        for bound in value:
            if isinstance(bound, bool) or not isinstance(bound, (int, float)) or not math.isfinite(bound):
                self.fail(key, f"= {value!r} is not a range of two finite numbers")
            if low is not None and bound < low:
                self.fail(key, f"= {value!r} goes below {low!r}")
            if above is not None and bound <= above:
                self.fail(key, f"= {value!r} must stay above {above!r}")
        if value[0] > value[1]:
            self.fail(key, f"= {value!r} has its low end above its high end")
        return Range(float(value[0]), float(value[1]))

    def point(self, key, required=False, above=None):
        value = self.value(key, None, required)
        if value is None:
            return None
        if not isinstance(value, list) or len(value) != 3 or any(
                isinstance(x, bool) or not isinstance(x, (int, float)) or not math.isfinite(x)
                for x in value):
            self.fail(key, f"= {value!r} is not three finite numbers [x, y, z]")
        if above is not None and any(x <= above for x in value):
            self.fail(key, f"= {value!r} must be above {above!r} in each coordinate")
        return tuple(float(x) for x in value)

    def table_named(self, key, required=False):
        value = self.value(key, None, required)
        if value is None:
            return None
        if not isinstance(value, dict):
            self.fail(key, "must be a table")
        return _Table(self.recipe_path, f"{self.name}.{key}" if self.name else key, value)

    def finish(self):
        for key in self.table:
            if key not in self.read:
                where = f"{self.name}.{key}" if self.name else key
                raise RecipeError(f"Error: {self.recipe_path}: unknown key {where}")


def _sound_files(recipe_path, where, folder):
    """The sound files of a folder, sorted by name (bytes order, the same on every machine), each
    one checked readable and mono."""
    import soundfile
    try:
        names = sorted(os.listdir(folder))
    except OSError as error:
        raise RecipeError(f"Error: {recipe_path}: {where}.folder {folder} cannot be listed "
                        f"({error.strerror})") from None
    known = {extension.lower() for extension in soundfile.available_formats()}
    files = []
    for name in names:
        path = os.path.join(folder, name)
        extension = os.path.splitext(name)[1][1:].lower()
        if name.startswith(".") or not os.path.isfile(path) or extension not in known:
            continue
        try:
            info = soundfile.info(path)
        except (RuntimeError, OSError) as error:
            raise RecipeError(f"Error: {recipe_path}: {where}: {path} is not a readable sound file "
                            f"({str(error).splitlines()[0] if str(error) else type(error).__name__})") from None
        if info.channels != 1:
            raise RecipeError(f"Error: {recipe_path}: {where}: {path} has {info.channels} channels, "
                            "not one")
        if info.frames == 0:
            raise RecipeError(f"Error: {recipe_path}: {where}: {path} holds no samples")
        files.append((path, info.frames, info.samplerate))
    if not files:
        raise RecipeError(f"Error: {recipe_path}: {where}.folder {folder} holds no sound file")
    return tuple(files)


def _sounds(recipe_path, table, where, rate):
    if table.has("folder") and table.has("synthetic"):
        table.fail("folder", "and synthetic exclude each other: give one")
    synthetic = table.whole("synthetic", low=1)
    seconds = table.number("seconds", 3.0, above=0.0)
    folder = table.value("folder")
    if folder is None and synthetic is None:
        table.fail("folder", "is missing (or give synthetic = COUNT)")
    if folder is not None:
        if not isinstance(folder, str) or not folder:
            table.fail("folder", f"= {folder!r} is not a folder name")
        folder = os.path.join(os.path.dirname(os.path.abspath(recipe_path)), os.path.expanduser(folder))
        if not os.path.isdir(folder):
            table.fail("folder", f"{folder} is not a folder")
        files = _sound_files(recipe_path, where, folder)
        for path, _, file_rate in files:
            if file_rate != rate:
                raise RecipeError(f"Error: {recipe_path}: {where}: {path} has the rate {file_rate}, "
                                f"not the recipe's rate {rate}")
        return Sounds(folder=folder, files=files)
    return Sounds(synthetic=synthetic, seconds=seconds)


def array_offsets(array, count, spacing, radius, offsets):
    """The microphone positions of a template about the array's centre, before rotation, for
    a spacing or radius (metres).

    The array faces +x (its rotation turns that direction). ``single``: one at the centre.
    ``linear``: ``count`` along y (broadside to the front), ``spacing`` apart, centred.
    ``circular``: ``count`` on a horizontal circle of ``radius``, the first on +x. ``tetrahedral``:
    four on a sphere of ``radius`` at the corners of a regular tetrahedron, (1, 1, 1),
    (1, −1, −1), (−1, 1, −1), (−1, −1, 1) × radius / √3. ``custom``: the offsets as given.
    """
    if array == "single":
        return [(0.0, 0.0, 0.0)]
    if array == "linear":
        return [(0.0, (index - (count - 1) / 2.0) * spacing, 0.0) for index in range(count)]
    if array == "circular":
        return [(radius * math.cos(2.0 * math.pi * index / count),
                 radius * math.sin(2.0 * math.pi * index / count), 0.0) for index in range(count)]
    if array == "tetrahedral":
        unit = radius / math.sqrt(3.0)
        return [(unit, unit, unit), (unit, -unit, -unit), (-unit, unit, -unit), (-unit, -unit, unit)]
    return [tuple(offset) for offset in offsets]


def _array_reach(recipe):
    """The largest distance of a microphone from the array's centre at the largest spacing."""
    offsets = array_offsets(recipe["array"], recipe["count"],
                            recipe["spacing"].high if recipe["spacing"] else 0.0,
                            recipe["radius"].high if recipe["radius"] else 0.0, recipe["offsets"])
    return max(math.sqrt(sum(x * x for x in offset)) for offset in offsets)


def read_recipe(path):
    """Reads and checks a dataset recipe.

    Parameters
    ----------
    path : str or os.PathLike

    Returns
    -------
    Recipe

    Raises
    ------
    RecipeError
        With one line naming the file and the key at fault.
    """
    path = os.fspath(path)
    try:
        with open(path, "rb") as file:
            document = tomllib.load(file)
    except OSError as error:
        raise RecipeError(f"Unable to open {path} for input ({error.strerror})") from None
    except (tomllib.TOMLDecodeError, UnicodeDecodeError) as error:
        raise RecipeError(f"Error: {path} is not a TOML file: {error}") from None
    top = _Table(path, "", document)
    rows = top.whole("rows", required=True, low=1)
    seed = top.whole("seed", required=True, low=0)
    rate = top.whole("rate", 16000, low=1000)
    values = {"path": path, "rows": rows, "seed": seed, "rate": rate}

    room = top.table_named("room", required=True)
    values["size_min"] = room.point("size_min", required=True, above=0.0)
    values["size_max"] = room.point("size_max", required=True, above=0.0)
    if any(low > high for low, high in zip(values["size_min"], values["size_max"])):
        room.fail("size_min", f"= {list(values['size_min'])} is above size_max in a coordinate")
    if room.has("rt60") == room.has("absorption"):
        room.fail("rt60", "or room.absorption: give exactly one")
    values["rt60"] = room.range("rt60", above=0.0)
    values["absorption"] = None
    if room.has("absorption"):
        absorption = room.value("absorption")
        if isinstance(absorption, list) and absorption and all(isinstance(x, list) for x in absorption):
            if len(absorption) != BAND_COUNT:
                room.fail("absorption", f"has {len(absorption)} band ranges, not {BAND_COUNT} "
                          "(125 to 8000 Hz)")
            band_table = _Table(path, "room", {f"absorption[{b}]": r for b, r in enumerate(absorption)})
            values["absorption"] = tuple(band_table.range(f"absorption[{b}]", low=0.0)
                                         for b in range(BAND_COUNT))
        else:
            values["absorption"] = (room.range("absorption", low=0.0),)
        for band in values["absorption"]:
            if band.high > 1.0:
                room.fail("absorption", f"goes above 1 ({band.high!r})")
            if band.low == 0.0 and band.high == 0.0:
                room.fail("absorption", "is 0 everywhere: a room that does not absorb never decays")
    room.finish()

    microphones = top.table_named("microphones", required=True)
    array = microphones.choice("array", ARRAY_TEMPLATES, required=True)
    values["array"] = array
    values["count"] = {"single": 1, "tetrahedral": 4}.get(array)
    if array in ("linear", "circular"):
        values["count"] = microphones.whole("count", required=True, low=2 if array == "linear" else 3)
    values["spacing"] = microphones.range("spacing", required=True, above=0.0) if array == "linear" else None
    values["radius"] = (microphones.range("radius", required=True, above=0.0)
                        if array in ("circular", "tetrahedral") else None)
    values["offsets"] = None
    if array == "custom":
        offsets = microphones.value("offsets", required=True)
        if not isinstance(offsets, list) or not offsets:
            microphones.fail("offsets", "must be a list of [x, y, z] offsets from the array's centre")
        offset_table = _Table(path, "microphones", {f"offsets[{n}]": o for n, o in enumerate(offsets)})
        values["offsets"] = tuple(offset_table.point(f"offsets[{n}]") for n in range(len(offsets)))
        values["count"] = len(offsets)
    values["array_height"] = microphones.range("height", required=True, above=0.0)
    values["array_rotation"] = microphones.range("rotation", [0.0, 360.0])
    values["array_wall_distance"] = microphones.number("wall_distance", 0.5, low=0.0)
    values["pattern"] = microphones.choice("pattern", PATTERNS, "omni")
    microphones.finish()

    source = top.table_named("source", required=True)
    motions = source.value("motion", ["still"])
    if isinstance(motions, str):
        motions = [motions]
    if not isinstance(motions, list) or not motions or any(m not in MOTIONS for m in motions):
        source.fail("motion", f"= {motions!r} is not a list of {', '.join(MOTIONS)}")
    values["motions"] = tuple(motions)
    moving = any(m != "still" for m in motions)
    values["speed"] = source.range("speed", required=moving, above=0.0)
    values["source_height"] = source.range("height", required=True, above=0.0)
    values["source_wall_distance"] = source.number("wall_distance", 0.5, low=0.0)
    values["microphone_distance"] = source.number("microphone_distance", 1.0, low=0.0)
    source.finish()

    dry = top.table_named("dry", required=True)
    values["dry_class"] = dry.whole("class", 0, low=0)
    values["dry"] = _sounds(path, dry, "dry", rate)
    dry.finish()

    noise = top.table_named("noise")
    values["noise"] = values["snr"] = values["noise_mode"] = None
    if noise is not None:
        values["snr"] = noise.range("snr", required=True)
        values["noise_mode"] = noise.choice("mode", NOISE_MODES, "room")
        if values["noise_mode"] == "diffuse" and values["pattern"] != "omni":
            noise.fail("mode", f"= 'diffuse' needs microphones.pattern = 'omni', not "
                       f"{values['pattern']!r} (the diffuse field's coherence is that of omni "
                       "microphones)")
        values["noise"] = _sounds(path, noise, "noise", rate)
        noise.finish()

    output = top.table_named("output", {})
    if output is None:
        output = _Table(path, "output", {})
    values["output_format"] = output.choice("format", OUTPUT_FORMATS, "float32")
    values["level"] = output.range("level", [-26.0, -26.0], above=-200.0)
    if values["level"].high > 0.0:
        output.fail("level", f"= [{values['level'].low!r}, {values['level'].high!r}] dB goes above "
                    "0 dB (full scale): every output would clip")
    output.finish()

    render = top.table_named("render")
    values["crossfade"] = values["render_motion"] = values["late_spacing"] = None
    if render is not None:
        values["crossfade"] = render.number("crossfade", above=0.0)
        values["render_motion"] = render.choice("motion", RENDER_MOTIONS)
        values["late_spacing"] = render.number("late_spacing", above=0.0)
        render.finish()
    top.finish()

    _check_geometry(path, values)
    return Recipe(**values)


def _check_geometry(path, values):
    """Refuses ranges that some row could not satisfy: checked against the smallest room."""
    reach = _array_reach(values)
    wall = values["array_wall_distance"]
    smallest = values["size_min"]
    for axis, name in ((0, "x"), (1, "y")):
        if smallest[axis] < 2.0 * (reach + wall):
            raise RecipeError(f"Error: {path}: room.size_min {name} = {smallest[axis]!r} m is too small "
                            f"for the array (reach {reach:.3g} m) and microphones.wall_distance "
                            f"{wall!r} m on both sides")
    height = values["array_height"]
    if height.low - reach < wall or height.high + reach > smallest[2] - wall:
        raise RecipeError(f"Error: {path}: microphones.height = [{height.low!r}, {height.high!r}] m "
                        f"does not keep the array (reach {reach:.3g} m) {wall!r} m from the floor "
                        f"and the ceiling of the lowest room ({smallest[2]!r} m)")
    source_height = values["source_height"]
    source_wall = values["source_wall_distance"]
    if source_height.low < source_wall or source_height.high > smallest[2] - source_wall:
        raise RecipeError(f"Error: {path}: source.height = [{source_height.low!r}, "
                        f"{source_height.high!r}] m does not keep source.wall_distance "
                        f"{source_wall!r} m from the floor and the ceiling of the lowest room "
                        f"({smallest[2]!r} m)")
    if min(smallest[0], smallest[1]) <= 2.0 * source_wall:
        raise RecipeError(f"Error: {path}: room.size_min is too small for source.wall_distance "
                        f"{source_wall!r} m on both sides")
    rt60 = values["rt60"]
    if rt60 is not None:
        largest = values["size_max"]
        volume = largest[0] * largest[1] * largest[2]
        surface = 2.0 * (largest[0] * largest[1] + largest[0] * largest[2] + largest[1] * largest[2])
        shortest = SABINE_CONSTANT * volume / surface
        if rt60.low < shortest:
            raise RecipeError(f"Error: {path}: room.rt60 low end {rt60.low!r} s is shorter than any "
                            f"absorption can make the largest room ({shortest:.3g} s with every "
                            "wall absorbing all)")
