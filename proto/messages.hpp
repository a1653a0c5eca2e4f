// The qz.actions.v1 messages as plain values. A field that holds its type's default is
// absent on the wire; a reader that finds no field leaves the default in place.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace qz::proto {

// Messages the runner writes.

struct RegisterRequest {
  std::string token;
  std::string name;
};

struct ControlRequest {
  std::string token;
  std::string action;  // "pause", "resume" or "unregister"
};

struct SnapshotRequest {
  std::string lease;
};

struct RestoreRequest {
  std::string lease;
};

struct ChunksRequest {
  std::string lease;
  std::vector<std::string> ids;
};

// Every item of the Session stream: hello, heartbeat, log chunk or job result, told
// apart by which fields are set.
struct RunnerReport {
  std::string token;
  std::string capabilities;
  std::string lease;
  std::string log;
  std::string outcome;
  uint32_t cpu_usage = 0;
  uint64_t memory_used_mb = 0;
  uint32_t gpu_usage = 0;
  std::vector<std::string> cached_repos;
  uint64_t bytes_received = 0;
  uint64_t bytes_reused = 0;
  std::vector<std::string> running_leases;
  bool heartbeat = false;
  uint32_t tests_total = 0;
  uint32_t tests_failed = 0;
  uint32_t tests_skipped = 0;
  std::vector<std::string> failed_tests;
  std::unordered_map<std::string, double> metric_values;
};

// Written as Upload items, read as Restore items.
struct Output {
  std::string lease;
  std::string path;
  std::string data;  // bytes
  bool cache = false;
  bool eof = false;
  bool executable = false;
};

// Messages the runner reads.

struct Credential {
  std::string token;
};

// Carries nothing the runner reads; its arrival is what matters.
struct Ack {};

struct Dispatch {
  std::string lease;
  std::string repo;
  std::string revision;
  std::string branch;
  std::string job_json;
  std::unordered_map<std::string, std::string> secrets;
  bool cancel = false;
  std::string cache_key;
  std::string job;
  uint64_t run = 0;
};

struct Source {
  std::string path;
  std::string manifest;  // bytes
  bool executable = false;
};

struct Block {
  std::string id;
  uint32_t compression = 0;
  uint32_t size = 0;
  std::string data;  // bytes
};

}  // namespace qz::proto
