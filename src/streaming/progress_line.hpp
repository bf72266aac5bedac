// The progress line of a pass: "%ld percent done" every 500 ring positions and at every wrap.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>

namespace tavrenox {

// Ring positions between two progress lines.
inline constexpr std::int64_t progress_interval = 500;

// Input bytes before the first sample: the progress offset counts the header.
inline constexpr std::int64_t progress_header_bytes = 44;

// The progress percentage at input byte offset `offset` (header included); 0 when the
// denominator is not positive.
inline std::int64_t progress_percent(std::int64_t offset, std::int64_t denominator) {
    return denominator > 0 ? offset * 100 / denominator : 0;
}

// Appends the progress line of the pass that reads sample `pass` (counted from 0).
inline void append_progress_line(std::string& text, std::uint64_t pass, std::int64_t denominator) {
    const auto offset = static_cast<std::int64_t>(progress_header_bytes + 2 * static_cast<std::int64_t>(pass));
    // The digits printf's "%lld" gives (a minus sign, then the digits), without its cost: a chunk
    // of a long render appends thousands of these lines.
    char digits[24];
    const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, progress_percent(offset, denominator));
    text.append(digits, end.ptr);
    text.append(" percent done\n");
}

}  // namespace tavrenox
