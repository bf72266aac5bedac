// Writes a short dry test signal as a 16-bit mono PCM wave file: a few clicks, a rising chirp and a
// plucked tone, so that the echoes and the reverberant tail of a render are easy to hear.
//   make_dry_signal OUT.wav [seconds [samples_per_second]]
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

void put_u16(std::FILE* file, std::uint16_t value) {
    std::fputc(value & 0xff, file);
    std::fputc(value >> 8, file);
}

void put_u32(std::FILE* file, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) std::fputc((value >> (8 * i)) & 0xff, file);
}

std::vector<std::int16_t> dry_signal(double seconds, std::uint32_t rate) {
    const auto count = static_cast<std::size_t>(seconds * rate);
    std::vector<std::int16_t> samples(count, 0);
    const double pi = 3.14159265358979323846;
    for (std::size_t n = 0; n < count; ++n) {
        const double t = static_cast<double>(n) / rate;
        double value = 0.0;
        // Clicks every 0.5 s during the first second and a half.
        if (t < 1.5 && std::fmod(t, 0.5) < 0.002) value += 0.8;
        // A chirp from 200 Hz to 2 kHz between 1.5 s and 2.5 s.
        if (t >= 1.5 && t < 2.5) {
            const double u = t - 1.5;
            value += 0.4 * std::sin(2.0 * pi * (200.0 * u + 900.0 * u * u));
        }
        // A decaying 440 Hz pluck from 2.5 s on.
        if (t >= 2.5) {
            const double u = t - 2.5;
            value += 0.6 * std::exp(-4.0 * u) * std::sin(2.0 * pi * 440.0 * u);
        }
        samples[n] = static_cast<std::int16_t>(std::lround(value * 20000.0));
    }
    return samples;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 4) {
        std::fputs("usage: make_dry_signal OUT.wav [seconds [samples_per_second]]\n", stderr);
        return 2;
    }
    const double seconds = argc > 2 ? std::atof(argv[2]) : 3.5;
    const auto rate = static_cast<std::uint32_t>(argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 22050);
    const std::vector<std::int16_t> samples = dry_signal(seconds, rate);

    std::FILE* file = std::fopen(argv[1], "wb");
    if (file == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
    std::fputs("RIFF", file);
    put_u32(file, 36 + data_bytes);
    std::fputs("WAVEfmt ", file);
    put_u32(file, 16);
    put_u16(file, 1);
    put_u16(file, 1);
    put_u32(file, rate);
    put_u32(file, rate * 2);
    put_u16(file, 2);
    put_u16(file, 16);
    std::fputs("data", file);
    put_u32(file, data_bytes);
    for (std::int16_t sample : samples) put_u16(file, static_cast<std::uint16_t>(sample));
    if (std::fclose(file) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
