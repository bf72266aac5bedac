// tavrenox: renders a dry 16-bit mono recording as heard in a shoebox room while the source moves.
#include <cstdio>

#include "driver/process_setup.hpp"
#include "driver/run_sequence.hpp"

using namespace tavrenox;

int main(int argc, char** argv) {
    prepare_process();
    return run_tavrenox(argc, argv, stdout, stderr);
}
