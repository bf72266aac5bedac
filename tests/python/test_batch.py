"""The batch command: every row rendered as the program renders it, on a local cluster and on a
running one that loses a worker; bad rows failing alone; resumes; sizing by the allowed CPUs."""

import csv
import io
import json
import os
import random
import re
import signal
import struct
import subprocess
import sys
import time
import urllib.error
import urllib.request

import pytest

import tavrenox
from tavrenox import batch
from tavrenox.commands import batch as batch_command

# The interpreter running the tests (Debian's, or a virtual environment's with the package installed).
PYTHON = sys.executable
PROGRAM = os.environ.get("TAVRENOX_PROGRAM") or pytest.fail(
    "TAVRENOX_PROGRAM must name the built tavrenox program (ctest sets it)")


# ---- Fixtures made here -------------------------------------------------------------------------


def write_wave(path, samples, rate=44100, channels=1, bits=16, trailing=b""):
    data = struct.pack(f"<{len(samples)}h", *samples) + trailing
    header = (b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt "
              + struct.pack("<IHHIIHH", 16, 1, channels, rate, rate * channels * bits // 8,
                            channels * bits // 8, bits)
              + b"data" + struct.pack("<I", len(data)))
    with open(path, "wb") as file:
        file.write(header + data)


def dry_samples(count, seed, loud=False):
    generator = random.Random(seed)
    scale = 30000 if loud else 8000
    return [int(scale * generator.uniform(-1, 1)) if n % 97 < 3 else 0 for n in range(count)]


def scene_text(room="8 6 3", gain="1.0", flag="1", reflectivity="0.85", images="5",
               listener="6 4 1.7", positions=("1 1 1.5 0.05", "4 5 1.5 0.05", "7 1 2.5 0.05")):
    return "\n".join([gain, flag, room, reflectivity, images, listener, *positions]) + "\n"


def write_manifest(path, rows, extra=("label",)):
    with open(path, "w", newline="") as file:
        writer = csv.writer(file)
        writer.writerow(["input", "output", "scene", *extra])
        for row in rows:
            writer.writerow(row)


def read_results(path):
    with open(path, newline="") as file:
        return list(csv.DictReader(file))


def run_program(input_path, output_path, scene_path):
    """The program's exit code and last standard-output line."""
    done = subprocess.run([PROGRAM, input_path, output_path, scene_path], capture_output=True,
                          text=True, check=False)
    lines = done.stdout.splitlines()
    return done.returncode, lines[-1] if lines else ""


def program_bytes(folder, input_path, scene_path):
    reference = os.path.join(folder, f"reference-{os.path.basename(input_path)}-"
                                     f"{os.path.basename(scene_path)}.wav")
    code, line = run_program(input_path, reference, scene_path)
    assert code == 0, line
    with open(reference, "rb") as file:
        return file.read()


def read_bytes(path):
    with open(path, "rb") as file:
        return file.read()


def partial_files(folder):
    return [name for name in os.listdir(folder) if name.endswith(".partial")]


# The rows of the varied batch: (label, input samples, rate, scene text, how the trailing data
# looks). Rates, mirrored rooms, saturation, paths that end and repeat, the default point, an
# empty input and a trailing odd byte.
VARIED_ROWS = [
    ("cd rate, 5 rooms, repeating", 6000, 44100, scene_text(), b""),
    ("8 kHz, 3 rooms, ending path", 3000, 8000, scene_text(images="3", flag="0"), b""),
    ("odd rate, one room", 2500, 11025, scene_text(images="1"), b""),
    ("saturating gain", 4000, 22050, scene_text(gain="40"), b""),
    ("default point moving every pass", 1500, 16000, scene_text(positions=()), b""),
    ("negative reflectivity, 7 rooms", 3000, 44100, scene_text(reflectivity="-0.6", images="7"), b""),
    ("empty input", 0, 44100, scene_text(), b""),
    ("trailing odd byte", 2001, 48000, scene_text(images="3"), b"\x7f"),
]


@pytest.fixture(scope="module")
def varied(tmp_path_factory):
    """A manifest of the varied rows (relative paths, one absolute, outputs in a subfolder) and
    one bad row of each kind, rendered once on a local cluster of two workers."""
    folder = tmp_path_factory.mktemp("varied")
    (folder / "renders").mkdir()
    rows, expected = [], {}
    for number, (label, count, rate, text, trailing) in enumerate(VARIED_ROWS):
        write_wave(folder / f"dry{number}.wav", dry_samples(count, number, loud=True), rate,
                   trailing=trailing)
        (folder / f"scene{number}.txt").write_text(text)
        output = f"renders/wet{number}.wav"
        if number == 1:
            output = str(folder / output)  # absolute paths are taken as they are
        rows.append((f"dry{number}.wav", output, f"scene{number}.txt", label))
        expected[label] = program_bytes(str(folder), str(folder / f"dry{number}.wav"),
                                        str(folder / f"scene{number}.txt"))
    write_wave(folder / "stereo.wav", [0] * 200, channels=2)
    (folder / "bad-scene.txt").write_text("1.0\n1\n8 6\n0.85\n5\n6 4 1.7\n")
    bad_rows = {
        "missing input": ("nowhere.wav", "renders/bad-missing.wav", "scene0.txt"),
        "bad scene": ("dry0.wav", "renders/bad-scene.wav", "bad-scene.txt"),
        "wrong format": ("stereo.wav", "renders/bad-format.wav", "scene0.txt"),
        "unwritable output": ("dry0.wav", "no-such-folder/out.wav", "scene0.txt"),
        "output is a folder": ("dry0.wav", "renders", "scene0.txt"),
        "output over its input": ("dry0.wav", "./dry0.wav", "scene0.txt"),
    }
    rows += [(*paths, label) for label, paths in bad_rows.items()]
    write_manifest(folder / "manifest.csv", rows)
    dry0 = read_bytes(folder / "dry0.wav")
    summary = batch.run_batch(folder / "manifest.csv", workers=2)
    return {"folder": folder, "summary": summary, "expected": expected, "bad_rows": bad_rows,
            "dry0": dry0}


# ---- A local cluster ----------------------------------------------------------------------------


def test_every_row_has_the_programs_bytes_on_two_workers(varied):
    folder, summary = varied["folder"], varied["summary"]
    assert (summary.workers, summary.threads) == (2, max(1, tavrenox.allowed_cpus() // 2))
    records = {record["label"]: record for record in read_results(folder / "manifest.results.csv")}
    for label, *_ in VARIED_ROWS:
        record = records[label]
        assert record["status"] == "rendered", record
        output = record["output"] if os.path.isabs(record["output"]) else folder / record["output"]
        assert read_bytes(output) == varied["expected"][label], label
        assert float(record["seconds"]) >= 0
    assert int(records["saturating gain"]["saturated"]) > 0
    assert records["saturating gain"]["message"].startswith(
        "Warning: output samples saturated at the ends of the 16-bit range: ")
    assert records["cd rate, 5 rooms, repeating"]["saturated"] == "0"
    assert records["cd rate, 5 rooms, repeating"]["message"] == ""
    assert partial_files(folder / "renders") == []


def test_a_bad_row_fails_alone_with_the_programs_message(varied):
    folder = varied["folder"]
    records = {record["label"]: record for record in read_results(folder / "manifest.results.csv")}
    assert [record["row"] for record in records.values()] == [
        str(n) for n in range(1, len(records) + 1)]
    for label, (input_name, output_name, scene_name) in varied["bad_rows"].items():
        record = records[label]
        assert record["status"] == "failed", label
        assert record["saturated"] == ""
        if label == "output over its input":
            # The program refuses this too; the input stays whole.
            assert read_bytes(folder / "dry0.wav") == varied["dry0"]
        elif label != "output is a folder":
            # A failed row leaves no output behind (the program leaves a placeholder).
            assert not os.path.exists(folder / output_name), label
        # The program run on the same paths, spelled as the batch resolves them (a scratch output
        # where the program would leave a placeholder in the way).
        output = f"program-{label.replace(' ', '-')}.wav" if label in ("bad scene", "wrong format") \
            else output_name
        code, line = run_program(*(os.path.join(folder, name) for name in (input_name, output, scene_name)))
        assert code == 255
        assert record["message"] == line, label
    assert records["missing input"]["message"] == f"Unable to open {folder}/nowhere.wav for input"
    assert records["unwritable output"]["message"] == (
        f"Unable to open {folder}/no-such-folder/out.wav for output")
    assert not varied["summary"].ok
    assert len(varied["summary"].failed) == len(varied["bad_rows"])


def test_faults_of_the_manifest_itself(tmp_path):
    write_wave(tmp_path / "dry.wav", dry_samples(500, 1))
    (tmp_path / "scene.txt").write_text(scene_text(images="1"))
    write_manifest(tmp_path / "m.csv", [("dry.wav", "a.wav", "scene.txt", "first"),
                                        ("dry.wav", "./a.wav", "scene.txt", "same output"),
                                        ("", "b.wav", "scene.txt", "no input")])
    summary = batch.run_batch(tmp_path / "m.csv", workers=1)
    assert [r.status for r in summary.results] == ["rendered", "failed", "failed"]
    assert summary.results[1].message == f"Error: Output file {tmp_path}/./a.wav is also the output of row 1"
    assert summary.results[2].message == "Error: Row 3 of the manifest has no input"
    # A row reading what another row writes would read whatever state that file is in.
    (tmp_path / "scene2.txt").write_text(scene_text(images="1"))
    write_manifest(tmp_path / "chain.csv", [("dry.wav", "c1.wav", "scene.txt", "first"),
                                            ("c1.wav", "c2.wav", "scene.txt", "reads row 1"),
                                            ("c3.wav", "c4.wav", "scene2.txt", "reads row 4"),
                                            ("dry.wav", "c3.wav", "scene.txt", "written later"),
                                            ("dry.wav", "c5.wav", "c1.wav", "scene of row 1")])
    (tmp_path / "c1.wav").write_bytes(read_bytes(tmp_path / "a.wav"))  # a stale copy
    (tmp_path / "c3.wav").write_bytes(read_bytes(tmp_path / "a.wav"))
    summary = batch.run_batch(tmp_path / "chain.csv", workers=1)
    # (rows 1 and 4 find their outputs complete: the stale copies are renders of the same row)
    assert [r.status for r in summary.results] == ["skipped", "failed", "failed", "skipped",
                                                   "failed"]
    read_other = ("Error: {} file {} is the output of row {}; render the rows that read it in a "
                  "batch of their own after this one")
    assert summary.results[1].message == read_other.format("Input", tmp_path / "c1.wav", 1)
    assert summary.results[2].message == read_other.format("Input", tmp_path / "c3.wav", 4)
    assert summary.results[4].message == read_other.format("Scene", tmp_path / "c1.wav", 1)
    assert not (tmp_path / "c2.wav").exists() and not (tmp_path / "c5.wav").exists()

    # The results never go over the manifest or a file of a row.
    write_manifest(tmp_path / "m.csv", [("dry.wav", "a.wav", "scene.txt", "first")])
    kept = {name: read_bytes(tmp_path / name) for name in ("m.csv", "dry.wav", "scene.txt", "a.wav")}
    for name, what in (("m.csv", "the manifest"), ("dry.wav", "the input of row 1"),
                       ("scene.txt", "the scene of row 1"), ("a.wav", "the output of row 1")):
        results = tmp_path / "sub" / ".." / name
        with pytest.raises(batch.BatchUsageError) as raised:
            batch.run_batch(tmp_path / "m.csv", results=results, workers=1)
        assert str(raised.value) == (f"Error: The results file {results} is {what}; name another "
                                     "with --results")
        done = run_command(["--results", str(tmp_path / name), str(tmp_path / "m.csv")])
        assert done.returncode == 2 and done.stderr.count("\n") == 1, done.stderr
    assert {name: read_bytes(tmp_path / name) for name in kept} == kept

    for header, message in (("input,output\n", "has no column scene"),
                            ("input,output,scene,status\n", "a column named status")):
        (tmp_path / "bad.csv").write_text(header)
        with pytest.raises(batch.BatchError, match=message):
            batch.run_batch(tmp_path / "bad.csv")


def test_resume_skips_complete_rows_and_redoes_half_written_ones(tmp_path):
    names = []
    for number in range(5):
        write_wave(tmp_path / f"dry{number}.wav", dry_samples(3000 + 100 * number, number))
        names.append((f"dry{number}.wav", f"wet{number}.wav", "scene.txt", f"row {number}"))
    (tmp_path / "scene.txt").write_text(scene_text(images="3"))
    write_manifest(tmp_path / "m.csv", names)
    expected = [program_bytes(str(tmp_path), str(tmp_path / f"dry{n}.wav"), str(tmp_path / "scene.txt"))
                for n in range(5)]
    assert batch.run_batch(tmp_path / "m.csv", workers=2).ok
    stamps = [os.stat(tmp_path / f"wet{n}.wav").st_mtime_ns for n in range(5)]

    # Row 2 cut short, row 3 only a placeholder (as a killed program leaves it), row 4 replaced by
    # a temporary file of a killed batch; row 1's scene is newer than its output... through a
    # newer input.
    whole = read_bytes(tmp_path / "wet2.wav")
    (tmp_path / "wet2.wav").write_bytes(whole[: len(whole) // 2])
    (tmp_path / "wet3.wav").write_bytes(bytes(44))
    os.replace(tmp_path / "wet4.wav", tmp_path / ".wet4.wav.0123456789abcdef.partial")
    later = time.time_ns() + 5_000_000_000
    os.utime(tmp_path / "dry1.wav", ns=(later, later))

    # A temporary file of a killed attempt at row 0 too, which is complete.
    (tmp_path / ".wet0.wav.fedcba9876543210.partial").write_bytes(bytes(100))
    summary = batch.run_batch(tmp_path / "m.csv", workers=2)
    assert [r.status for r in summary.results] == ["skipped", "rendered", "rendered", "rendered",
                                                   "rendered"]
    # What killed attempts left is removed once the row is complete.
    assert partial_files(tmp_path) == []
    assert os.stat(tmp_path / "wet0.wav").st_mtime_ns == stamps[0]
    for n in range(5):
        assert read_bytes(tmp_path / f"wet{n}.wav") == expected[n]
    records = read_results(tmp_path / "m.results.csv")
    assert records[0]["status"] == "skipped" and records[0]["saturated"] == "0"

    forced = batch.run_batch(tmp_path / "m.csv", force=True, workers=1)
    assert [r.status for r in forced.results] == ["rendered"] * 5
    assert os.stat(tmp_path / "wet0.wav").st_mtime_ns != stamps[0]


def test_complete_means_the_programs_final_header_for_this_input(tmp_path):
    write_wave(tmp_path / "dry.wav", dry_samples(1000, 3), rate=22050)
    (tmp_path / "scene.txt").write_text(scene_text(images="1"))
    assert run_program(str(tmp_path / "dry.wav"), str(tmp_path / "wet.wav"), str(tmp_path / "scene.txt"))[0] == 0
    good = read_bytes(tmp_path / "wet.wav")
    complete = lambda: batch.output_is_complete(str(tmp_path / "wet.wav"), str(tmp_path / "dry.wav"),
                                                str(tmp_path / "scene.txt"))
    assert complete()
    cases = {
        "placeholder": bytes(44),
        "cut short": good[:-2],
        "one sample more": good + b"\0\0",
        "data size wrong": good[:40] + struct.pack("<I", len(good) - 46) + good[44:],
        "other rate": good[:24] + struct.pack("<I", 44100) + good[28:],
        "empty": b"",
    }
    for label, content in cases.items():
        (tmp_path / "wet.wav").write_bytes(content)
        assert not complete(), label
    (tmp_path / "wet.wav").write_bytes(good)
    assert complete()
    assert not batch.output_is_complete(str(tmp_path / "wet.wav"), str(tmp_path / "gone.wav"),
                                        str(tmp_path / "scene.txt"))
    # An input is a finished-looking WAV of its own length, but a row writing over it holds no
    # render: it is rendered, and refused with the program's message.
    assert not batch.output_is_complete(str(tmp_path / "dry.wav"), str(tmp_path / "dry.wav"),
                                        str(tmp_path / "scene.txt"))
    write_manifest(tmp_path / "m.csv", [("dry.wav", "dry.wav", "scene.txt", "self")])
    done = run_command(["--workers", "1", str(tmp_path / "m.csv")])
    assert done.returncode == 1
    assert f"Output file {tmp_path}/dry.wav is the same file as {tmp_path}/dry.wav" in done.stderr
    assert read_results(tmp_path / "m.results.csv")[0]["status"] == "failed"


def test_outputs_beyond_4_gib_are_complete_with_saturated_sizes(tmp_path):
    # Sparse files: the sizes the program writes for an output beyond 4 GiB (saturated at
    # 2**32 - 1, as the byte rate of rates of 2**31 and more) without writing 4 GiB.
    samples = 2**31 + 5
    for rate in (44100, 2**31 + 1):
        header = lambda riff, data, byte_rate: (
            b"RIFF" + struct.pack("<I", riff) + b"WAVEfmt "
            + struct.pack("<IHHIIHH", 16, 1, 1, rate, byte_rate, 2, 16)
            + b"data" + struct.pack("<I", data))
        most = 2**32 - 1
        dry, wet = tmp_path / "dry.wav", tmp_path / "wet.wav"
        for path in (dry, wet):
            with open(path, "wb") as file:
                file.write(header(most, most, min(2 * rate, most)))
                file.truncate(44 + 2 * samples)
        os.utime(wet, ns=(time.time_ns() + 10**9,) * 2)
        (tmp_path / "scene.txt").write_text(scene_text())
        os.utime(tmp_path / "scene.txt", ns=(time.time_ns() - 10**9,) * 2)
        os.utime(dry, ns=(time.time_ns() - 10**9,) * 2)
        complete = lambda: batch.output_is_complete(str(wet), str(dry), str(tmp_path / "scene.txt"))
        assert complete(), rate
        # A wrapped size is not what the program writes.
        with open(wet, "r+b") as file:
            file.seek(4)
            file.write(struct.pack("<I", (44 + 2 * samples - 8) % 2**32))
        assert not complete(), rate


def test_the_local_cluster_listens_on_loopback_only_without_dashboard():
    import psutil
    with batch.local_cluster(2) as client:
        info = client.scheduler_info()
        assert client.scheduler.address.startswith("tls://127.0.0.1:")
        assert len(info["workers"]) == 2
        assert all(address.startswith("tls://127.0.0.1:") for address in info["workers"])
        # The HTTP port every Dask server keeps serves no page (neither the dashboard nor the
        # informational ones).
        for port in info["services"].values():
            for page in ("status", "info/main/workers.html", "health", "metrics"):
                with pytest.raises(urllib.error.HTTPError, match="404"):
                    urllib.request.urlopen(f"http://127.0.0.1:{port}/{page}", timeout=10)
        processes = [psutil.Process()] + psutil.Process().children(recursive=True)
        listening = [connection.laddr for process in processes
                     for connection in process.connections(kind="inet")
                     if connection.status == psutil.CONN_LISTEN]
        assert listening
        assert all(address.ip == "127.0.0.1" for address in listening), listening


# ---- Sizing -------------------------------------------------------------------------------------


@pytest.mark.parametrize("allowed, rows, workers, threads, expected", [
    (15, 200, None, None, (15, 1)),
    (15, 3, None, None, (3, 5)),
    (15, 200, 4, None, (4, 3)),
    (15, 200, None, 4, (3, 4)),
    (1, 200, None, None, (1, 1)),
    (8, 0, None, None, (1, 8)),
])
def test_cluster_size_divides_the_allowed_cpus(allowed, rows, workers, threads, expected):
    size = batch.cluster_size(allowed, rows, workers, threads)
    assert (size.workers, size.threads) == expected
    assert size.workers * size.threads <= allowed


@pytest.mark.parametrize("workers, threads", [(2, None), (None, 2), (16, 1)])
def test_cluster_size_never_oversubscribes(workers, threads):
    allowed = 1 if workers != 16 else 15
    with pytest.raises(batch.BatchUsageError, match="exceed"):
        batch.cluster_size(allowed, 100, workers, threads)


def run_command(arguments, **kwargs):
    return subprocess.run([PYTHON, "-m", "tavrenox", "batch", *arguments], capture_output=True,
                          text=True, check=False, **kwargs)


def test_the_batch_shows_each_scenes_warnings_once_and_renders_as_the_program(tmp_path):
    (tmp_path / "scene.txt").write_text(scene_text(reflectivity="0,85", images="1"))
    for number in range(2):
        write_wave(tmp_path / f"dry{number}.wav", dry_samples(500, number))
    write_manifest(tmp_path / "m.csv", [(f"dry{n}.wav", f"wet{n}.wav", "scene.txt", n) for n in range(2)])
    done = run_command(["--workers", "1", "--threads", "1", str(tmp_path / "m.csv")])
    assert done.returncode == 0, done.stderr
    warning = f'warning: {tmp_path}/scene.txt: Line 4: "0,85" reads as 0'
    assert [line for line in done.stderr.splitlines() if line.startswith("warning:")] == [
        warning + '; the text from "," on is ignored (the decimal point is ".")']
    expected = program_bytes(str(tmp_path), str(tmp_path / "dry0.wav"), str(tmp_path / "scene.txt"))
    assert (tmp_path / "wet0.wav").read_bytes() == expected


def test_pinned_to_one_cpu_the_batch_starts_one_worker(tmp_path):
    for number in range(3):
        write_wave(tmp_path / f"dry{number}.wav", dry_samples(800, number))
    (tmp_path / "scene.txt").write_text(scene_text(images="1"))
    write_manifest(tmp_path / "m.csv", [(f"dry{n}.wav", f"wet{n}.wav", "scene.txt", n) for n in range(3)])
    cpu = sorted(os.sched_getaffinity(0))[0]
    done = subprocess.run(["taskset", "-c", str(cpu), PYTHON, "-m", "tavrenox", "batch", "--json",
                           str(tmp_path / "m.csv")], capture_output=True, text=True, check=False)
    assert done.returncode == 0, done.stderr
    summary = json.loads(done.stdout)
    assert (summary["workers"], summary["threads"], summary["rendered"]) == (1, 1, 3)
    assert summary["started_workers"] == 1
    assert "local pool of 1 worker x 1 thread" in done.stderr
    # Not on a terminal: one line per completed tenth (3 rows: at 30%, 60% and 100%).
    tenths = [line for line in done.stderr.splitlines() if line.startswith("batch: ") and "rows (" in line]
    assert [line.split("(")[1].split(")")[0] for line in tenths] == ["30%", "60%", "100%"]

    refused = subprocess.run(["taskset", "-c", str(cpu), PYTHON, "-m", "tavrenox", "batch", "--force",
                              "--workers", "2", str(tmp_path / "m.csv")],
                             capture_output=True, text=True, check=False)
    assert refused.returncode == 2
    assert "exceed the 1 CPU this process may use" in refused.stderr


def test_command_exit_codes_and_results_path(tmp_path):
    write_wave(tmp_path / "dry.wav", dry_samples(500, 1))
    (tmp_path / "scene.txt").write_text(scene_text(images="1"))
    write_manifest(tmp_path / "m.csv", [("dry.wav", "wet.wav", "scene.txt", "ok")])
    done = run_command(["--results", str(tmp_path / "out.csv"), str(tmp_path / "m.csv")])
    assert done.returncode == 0, done.stderr
    assert read_results(tmp_path / "out.csv")[0]["status"] == "rendered"
    write_manifest(tmp_path / "m.csv", [("dry.wav", "wet.wav", "scene.txt", "ok"),
                                        ("gone.wav", "wet2.wav", "scene.txt", "bad")])
    done = run_command([str(tmp_path / "m.csv")])
    assert done.returncode == 1
    assert f"Unable to open {tmp_path}/gone.wav for input" in done.stderr
    assert [r["status"] for r in read_results(tmp_path / "m.results.csv")] == ["skipped", "failed"]
    assert run_command([str(tmp_path / "missing.csv")]).returncode == 1
    assert run_command(["--workers", "0", str(tmp_path / "m.csv")]).returncode == 2
    assert run_command(["--scheduler", "tcp://127.0.0.1:1", "--workers", "2",
                        str(tmp_path / "m.csv")]).returncode == 2
    # Schedulers that cannot be reached: one line each, at once (none is waited for).
    (tmp_path / "not-json.json").write_text("not json\n")
    (tmp_path / "no-address.json").write_text('{"address": 5}\n')
    for scheduler, complaint in (
            (tmp_path / "nosuchfile.json", f"Error: Unable to open the scheduler file "
                                           f"{tmp_path}/nosuchfile.json (No such file or directory)"),
            (tmp_path / "not-json.json", f"Error: {tmp_path}/not-json.json is not a Dask scheduler file"),
            (tmp_path / "no-address.json", f"Error: {tmp_path}/no-address.json is not a Dask "
                                           "scheduler file"),
            ("tls://127.0.0.1:1", "Error: The Dask scheduler at tls://127.0.0.1:1 speaks TLS, but no "
                                  "client certificate is configured")):
        done = run_command(["--force", "--scheduler", str(scheduler), str(tmp_path / "m.csv")],
                           timeout=60)
        assert done.returncode == 1, done.stderr
        assert done.stderr.startswith(complaint) and done.stderr.count("\n") == 1, done.stderr


def test_progress_bar_on_a_terminal():
    class Terminal(io.StringIO):
        def isatty(self):
            return True
    stream = Terminal()
    progress = batch_command.Progress(4, stream)
    row = batch.BatchRow(1, "i", "o", "s", "i", "o", "s", {})
    for status in ("rendered", "rendered", "failed", "skipped"):
        progress.add(batch.RowResult(row, status, seconds=0.01))
    progress.finish()
    frames = stream.getvalue().split("\r")[1:]
    assert len(frames) == 4
    assert frames[1].startswith("[" + "#" * 15 + "." * 15 + "] 2/4")
    assert "1 failed" in frames[3] and "left" in frames[3] and frames[3].endswith("\n")


# ---- A running cluster that loses a worker ------------------------------------------------------


def start(arguments, **kwargs):
    return subprocess.Popen(arguments, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True, **kwargs)


# With Dask's allowance of worker deaths per task the rows in hand are rendered again elsewhere;
# with none, their tasks fail at once, and the batch tries each of their rows on its own.
@pytest.mark.parametrize("allowed_failures", ["3", "0"])
def test_a_worker_killed_mid_batch_loses_no_row(tmp_path, allowed_failures):
    from distributed import Client
    scheduler_file = tmp_path / "scheduler.json"
    environment = dict(os.environ, DASK_DISTRIBUTED__SCHEDULER__ALLOWED_FAILURES=allowed_failures)
    processes = [start([PYTHON, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
                        "--port", "0", "--no-dashboard", "--dashboard-address", "127.0.0.1:0",
                        "--scheduler-file", str(scheduler_file)], env=environment)]
    try:
        deadline = time.monotonic() + 60
        while not scheduler_file.exists() and time.monotonic() < deadline:
            time.sleep(0.1)
        address = json.loads(scheduler_file.read_text())["address"]
        for name in ("first", "second"):
            processes.append(start([PYTHON, "-m", "distributed.cli.dask_worker", address,
                                    "--name", name, "--nthreads", "1", "--no-nanny",
                                    "--no-dashboard", "--dashboard-address", "127.0.0.1:0",
                                    "--host", "127.0.0.1",
                                    "--local-directory", str(tmp_path / "scratch")]))
        observer = Client(address, timeout="30s")
        observer.wait_for_workers(2, timeout=60)
        victim = next(w for w, info in observer.scheduler_info()["workers"].items()
                      if info["name"] == "first")
        victim_pid = processes[1].pid

        # Rows long enough that each worker always has one in hand.
        write_wave(tmp_path / "dry.wav", dry_samples(20 * 44100, 7))
        (tmp_path / "scene.txt").write_text(scene_text(images="31", positions=()))
        rows = 16
        write_manifest(tmp_path / "m.csv",
                       [("dry.wav", f"wet{n}.wav", "scene.txt", n) for n in range(rows)])
        expected = program_bytes(str(tmp_path), str(tmp_path / "dry.wav"), str(tmp_path / "scene.txt"))

        killed_with_rows_in_hand = None
        completed = []
        # Given by its scheduler file, as on a cluster that shares a file system.
        for result in batch.iter_batch(tmp_path / "m.csv", scheduler=str(scheduler_file)):
            completed.append(result)
            if killed_with_rows_in_hand is None:
                deadline = time.monotonic() + 30
                while not observer.processing().get(victim) and time.monotonic() < deadline:
                    time.sleep(0.005)
                killed_with_rows_in_hand = list(observer.processing().get(victim, ()))
                os.kill(victim_pid, signal.SIGKILL)
        assert killed_with_rows_in_hand, "the worker had no row in hand when it was killed"
        assert len(completed) == rows
        assert all(result.status == "rendered" for result in completed), completed
        assert len(observer.scheduler_info()["workers"]) == 1
        for n in range(rows):
            assert read_bytes(tmp_path / f"wet{n}.wav") == expected, n
        assert [r["status"] for r in read_results(tmp_path / "m.results.csv")] == ["rendered"] * rows
        observer.close()
    finally:
        for process in reversed(processes):
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGTERM)
        for process in processes:
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()


# The batch's own workers: one killed from outside mid-batch loses no row (its rows are given
# again, to a worker started in its place); a row that kills every worker it is given to fails
# alone, with the message a Dask cluster gives it, and the others render.
def test_the_batchs_own_workers_lose_no_row_when_one_dies(tmp_path, monkeypatch):
    import multiprocessing
    from tavrenox import batch_render
    write_wave(tmp_path / "dry.wav", dry_samples(5 * 44100, 7))
    (tmp_path / "scene.txt").write_text(scene_text(images="31", positions=()))
    rows = 12
    write_manifest(tmp_path / "m.csv", [("dry.wav", f"wet{n}.wav", "scene.txt", n) for n in range(rows)])
    expected = program_bytes(str(tmp_path), str(tmp_path / "dry.wav"), str(tmp_path / "scene.txt"))
    completed = []
    first_workers, later_workers = set(), set()
    for result in batch.iter_batch(tmp_path / "m.csv", workers=2, threads=1):
        workers = {child.pid for child in multiprocessing.active_children()}
        if not completed:
            first_workers = workers
            os.kill(min(workers), signal.SIGKILL)
        else:
            later_workers |= workers
        completed.append(result)
    assert later_workers - first_workers, "no worker was started in place of the killed one"
    assert len({result.row.row for result in completed}) == len(completed) == rows
    assert all(result.status == "rendered" for result in completed), completed
    for n in range(rows):
        assert read_bytes(tmp_path / f"wet{n}.wav") == expected, n

    # The forked workers take the patched function with them.
    render_rows = batch_render.render_rows

    def poisoned(items, *arguments, **options):
        if any(item[1].endswith("wet3.wav") for item in items):
            os.kill(os.getpid(), signal.SIGKILL)
        return render_rows(items, *arguments, **options)

    monkeypatch.setattr(batch_render, "render_rows", poisoned)
    summary = batch.run_batch(tmp_path / "m.csv", workers=2, threads=1, force=True)
    assert [r.status for r in summary.results] == ["rendered"] * 3 + ["failed"] + ["rendered"] * (rows - 4)
    assert summary.results[3].message == ("Error: The workers rendering this row died each time it "
                                          "was given to one")
    assert partial_files(tmp_path) == []


def test_a_scheduler_lost_mid_batch_records_the_complete_rows(tmp_path):
    scheduler_file = tmp_path / "scheduler.json"
    scheduler = start([PYTHON, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
                       "--port", "0", "--no-dashboard", "--scheduler-file", str(scheduler_file)])
    processes = [scheduler]
    try:
        deadline = time.monotonic() + 60
        while not scheduler_file.exists() and time.monotonic() < deadline:
            time.sleep(0.1)
        time.sleep(0.2)  # written, and whole
        address = json.loads(scheduler_file.read_text())["address"]
        processes.append(start([PYTHON, "-m", "distributed.cli.dask_worker", address, "--nthreads",
                                "1", "--no-nanny", "--no-dashboard", "--host", "127.0.0.1",
                                "--local-directory", str(tmp_path / "scratch")]))
        write_wave(tmp_path / "dry.wav", dry_samples(2 * 44100, 7))
        (tmp_path / "scene.txt").write_text(scene_text(images="41", positions=("1 1 1.5 0.05",
                                                                                "4 5 1.5 0.05")))
        rows = 16
        write_manifest(tmp_path / "m.csv",
                       [("dry.wav", f"wet{n}.wav", "scene.txt", n) for n in range(rows)])
        outputs = [tmp_path / f"wet{n}.wav" for n in range(rows)]
        command = subprocess.Popen([PYTHON, "-m", "tavrenox", "batch", "--scheduler",
                                    str(scheduler_file), str(tmp_path / "m.csv")],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 120
        while not any(path.exists() for path in outputs) and time.monotonic() < deadline:
            time.sleep(0.002)
        scheduler.kill()
        scheduler.wait()
        complete = lambda path: batch.output_is_complete(str(path), str(tmp_path / "dry.wav"),
                                                         str(tmp_path / "scene.txt"))
        complete_when_lost = [path for path in outputs if complete(path)]
        _, err = command.communicate(timeout=120)
        assert command.returncode == 1
        # Rows the worker finished before the kill reached the batch may have printed their tenth.
        *progress, last = err.splitlines(keepends=True)
        assert last == ("Error: The connection to the Dask scheduler was lost; the rows not "
                        "rendered are rendered when the batch runs again\n")
        assert all(re.fullmatch(r"batch: \d+/16 rows \(\d+%\), 0 failed, .* left\n", line) for line in progress)
        statuses = [record["status"] for record in read_results(tmp_path / "m.results.csv")]
        assert "not run" in statuses, "the batch ended before the scheduler was killed"
        # The worker may complete the row in its hands after the batch looked.
        assert {"rendered", "not run"} >= set(statuses)
        for path, status in zip(outputs, statuses):
            assert complete(path) or status == "not run", path
            assert path not in complete_when_lost or status == "rendered", path
    finally:
        for process in processes:
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)
            process.wait()


def test_rows_rendered_from_several_threads_of_one_process(tmp_path):
    # Renders in several task threads of one worker at once: the same bytes, no fault.
    from concurrent.futures import ThreadPoolExecutor
    write_wave(tmp_path / "dry.wav", dry_samples(44100, 5))
    (tmp_path / "scene.txt").write_text(scene_text(images="9"))
    expected = program_bytes(str(tmp_path), str(tmp_path / "dry.wav"), str(tmp_path / "scene.txt"))
    jobs = [(str(tmp_path / "dry.wav"), str(tmp_path / f"wet{n}.wav"), str(tmp_path / "scene.txt"))
            for n in range(16)]
    with ThreadPoolExecutor(4) as pool:
        outcomes = list(pool.map(lambda job: batch.render_row(*job, threads=1), jobs))
    assert [outcome["status"] for outcome in outcomes] == ["rendered"] * 16
    for _, output, _ in jobs:
        assert read_bytes(output) == expected


def test_outputs_in_the_way_and_outputs_through_links(tmp_path):
    write_wave(tmp_path / "dry.wav", dry_samples(800, 2))
    (tmp_path / "scene.txt").write_text(scene_text(images="3"))
    expected = program_bytes(str(tmp_path), str(tmp_path / "dry.wav"), str(tmp_path / "scene.txt"))
    (tmp_path / "notes.txt").write_text("not a render\n")   # a column mixed up
    (tmp_path / "old.wav").write_bytes(bytes(44) + b"\1\2")  # what a killed program run leaves
    (tmp_path / "real").mkdir()
    os.symlink("real/linked.wav", tmp_path / "link.wav")
    write_manifest(tmp_path / "m.csv", [("dry.wav", "notes.txt", "scene.txt", "text file"),
                                        ("dry.wav", "old.wav", "scene.txt", "placeholder"),
                                        ("dry.wav", "link.wav", "scene.txt", "link")])
    summary = batch.run_batch(tmp_path / "m.csv", workers=1)
    assert [r.status for r in summary.results] == ["failed", "rendered", "rendered"]
    assert summary.results[0].message == (f"Error: Output file {tmp_path}/notes.txt is not a WAV "
                                          "file; refusing to overwrite it")
    assert (tmp_path / "notes.txt").read_text() == "not a render\n"
    assert read_bytes(tmp_path / "old.wav") == expected
    assert os.path.islink(tmp_path / "link.wav")
    assert read_bytes(tmp_path / "real" / "linked.wav") == expected


def test_a_killed_batch_leaves_only_complete_outputs_and_resumes(tmp_path):
    write_wave(tmp_path / "dry.wav", dry_samples(20 * 44100, 9))
    (tmp_path / "scene.txt").write_text(scene_text(images="31", positions=()))
    rows = 24
    write_manifest(tmp_path / "m.csv", [("dry.wav", f"wet{n}.wav", "scene.txt", n) for n in range(rows)])
    expected = program_bytes(str(tmp_path), str(tmp_path / "dry.wav"), str(tmp_path / "scene.txt"))
    outputs = [tmp_path / f"wet{n}.wav" for n in range(rows)]
    # The batch's scratch folder is its own, inside this temporary folder, and goes with it.
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    environment = dict(os.environ, TMPDIR=str(scratch))
    arguments = [PYTHON, "-m", "tavrenox", "batch", "--workers", "2", "--threads", "1",
                 str(tmp_path / "m.csv")]

    # Stopped gracefully (SIGTERM, as a scheduler stops a job) while rendering: the results are
    # written, and no temporary file stays.
    command = subprocess.Popen(arguments, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               env=environment, text=True)
    deadline = time.monotonic() + 120
    while not partial_files(tmp_path) and time.monotonic() < deadline:
        time.sleep(0.005)
    command.send_signal(signal.SIGTERM)
    _, err = command.communicate(timeout=120)
    assert command.returncode == 130, err
    assert "interrupted; results so far in" in err
    assert partial_files(tmp_path) == []
    assert os.listdir(scratch) == []
    assert {r["status"] for r in read_results(tmp_path / "m.results.csv")} <= {"rendered", "not run"}
    for path in outputs:
        path.unlink(missing_ok=True)

    command = subprocess.Popen(arguments, stdout=subprocess.DEVNULL, env=environment,
                               stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        deadline = time.monotonic() + 120
        while sum(path.exists() for path in outputs) < 3 and time.monotonic() < deadline:
            time.sleep(0.005)
    finally:
        os.killpg(command.pid, signal.SIGKILL)  # the command and its workers, at once
        command.wait()
    time.sleep(0.5)
    done = [path for path in outputs if path.exists()]
    assert 3 <= len(done) < rows, "the batch was not killed mid-way"
    for path in done:
        assert read_bytes(path) == expected, path

    summary = batch.run_batch(tmp_path / "m.csv", workers=2)
    statuses = [result.status for result in summary.results]
    assert statuses.count("skipped") == len(done) and "failed" not in statuses
    for path in outputs:
        assert read_bytes(path) == expected, path
    # The killed workers' temporary files went with the resume that completed their rows.
    assert partial_files(tmp_path) == []
