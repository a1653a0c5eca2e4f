/*
 * Turns the rules a test gives into the server's side of the Session stream. The handler reads the
 * runner's reports one by one and passes each to react(), which returns the actions now due; the
 * handler then writes their dispatches or ends the stream. One mutex guards the rules, logs and
 * session count, and no stream call is made while it is held.
 */
#include "tests/e2e/session_script.hpp"

namespace qz::test {

void SessionScript::dispatch_at_start(pb::Dispatch dispatch) {
  std::lock_guard lock(mutex_);
  at_start_.push_back(std::move(dispatch));
}

void SessionScript::on_log(std::string lease, std::string text, Action action) {
  std::lock_guard lock(mutex_);
  rules_.push_back({std::move(lease), std::move(text), std::move(action)});
}

void SessionScript::on_result(std::string lease, Action action) {
  std::lock_guard lock(mutex_);
  rules_.push_back({std::move(lease), std::nullopt, std::move(action)});
}

std::vector<SessionScript::Action> SessionScript::react(const pb::RunnerReport& report) {
  std::lock_guard lock(mutex_);
  std::string& log = logs_[report.lease()];
  log += report.log();
  std::vector<Action> due = std::move(next_report_);
  next_report_.clear();
  for (auto& rule : rules_) {
    if (rule.done || rule.lease != report.lease()) continue;
    // Searches the whole log so far, so a text split over two reports, as "rea" and "dy", is still
    // found.
    bool met = rule.text ? log.find(*rule.text) != std::string::npos : !report.outcome().empty();
    if (!met) continue;
    rule.done = true;
    due.push_back(rule.action);
  }
  return due;
}

void SessionScript::on_next_report(Action action) {
  std::lock_guard lock(mutex_);
  next_report_.push_back(std::move(action));
}

Handler SessionScript::handler() {
  return [this](ServerCall& call) {
    std::vector<pb::Dispatch> first;
    {
      std::lock_guard lock(mutex_);
      // Sessions are counted before the hello is read, so only the first handler to get here takes
      // the jobs.
      if (sessions_++ == 0) first = at_start_;
    }
    if (!call.read<pb::RunnerReport>()) return grpc::Status::OK;  // the hello
    for (const auto& dispatch : first)
      if (!call.write(dispatch)) return grpc::Status::OK;
    while (auto report = call.read<pb::RunnerReport>()) {
      for (const auto& action : react(*report)) {
        if (action.end_session) return grpc::Status::OK;
        if (action.dispatch && !call.write(*action.dispatch)) return grpc::Status::OK;
      }
    }
    return grpc::Status::OK;
  };
}

}  // namespace qz::test
