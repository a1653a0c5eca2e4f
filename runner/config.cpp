// Loading runner.toml: the file read, the mapping of the TOML document onto Config with
// strict types and ranges, and the two corrections made in memory after reading.
#include "runner/config.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "common/error.hpp"
#include "common/utf8.hpp"
#include "platform/file.hpp"
#include "platform/os_error.hpp"

namespace qz {

namespace {

// Reads the registration file into a Config in stages: the bytes are read and checked, the TOML
// parser builds a document, and the read functions map its nodes onto fields. A node of the wrong
// type is refused, not converted, and the first bad field throws, so no partly filled Config
// reaches a caller. The capabilities may be a table or a positional array, and both readers must
// stay in step with the same nine fields. config_from_toml then applies the corrections and the
// capacity limit.
constexpr uint32_t kMinJobs = 1;
constexpr uint32_t kMaxJobs = 128;
constexpr size_t kCapabilityFields = 9;
constexpr uint64_t kMaxConfigBytes = 16 * 1024 * 1024;

// Only a regular file is read (a FIFO would block, a device never end), and only up to
// kMaxConfigBytes; a runner.toml is a few KiB.
std::string read_whole_file(const std::filesystem::path& path) {
  platform::File file = platform::File::open_regular(path);
  auto too_large = [] {
    return IoError(std::errc::file_too_large,
                   fmt::format("file is larger than 16 MiB ({} bytes)", kMaxConfigBytes));
  };
  // Spares reading a file already known to be too large; the test inside the loop is the one that
  // holds the limit.
  if (file.size() > kMaxConfigBytes) throw too_large();
  std::string text;
  std::array<std::byte, 65536> buffer;
  while (size_t n = file.read_some(buffer)) {
    // The file may have grown since its size was read.
    if (text.size() + n > kMaxConfigBytes) throw too_large();
    text.append(reinterpret_cast<const char*>(buffer.data()), n);
  }
  // Checked on the whole text, since a multi-byte character may be split between two reads of the
  // buffer.
  if (!is_valid_utf8(text)) {
    throw IoError(std::errc::illegal_byte_sequence, "stream did not contain valid UTF-8");
  }
  return text;
}

std::string_view type_name(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table:
      return "table";
    case toml::node_type::array:
      return "array";
    case toml::node_type::string:
      return "string";
    case toml::node_type::integer:
      return "integer";
    case toml::node_type::floating_point:
      return "float";
    case toml::node_type::boolean:
      return "boolean";
    case toml::node_type::date:
      return "date";
    case toml::node_type::time:
      return "time";
    case toml::node_type::date_time:
      return "date-time";
    default:
      return "nothing";
  }
}

[[noreturn]] void invalid_type(const toml::node& found, std::string_view expected) {
  throw Error(fmt::format("invalid type: {}, expected {}", type_name(found), expected));
}

[[noreturn]] void missing_field(std::string_view key) {
  throw Error(fmt::format("missing field `{}`", key));
}

// Serves both failures of the positional form: with ten elements the number is the array's length;
// with three it is 3, the index of the first required value that is absent.
[[noreturn]] void missing_position(size_t position) {
  throw Error(fmt::format("invalid length {}, expected struct Capabilities with {} elements",
                          position, kCapabilityFields));
}

const toml::node& required(const toml::table& table, std::string_view key) {
  const toml::node* node = table.get(key);
  if (!node) missing_field(key);
  return *node;
}

std::string read_string(const toml::node& node) {
  if (auto* s = node.as_string()) return s->get();
  invalid_type(node, "a string");
}

// `expected` names the field's width, e.g. "u32".
template <typename T>
T read_unsigned(const toml::node& node, std::string_view expected) {
  auto* integer = node.as_integer();
  if (!integer) invalid_type(node, expected);
  int64_t value = integer->get();
  // The sign is tested first because the cast would turn -1 into a huge value. For u8, 255 passes
  // and 256 is refused; for u64 the sign test alone decides, as a TOML integer is signed 64-bit.
  if (value < 0 || uint64_t(value) > std::numeric_limits<T>::max()) {
    throw Error(fmt::format("invalid value: integer `{}`, expected {}", value, expected));
  }
  return T(value);
}

std::vector<std::string> read_string_list(const toml::node& node) {
  auto* array = node.as_array();
  if (!array) invalid_type(node, "a sequence");
  std::vector<std::string> out;
  out.reserve(array->size());
  for (const toml::node& element : *array) out.push_back(read_string(element));
  return out;
}

Capabilities read_capabilities_table(const toml::table& table) {
  Capabilities cap;
  // Optional keys that are left out keep the defaults of Capabilities. The order of the reads
  // decides which error is reported when several fields are wrong.
  if (auto* n = table.get("workflow_version"))
    cap.workflow_version = read_unsigned<uint8_t>(*n, "u8");
  cap.labels = read_string_list(required(table, "labels"));
  cap.max_jobs = read_unsigned<uint32_t>(required(table, "max_jobs"), "u32");
  cap.cpu = read_unsigned<uint32_t>(required(table, "cpu"), "u32");
  cap.memory_mb = read_unsigned<uint64_t>(required(table, "memory_mb"), "u64");
  cap.gpu = read_unsigned<uint32_t>(required(table, "gpu"), "u32");
  if (auto* n = table.get("actions")) cap.actions = read_string_list(*n);
  if (auto* n = table.get("executor")) cap.executor = read_string(*n);
  if (auto* n = table.get("toolchain")) cap.toolchain = read_string(*n);
  return cap;
}

// The positional form: the nine values in field order, trailing optional ones omittable.
Capabilities read_capabilities_array(const toml::array& array) {
  if (array.size() > kCapabilityFields) missing_position(array.size());
  // Yields null past the end, so a six-element array is complete and positions 6 to 8 keep their
  // defaults. The first value cannot be left out, as that would shift the others.
  auto at = [&](size_t i) { return i < array.size() ? array.get(i) : nullptr; };
  auto need = [&](size_t i) -> const toml::node& {
    if (!at(i)) missing_position(i);
    return *at(i);
  };
  Capabilities cap;
  if (auto* n = at(0)) cap.workflow_version = read_unsigned<uint8_t>(*n, "u8");
  cap.labels = read_string_list(need(1));
  cap.max_jobs = read_unsigned<uint32_t>(need(2), "u32");
  cap.cpu = read_unsigned<uint32_t>(need(3), "u32");
  cap.memory_mb = read_unsigned<uint64_t>(need(4), "u64");
  cap.gpu = read_unsigned<uint32_t>(need(5), "u32");
  if (auto* n = at(6)) cap.actions = read_string_list(*n);
  if (auto* n = at(7)) cap.executor = read_string(*n);
  if (auto* n = at(8)) cap.toolchain = read_string(*n);
  return cap;
}

Capabilities read_capabilities(const toml::node& node) {
  if (auto* table = node.as_table()) return read_capabilities_table(*table);
  if (auto* array = node.as_array()) return read_capabilities_array(*array);
  invalid_type(node, "struct Capabilities");
}

std::map<std::string, std::string> read_actions(const toml::node& node) {
  auto* table = node.as_table();
  if (!table) invalid_type(node, "a map");
  std::map<std::string, std::string> actions;
  // The map sorts by name whatever the order in the file, and cap.actions later takes its order
  // from it.
  for (auto&& [key, value] : *table) actions.emplace(std::string(key.str()), read_string(value));
  return actions;
}

Config read_config(const toml::table& doc) {
  Config config;
  config.name = read_string(required(doc, "name"));
  config.server = read_string(required(doc, "server"));
  config.token = read_string(required(doc, "token"));
  config.image = read_string(required(doc, "image"));
  if (auto* n = doc.get("launcher")) {
    auto* s = n->as_string();
    if (!s) invalid_type(*n, "a path string");
    config.launcher = std::filesystem::path(s->get());
  }
  config.max_cache_gb = read_unsigned<uint64_t>(required(doc, "max_cache_gb"), "u64");
  config.cap = read_capabilities(required(doc, "cap"));
  if (auto* n = doc.get("actions")) config.actions = read_actions(*n);
  return config;
}

toml::table parse_document(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    // The position is folded into the text because the qz::Error thrown here replaces the parser's
    // exception.
    const auto& begin = e.source().begin;
    throw Error(fmt::format("{} at line {}, column {}", e.description(), begin.line, begin.column));
  }
}

}  // namespace

Config config_from_toml(std::string_view text) {
  Config config = read_config(parse_document(text));

  // Replaces whatever the file held, though a value of the wrong type or range has already been
  // refused by then.
  config.cap.workflow_version = 2;
  // The list read from the file is dropped and rebuilt from the action names, so the two agree
  // after a load.
  config.cap.actions.clear();
  for (const auto& [name, script] : config.actions) config.cap.actions.push_back(name);

  // Reading as u32 lets through 0 and large values, so the limits are applied here: 1 and 128
  // pass, 0 and 129 are refused.
  if (config.cap.max_jobs < kMinJobs || config.cap.max_jobs > kMaxJobs) {
    throw Error("Invalid capacity");
  }
  return config;
}

Config load_config(const std::filesystem::path& home) {
  std::string text;
  try {
    // The try block covers just the file read, so errors from config_from_toml reach the caller
    // without the advice to register.
    text = read_whole_file(home / kConfigFileName);
  } catch (const Error& e) {
    throw with_context("Register this runner first", e);
  }
  return config_from_toml(text);
}

}  // namespace qz
