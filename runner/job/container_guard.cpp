#include "runner/job/container_guard.hpp"

#include <cstdio>
#include <exception>
#include <thread>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/process.hpp"
#include "platform/process_group.hpp"

namespace qz {

namespace asio = boost::asio;

ContainerGuard::~ContainerGuard() { spawn_container_removal(*this); }

std::optional<std::string> ContainerGuard::take() noexcept {
  return std::exchange(name_, std::nullopt);
}

void spawn_container_removal(ContainerGuard& guard) noexcept {
  std::optional<std::string> name = guard.take();
  if (!name) return;
  try {
    std::thread([name = *name] { remove_container(name); }).detach();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Container %s not removed: %s\n", name->c_str(), e.what());
  }
}

void remove_container(const std::string& name) noexcept {
  try {
    // The thread runs a small loop of its own, so the removal needs nothing of the
    // runner's run time and may outlive it.
    asio::io_context context;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
          platform::ProcessCommand command;
          command.program = "docker";
          command.args = {"rm", "-f", name};
          auto child = platform::ChildProcess::start(context.get_executor(), command);
          platform::ProcessGroup no_group;
          co_await platform::collect_output(child, no_group);
        },
        // Whether docker could be started and what it answered is not looked at.
        [](std::exception_ptr) {});
    context.run();
  } catch (...) {
  }
}

}  // namespace qz
