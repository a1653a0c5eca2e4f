// Runs the steps of one job, one after the other, in the job's workspace: each step's
// script (its own or one of the runner's actions) through the runner's executor, with a
// header and a footer in the job log, a cleared environment, and every process the step
// starts ended with it. The first failing step ends the run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "proto/messages.hpp"
#include "runner/config.hpp"
#include "runner/job/job.hpp"
#include "runner/job/job_log.hpp"

namespace qz {

namespace asio = boost::asio;

// Creates the steps' home folder "profile" beside the workspace (an existing one is an
// error), then runs every step. Throws the first error: "Action unavailable", "Missing VM
// launcher", "Unknown executor", a memory text's error, "Start build step" caused by the
// system's error, the process tree's or the output's errors, "channel closed", or "Step
// {n} failed". When the run is abandoned (cancelled or destroyed) the running step logs
// nothing more, every process of the step ends and a docker step's container is removed.
asio::awaitable<void> run_steps(const std::filesystem::path& workspace, const Config& config,
                                const Job& job, const JobLog& log, const proto::Dispatch& dispatch);

}  // namespace qz
