// What the program makes sure of before it opens anything.
#pragma once

namespace tavrenox {

// Opens each of the standard descriptors 0, 1 and 2 that the program was started without on
// /dev/null, so that no file the run opens takes their place (the output would otherwise receive
// the console lines written to descriptor 1). Ignores SIGPIPE and SIGXFSZ: a console that went
// away and a file-size limit then show as failed writes, which the run reports, instead of ending
// the process without a word. Makes the allocator's reservations predictable, so that a render
// under an address-space limit completes or is refused the same way on every run.
void prepare_process();

}  // namespace tavrenox
