// tavrenox-plans: makes this machine's measured transform plans in its cache folder.
//   tavrenox-plans [LENGTH...]               measures them now (every length up to 2^21 without any)
//   tavrenox-plans --background LENGTH...    as a render starts it: detached at once, at the lowest
//                                            priority on one CPU, the plans file's lock held for it
//                                            on descriptor 3 (or taken here)
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tavrenox/tavrenox.hpp"

using namespace tavrenox;

namespace {

bool read_length(const char* text, std::size_t& length) {
    if (text[0] < '0' || text[0] > '9') return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < 2) return false;
    length = static_cast<std::size_t>(value);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const bool background = argc > 1 && std::strcmp(argv[1], "--background") == 0;
    std::vector<std::size_t> lengths;
    for (int i = background ? 2 : 1; i < argc; ++i) {
        std::size_t length = 0;
        if (!read_length(argv[i], length)) {
            std::fprintf(stderr, "Error: %s is not a transform length\nUsage: tavrenox-plans [--background] [LENGTH...]\n",
                         argv[i]);
            return 2;
        }
        lengths.push_back(length);
    }
    try {
        if (background) {
            // The render that started this process reaps it at once; the measuring goes on in a
            // child that nobody waits for.
            const pid_t child = fork();
            if (child != 0) return child < 0 ? 1 : 0;
            make_measured_plans_in_background(lengths, fcntl(3, F_GETFD) != -1 ? 3 : -1);
            return 0;
        }
        for (const MeasuredPlan& plan : make_measured_plans(lengths))
            std::printf("length %zu: error %.3g of the assumed constant, %s\n", plan.length, plan.error_ratio,
                        plan.kept ? "kept" : "not kept (error too close to the assumed constant)");
        std::printf("file: %s\n", measured_plans_path().c_str());
        return 0;
    } catch (const std::exception& error) {
        std::fputs(error.what(), stderr);
        return 1;
    }
}
