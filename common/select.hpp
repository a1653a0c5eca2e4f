// Waiting on several sources at once, looking at them in a cyclic order that starts at a
// randomly chosen source each time, so that no source can starve the others.
//
// A source has two members:
//   bool poll()             true when it has an event ready; it may take the event into a
//                           slot of its own, so that nothing is lost between waits;
//   awaitable<void> wait()  completes once poll() would return true (filling the slot);
//                           it must not throw but for cancellation, keeping any error as
//                           the source's event instead.
// A source that cannot become ready at the moment (say, no job is running) simply never
// completes its wait.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <random>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

namespace qz {

namespace asio = boost::asio;

// Returns the index of the ready source that was chosen.
template <typename... Sources>
asio::awaitable<size_t> select_random(std::mt19937& rng, Sources&... sources) {
  using namespace asio::experimental::awaitable_operators;
  constexpr size_t count = sizeof...(Sources);
  const std::array<std::function<bool()>, count> polls{[&sources] { return sources.poll(); }...};
  while (true) {
    size_t start = std::uniform_int_distribution<size_t>(0, count - 1)(rng);
    for (size_t i = 0; i < count; ++i) {
      size_t k = (start + i) % count;
      if (polls[k]()) co_return k;
    }
    if constexpr (count == 1) {
      (co_await sources.wait(), ...);
    } else {
      co_await (sources.wait() || ...);
    }
  }
}

}  // namespace qz
