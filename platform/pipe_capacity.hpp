// The buffer of a pipe the runner reads: a larger one lets a writing process run further
// ahead of the reader, so that a fast writer and its reader wake each other less often.
#pragma once

#include <cstddef>

#include <boost/asio/readable_pipe.hpp>

namespace qz::platform {

// Asks for a buffer of at least `bytes` for `pipe`. Best effort: when the system refuses
// (a size above its limit for the runner, or a descriptor that is not a pipe), the pipe
// keeps the buffer it has. Returns the size in effect, or 0 when it is not known.
size_t request_pipe_capacity(boost::asio::readable_pipe& pipe, size_t bytes) noexcept;

}  // namespace qz::platform
