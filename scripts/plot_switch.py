"""The waveform around one switch in both models of the moving source (run by scripts/plot-switch).

A 440 Hz tone from a source walking past the listener at 1.43 m/s, a new
position every 0.35 s (0.5 m steps): the exact model swaps the whole
response at the switch and its output jumps; the smooth model crossfades
the input between the two positions' responses.
"""

import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy  # noqa: E402

import tavrenox  # noqa: E402

RATE = 44100
CROSSFADE = 0.005


def walk_past():
    """The scene and the dry tone of the walk past the listener."""
    path = tavrenox.trajectory([(1, 3.5, 1.5), (9, 3.5, 1.5)], speed=0.5 / 0.35, step=0.35)
    scene = tavrenox.Scene(room=(10, 8, 3), listener=(5, 2, 1.5), path=path, reflectivity=0.8)
    seconds = 0.35 * len(path)
    time = numpy.arange(int(seconds * RATE)) / RATE
    tone = numpy.round(4600 * numpy.sin(2 * numpy.pi * 440 * time)).astype(numpy.int16)
    return scene, tone


def plot_waveform(milliseconds, values, title, crossfade=None, ax=None):
    """Draw one waveform around a switch at 0 ms; returns the artists.

    Parameters
    ----------
    milliseconds, values : numpy.ndarray
        Time relative to the switch and the output samples.
    title : str
    crossfade : (float, float), optional
        Shade the crossfade as the listener hears it in the direct sound:
        its centre (the switch plus the direct sound's delay) and length,
        in ms.
    ax : matplotlib.axes.Axes, optional
        The axes to draw on (default: the current axes).
    """
    ax = ax if ax is not None else plt.gca()
    artists = ax.plot(milliseconds, values, color="tab:blue", linewidth=1.2)
    artists.append(ax.axvline(0.0, color="0.4", linestyle=":", linewidth=1, zorder=0,
                              label="switch"))
    if crossfade:
        centre, length = crossfade
        artists.append(ax.axvspan(centre - length / 2, centre + length / 2, color="tab:orange",
                                  alpha=0.2,
                                  label=f"{length:g} ms crossfade, arriving in the direct sound"))
    ax.set_title(title, fontsize=10, loc="left")
    ax.set_ylabel("sample value")
    ax.grid(alpha=0.3)
    ax.legend(loc="upper right", fontsize=8, ncol=2)
    return artists


def main(output):
    scene, tone = walk_past()
    switches, points = tavrenox.switch_samples(scene, RATE, len(tone))
    exact_all = tavrenox.render(tone, RATE, scene).astype(float)
    smooth_all = tavrenox.render_smooth(tone, RATE, scene, crossfade=CROSSFADE)
    # The switch where the exact model jumps furthest (not the first), and the largest step of the
    # steady tone in the middle of the stay before it.
    jumps = [numpy.abs(exact_all[s] - exact_all[s - 1]) for s in switches]
    chosen = 1 + int(numpy.argmax(jumps[1:]))
    switch = int(switches[chosen])
    before = int(switches[chosen - 1])
    after = int(switches[chosen + 1]) if chosen + 1 < len(switches) else len(tone)
    quarter = (switch - before) // 4
    steady_before = numpy.abs(numpy.diff(smooth_all[before + quarter:switch - quarter])).max()
    steady_after = numpy.abs(numpy.diff(smooth_all[switch + quarter:after - quarter])).max()
    # The crossfade of the input reaches the listener first with the direct sound's delay.
    delays, _ = tavrenox.image_sources(scene, RATE, int(points[chosen]))
    direct_ms = delays[len(delays) // 2] / RATE * 1000
    window = numpy.arange(switch - int(0.006 * RATE), switch + int(0.018 * RATE))
    milliseconds = (window - switch) / RATE * 1000
    exact = exact_all[window]
    smooth = smooth_all[window]
    jump = numpy.abs(numpy.diff(exact)).max()
    step = numpy.abs(numpy.diff(smooth)).max()

    figure, (top, bottom) = plt.subplots(2, 1, figsize=(7.5, 4.6), sharex=True, sharey=True)
    plot_waveform(milliseconds, exact,
                  f"exact model (tavrenox IN OUT SCENE): jump of {jump:.0f} at the switch", ax=top)
    plot_waveform(milliseconds, smooth,
                  f"smooth model (render_smooth): largest step {step:.0f}; "
                  f"steady tone {steady_before:.0f} before, {steady_after:.0f} after",
                  crossfade=(direct_ms, CROSSFADE * 1000), ax=bottom)
    bottom.set_xlabel("output time from the switch (ms)")
    peak = max(numpy.abs(exact).max(), numpy.abs(smooth).max())
    bottom.set_ylim(-1.15 * peak, 1.75 * peak)  # room for the legends above the waveforms
    figure.suptitle("440 Hz tone, source walking past the listener in 0.5 m steps", fontsize=11)
    figure.tight_layout()
    figure.savefig(output, dpi=100)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "switch.png")
