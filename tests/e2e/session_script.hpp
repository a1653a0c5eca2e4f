// The server side of Session for the job tests: after the hello of the first session it
// dispatches the jobs given beforehand, then reads report after report and answers the
// ones a rule waits for (a log text of a job, or a job's result) with a dispatch or with
// the end of the stream. Later sessions only read. Every report is recorded by the
// reference server as usual.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/reference_server.hpp"

namespace qz::test {

class SessionScript {
 public:
  struct Action {
    std::optional<pb::Dispatch> dispatch;  // written to the runner
    bool end_session = false;              // the stream ends with OK
  };

  // Written right after the first session's hello, in this order.
  void dispatch_at_start(pb::Dispatch dispatch);
  // Once the job `lease` has logged `text` (over all its log messages so far).
  void on_log(std::string lease, std::string text, Action action);
  // Once the result of the job `lease` has arrived.
  void on_result(std::string lease, Action action);
  // At the next report of any kind (a heartbeat comes every 4 seconds): for a test that
  // must act only once another call has reached the server.
  void on_next_report(Action action);

  Handler handler();

 private:
  struct Rule {
    std::string lease;
    std::optional<std::string> text;  // nothing: the result
    Action action;
    bool done = false;
  };
  // The actions due after `report`, each rule firing once.
  std::vector<Action> react(const pb::RunnerReport& report);

  std::mutex mutex_;
  std::vector<pb::Dispatch> at_start_;
  std::vector<Rule> rules_;
  std::vector<Action> next_report_;
  std::map<std::string, std::string> logs_;  // by lease
  int sessions_ = 0;
};

}  // namespace qz::test
