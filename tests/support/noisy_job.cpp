/*
 * Builds a job that prints its own secrets and judges the log that comes back from it. The
 * dispatch and the check derive the secrets from the lease through the same two functions, so the
 * check needs nothing but the lease, the log and the line count. The rest builds a repository of
 * two files in memory and answers snapshot and chunk requests from it.
 */
#include "tests/support/noisy_job.hpp"

#include <memory>
#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "store/chunk_hash.hpp"
#include "store/manifest.hpp"

namespace qz::test {

namespace {

// The lease is part of both secrets, so jobs with different leases have different ones: lease "a"
// gives "tok-a-Q7" and "prax".
std::string token_of(const std::string& lease) { return "tok-" + lease + "-Q7"; }
std::string pair_of(const std::string& lease) { return "pr" + lease + "x"; }

std::string step_script(int lines) {
  return fmt::format(
      "i=1\n"
      "while [ $i -le {} ]; do\n"
      "  echo \"out $i key=$QZ_SECRET_TOKEN pair=$QZ_SECRET_PAIR$QZ_SECRET_TOKEN.\"\n"
      "  if [ $((i % {})) -eq 0 ]; then echo \"err $i $QZ_SECRET_PAIR\" >&2; fi\n"
      "  i=$((i + 1))\n"
      "done\n",
      lines, kNoisyErrEvery);
}

// Reads "<prefix><n> " at the start of `line`; -1 when it is not there.
long number_after(std::string_view line, std::string_view prefix) {
  // For the prefix "out ", the line "out 12 key=" gives 12, while "out 12" and "out x" give -1: at
  // least one digit and a space after the digits are required.
  if (!line.starts_with(prefix)) return -1;
  long n = 0;
  size_t i = prefix.size();
  for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) n = n * 10 + (line[i] - '0');
  return i > prefix.size() && i < line.size() && line[i] == ' ' ? n : -1;
}

}  // namespace

pb::Dispatch noisy_dispatch(const std::string& lease, int lines) {
  // A braced list with one element becomes a JSON array, so runs-on is an array of one label and
  // steps an array of one object.
  nlohmann::json job = {
      {"runs-on", {"load"}},
      {"steps", {{{"name", "Noise"}, {"run", step_script(lines)}}}},
      {"timeout_seconds", 600},
  };
  pb::Dispatch dispatch;
  dispatch.set_lease(lease);
  dispatch.set_repo("small");
  dispatch.set_revision("c0ffee1");
  dispatch.set_branch("main");
  dispatch.set_job("noise");
  dispatch.set_run(1);
  dispatch.set_job_json(job.dump());
  (*dispatch.mutable_secrets())["TOKEN"] = token_of(lease);
  (*dispatch.mutable_secrets())["PAIR"] = pair_of(lease);
  return dispatch;
}

std::string check_noisy_log(const std::string& lease, std::string_view log, int lines) {
  // The whole log is searched before it is split, so a secret inside a line that the loop below
  // passes over is found too.
  for (const auto& secret : {token_of(lease), pair_of(lease)}) {
    if (log.find(secret) != std::string_view::npos) return "a secret is in the clear";
  }
  // Each pipe has its own counter, because the order between the two pipes is not checked, just
  // the order within each.
  long out = 0, err = 0;
  for (size_t from = 0; from < log.size();) {
    size_t end = log.find('\n', from);
    // A last line without a line break still counts as a line.
    if (end == std::string_view::npos) end = log.size();
    std::string_view line = log.substr(from, end - from);
    from = end + 1;
    if (long n = number_after(line, "out "); n >= 0) {
      // Demanding the direct successor catches a lost, a repeated and a swapped line alike.
      if (n != out + 1) return fmt::format("out {} follows out {}", n, out);
      // PAIR and TOKEN stand side by side in the script, so their two masks join into six stars.
      if (line != fmt::format("out {} key=*** pair=******.", n))
        return fmt::format("out line {} reads '{}'", n, line);
      out = n;
    } else if (long n = number_after(line, "err "); n >= 0) {
      if (n != err + kNoisyErrEvery) return fmt::format("err {} follows err {}", n, err);
      if (line != fmt::format("err {} ***", n))
        return fmt::format("err line {} reads '{}'", n, line);
      err = n;
    }
  }
  if (out != lines) return fmt::format("{} of {} out lines arrived", out, lines);
  // Integer division gives the last multiple of 25 that was reached: 130 lines end at err 125, and
  // fewer than 25 lines leave err at 0.
  if (err != lines / kNoisyErrEvery * kNoisyErrEvery)
    return fmt::format("err lines stop at {} of {}", err, lines);
  return "";
}

SmallRepository small_repository() {
  struct File {
    std::string path, content;
    bool executable;
  };
  const File files[] = {
      {"README.md", "# small\nThe repository of the load runs.\n", false},
      {"tools/noise.sh", "#!/bin/sh\necho noise\n", true},
  };
  SmallRepository repo;
  for (const auto& file : files) {
    auto bytes = std::as_bytes(std::span(file.content.data(), file.content.size()));
    // Each file is a single chunk. Its hash is both the id in the manifest and the key of the
    // block, so a client can ask for exactly the ids it finds in the manifest.
    store::ChunkRef ref{store::chunk_hash(bytes), 0, uint32_t(file.content.size())};
    pb::Block block;
    block.set_id(ref.chunk_id.to_hex());
    block.set_size(uint32_t(file.content.size()));
    block.set_data(file.content);
    repo.blocks[block.id()] = block;
    store::FileManifest manifest;
    manifest.total_size = file.content.size();
    manifest.chunks.push_back(ref);
    auto record = store::encode_manifest(manifest);
    pb::Source source;
    source.set_path(file.path);
    source.set_manifest(std::string(reinterpret_cast<const char*>(record.data()), record.size()));
    source.set_executable(file.executable);
    repo.sources.push_back(source);
  }
  return repo;
}

void serve_small_repository(ReferenceServer& server) {
  // Both handlers share ownership, so the repository outlives this function, and as it is const,
  // calls on different threads can read it without a lock.
  auto repo = std::make_shared<const SmallRepository>(small_repository());
  server.on("Snapshot", [repo](ServerCall& call) {
    call.read_all();
    for (const auto& source : repo->sources) call.write(source);
    return grpc::Status::OK;
  });
  server.on("Chunks", [repo](ServerCall& call) {
    while (auto request = call.read<pb::ChunksRequest>()) {
      for (const auto& id : request->ids()) {
        // An id that is not in the repository gets no answer frame, and the stream goes on with
        // the next id.
        if (auto found = repo->blocks.find(id); found != repo->blocks.end())
          call.write(found->second);
      }
    }
    return grpc::Status::OK;
  });
}

}  // namespace qz::test
