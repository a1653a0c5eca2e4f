// The response side of a streaming call, read item by item. Dropping it before the end
// cancels the call.
#pragma once

#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "proto/call_reactor.hpp"

namespace qz::proto {

template <typename T>
class ResponseStream {
 public:
  explicit ResponseStream(std::shared_ptr<detail::ResponseSource<T>> source)
      : source_(std::move(source)) {}
  ResponseStream(ResponseStream&&) noexcept = default;
  ResponseStream& operator=(ResponseStream&& other) noexcept {
    if (this != &other) {
      drop();
      source_ = std::move(other.source_);
    }
    return *this;
  }
  ~ResponseStream() { drop(); }

  // The next item; nothing when the server ended the stream with OK. A failed call
  // throws its RpcStatus (and keeps throwing it).
  boost::asio::awaitable<std::optional<T>> next() { return source_->read(); }

 private:
  void drop() {
    if (source_) source_->abandon();
    source_.reset();
  }

  std::shared_ptr<detail::ResponseSource<T>> source_;
};

}  // namespace qz::proto
