// Jobs whose one step writes numbered lines carrying the job's secrets to both of its
// pipes, the check of the log a server received for such a job, and the small repository
// they check out. Shared by the load benchmark and the concurrent job test.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "proto/actions.pb.h"
#include "tests/support/reference_server.hpp"

namespace qz::test {

namespace pb = qz::actions::v1;

// Standard error gets one line for every this many lines on standard output.
inline constexpr int kNoisyErrEvery = 25;

// A dispatch of `lease` with two secrets of its own, TOKEN and PAIR, whose step writes
// "out <i> key=<TOKEN> pair=<PAIR><TOKEN>." for i = 1..lines to standard output and
// "err <i> <PAIR>" for every 25th i to standard error.
pb::Dispatch noisy_dispatch(const std::string& lease, int lines);

// "" when `log` holds no secret of `lease` and holds exactly the step's lines in the
// order written on each pipe, every secret replaced by "***"; else the first fault
// found. Other lines (the runner's own) are passed over.
std::string check_noisy_log(const std::string& lease, std::string_view log, int lines);

// A repository of two small files, one of them executable.
struct SmallRepository {
  std::vector<pb::Source> sources;
  std::map<std::string, pb::Block> blocks;  // by id
};
SmallRepository small_repository();

// Installs Snapshot and Chunks handlers on `server` that serve the small repository.
void serve_small_repository(ReferenceServer& server);

}  // namespace qz::test
