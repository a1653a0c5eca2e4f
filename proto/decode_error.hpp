// The refusal of a received message: "failed to decode Protobuf message: ", the message
// and field levels being read (innermost first), then what went wrong.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace qz::proto {

class DecodeError : public Error {
 public:
  // `levels` holds (message, field) pairs, innermost first.
  DecodeError(std::string description, std::vector<std::pair<std::string, std::string>> levels);

  const std::string& description() const { return description_; }

 private:
  std::string description_;
};

}  // namespace qz::proto
