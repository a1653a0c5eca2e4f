// The output pump of a step: reads one pipe of the step's process to its end and sends
// what it reads to the job log, in pieces that end at a line end.
#pragma once

#include <cstddef>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/readable_pipe.hpp>

#include "runner/job/job_log.hpp"

namespace qz {

inline constexpr size_t kStepReadSize = 8192;
// A pending part of this many bytes without a line end is a long line.
inline constexpr size_t kLongLineBytes = 65537;
inline constexpr std::string_view kLongLineRedacted = "[long line redacted]\n";

// Reads `pipe` in reads of at most 8192 bytes. After each read, everything up to the last
// line end goes out as one text; a pending part of 65537 bytes or more without a line end
// goes out as it is, or as "[long line redacted]\n" when the job has any secret; at the
// end of the stream the last part goes out without a line end. Bytes become text with
// each ill-formed UTF-8 subsequence replaced by U+FFFD. Returns at the end of the stream;
// a read error (IoError) or a log error ends it at once, and pending bytes are dropped.
asio::awaitable<void> pump_step_output(asio::readable_pipe& pipe, const JobLog& log);

}  // namespace qz
