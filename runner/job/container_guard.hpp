// Removal of a docker step's container when the step is cut short. A container that runs
// to its end removes itself ("--rm"); one whose step was abandoned (time-out, abort) or
// whose client could not be started is removed by the runner on a detached thread.
#pragma once

#include <optional>
#include <string>

namespace qz {

class ContainerGuard {
 public:
  ContainerGuard() = default;
  ContainerGuard(const ContainerGuard&) = delete;
  ContainerGuard& operator=(const ContainerGuard&) = delete;
  // Starts the removal when still armed.
  ~ContainerGuard();

  // Arms the guard with the name of the step's container.
  void arm(std::string name) { name_ = std::move(name); }
  // The step's process and its output have ended normally: docker removes the container.
  void disarm() noexcept { name_.reset(); }
  bool armed() const noexcept { return name_.has_value(); }
  // Takes the name out, leaving the guard disarmed.
  std::optional<std::string> take() noexcept;

 private:
  std::optional<std::string> name_;
};

// The guard's drop action: takes the name out of the guard (an empty guard does nothing)
// and runs remove_container with it on a detached thread that is never joined. When no
// thread can be started, one line saying so goes to standard error.
void spawn_container_removal(ContainerGuard& guard) noexcept;

// Runs "docker rm -f NAME" in the runner's own environment, discards its output, waits
// for it to end and ignores its outcome (a container that no longer exists is no error).
void remove_container(const std::string& name) noexcept;

}  // namespace qz
