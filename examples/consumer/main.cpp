// A program outside the tavrenox tree: reads a scene from text, renders an impulse and checks that
// the direct sound arrives where the image tables say it does.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <vector>

#include <tavrenox/tavrenox.hpp>

int main() {
    try {
        const tavrenox::SceneParameters scene = tavrenox::parse_scene("1\n0\n5 4 3\n0\n1\n4 3 2\n1 1 1 1\n");
        const tavrenox::ImageTables tables = tavrenox::image_tables_of(scene, 8000.0, 0);
        std::vector<std::int16_t> dry(tables.delay[0] + 10, 0);
        dry[0] = 30000;
        std::vector<std::int16_t> wet(dry.size());
        tavrenox::render_samples(dry.data(), dry.size(), 8000.0, scene, wet.data());
        // Reflectivity 0 and one room: only the direct sound, gain / distance², at its delay.
        const auto expected = static_cast<std::int16_t>(
            static_cast<double>(static_cast<long double>(30000.0f) * tables.gain[0]));
        for (std::size_t n = 0; n < wet.size(); ++n) {
            const std::int16_t want = n == static_cast<std::size_t>(tables.delay[0]) ? expected : 0;
            if (wet[n] != want) {
                std::printf("sample %zu is %d, expected %d\n", n, wet[n], want);
                return 1;
            }
        }
        std::printf("direct sound of %d at sample %d, as the tables say\n", expected, tables.delay[0]);
        return 0;
    } catch (const std::exception& error) {
        // A tavrenox::RunError is a std::runtime_error whose what() is the command's line.
        std::fputs(error.what(), stdout);
        return 1;
    }
}
