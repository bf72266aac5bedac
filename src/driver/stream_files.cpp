// The read–render–write loop of a run on files.
#include "stream_files.hpp"

#include <exception>
#include <memory>
#include <new>

#include "tavrenox/run_error.hpp"

namespace tavrenox {

namespace {

// Blocks read before they are rendered together.
constexpr std::size_t blocks_per_read = 16;

// Reads whole blocks into samples[0 ..] until `capacity` is filled or the input ends; returns the
// count. A read failure is kept in `failure`: the samples before it are rendered and written first.
std::size_t read_blocks(SampleReader& input, std::int16_t* samples, std::size_t capacity,
                        std::exception_ptr& failure) {
    std::size_t count = 0;
    while (count < capacity) {
        std::size_t got = 0;
        try {
            got = read_samples(input, samples + count, stream_block_samples);
        } catch (const RunError&) {
            failure = std::current_exception();
            break;
        }
        count += got;
        if (got < stream_block_samples) break;
    }
    return count;
}

}  // namespace

StreamBuffers make_stream_buffers() {
    constexpr std::size_t capacity = stream_block_samples * blocks_per_read;
    StreamBuffers buffers;
    try {
        buffers.in.reset(new std::int16_t[capacity]);
        buffers.out.reset(new std::int16_t[capacity]);
    } catch (const std::bad_alloc&) {
        throw RunError{"Error: Unable to allocate memory\n"};
    }
    return buffers;
}

void stream_file_samples(RenderStream& stream, StreamBuffers& buffers, SampleReader& input, SampleWriter& output,
                         Console& console) {
    const std::size_t capacity = stream_block_samples * blocks_per_read;
    const std::unique_ptr<std::int16_t[]>& in = buffers.in;
    const std::unique_ptr<std::int16_t[]>& out = buffers.out;
    ConsoleText text;
    ConsoleText* lines = console.file != nullptr ? &text : nullptr;
    for (;;) {
        std::exception_ptr read_failure;
        const std::size_t count = read_blocks(input, in.get(), capacity, read_failure);
        std::size_t done = 0;
        std::size_t written = 0;
        while (done < count) {
            text.text.clear();
            text.cuts.clear();
            done += render_stream_samples(stream, in.get() + done, count - done, out.get() + done, lines);
            // Each cut closes a block: its lines come first, then its samples.
            std::size_t printed = 0;
            for (const std::size_t cut : text.cuts) {
                print_console(console, text.text.data() + printed, cut - printed);
                printed = cut;
                write_samples(output, out.get() + written, stream_block_samples);
                written += stream_block_samples;
            }
            print_console(console, text.text.data() + printed, text.text.size() - printed);
            flush_console(console);
        }
        // A last block shorter than the rest is written after the pass that found the end.
        write_samples(output, out.get() + written, count - written);
        if (read_failure) std::rethrow_exception(read_failure);
        if (count < capacity || input.at_end) break;
    }
}

}  // namespace tavrenox
