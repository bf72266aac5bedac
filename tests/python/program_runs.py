"""Helpers of the Python tests: WAV files of 16-bit samples and runs of the built program.

The program's path comes from the environment variable TAVRENOX_PROGRAM,
which ctest sets; tests that need the program are skipped without it.
"""

import os
import struct
import subprocess

import numpy
import pytest


def program_path():
    """Return the path of the built ``tavrenox`` program, or skip the test."""
    path = os.environ.get("TAVRENOX_PROGRAM")
    if not path or not os.path.exists(path):
        pytest.skip("TAVRENOX_PROGRAM does not name the built program")
    return path


def wave_bytes(samples, sample_rate):
    """Return a canonical 16-bit mono PCM WAV file holding ``samples``."""
    data = numpy.asarray(samples, dtype="<i2").tobytes()
    header = struct.pack(
        "<4sI4s4sIHHIIHH4sI",
        b"RIFF", 36 + len(data), b"WAVE", b"fmt ", 16, 1, 1,
        sample_rate, 2 * sample_rate, 2, 16, b"data", len(data),
    )
    return header + data


def write_wave(path, samples, sample_rate):
    """Write ``samples`` (int16) at ``sample_rate`` as a WAV file at ``path``."""
    with open(path, "wb") as file:
        file.write(wave_bytes(samples, sample_rate))


def wave_samples(path):
    """Return the samples after the 44-byte header of the WAV file at ``path``."""
    with open(path, "rb") as file:
        data = file.read()[44:]
    return numpy.frombuffer(data[: len(data) // 2 * 2], dtype="<i2").astype(numpy.int16)


class ProgramRun:
    """The outcome of one run of the program: exit code, lines and output samples."""

    def __init__(self, code, stdout, stderr, output):
        self.code = code
        self.stdout = stdout
        self.stderr = stderr
        self.output = output

    @property
    def last_line(self):
        """The last line on standard output, without its line end."""
        lines = self.stdout.splitlines()
        return lines[-1] if lines else ""


def run_program(folder, samples, sample_rate, scene_text):
    """Render ``samples`` through ``scene_text`` with the built program in ``folder``.

    Returns
    -------
    ProgramRun
        ``output`` holds the output samples (None when the run failed).
    """
    program = program_path()
    dry = os.path.join(folder, "dry.wav")
    wet = os.path.join(folder, "wet.wav")
    scene = os.path.join(folder, "scene.txt")
    write_wave(dry, samples, sample_rate)
    with open(scene, "w", encoding="ascii") as file:
        file.write(scene_text)
    done = subprocess.run([program, dry, wet, scene], capture_output=True, text=True, check=False)
    output = wave_samples(wet) if done.returncode == 0 else None
    return ProgramRun(done.returncode, done.stdout, done.stderr, output)
