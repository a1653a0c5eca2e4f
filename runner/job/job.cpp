// The job definition's strict reader: each record is read from an object (keys in any
// order, every key known, none twice, required ones present) or from an array (values in
// declaration order, the tail left to defaults), driven by one field table per record.
#include "runner/job/job.hpp"

#include <array>
#include <bitset>
#include <limits>

#include <fmt/format.h>

#include "runner/job/json_cursor.hpp"

namespace qz {

namespace {

using json::Cursor;

// One row of a record's table. `read` is a plain function pointer, so its lambda can capture
// nothing and reaches the record only through the `T&`.
template <typename T>
struct Field {
  std::string_view key;
  bool required;
  void (*read)(Cursor&, T&);
};

// Names the keys in table order; for the cache table it gives "one of `key`, `paths`, `inputs`".
template <typename T, size_t N>
std::string one_of(const std::array<Field<T>, N>& fields) {
  std::string out = "one of ";
  for (size_t i = 0; i < N; ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("`{}`", fields[i].key);
  }
  return out;
}

// Fills `out` in place and touches only the fields that are given, so the rest keep their member
// initialisers. Callers therefore pass a freshly made record. `name` appears only in the array
// form's length message and the wrong-type message.
template <typename T, size_t N>
void read_record(Cursor& c, T& out, std::string_view name, const std::array<Field<T>, N>& fields) {
  if (c.begin_object()) {
    std::bitset<N> seen;
    std::string key;
    while (c.next_key(key)) {
      size_t i = 0;
      while (i < N && fields[i].key != key) ++i;
      // Relies on `fail` not returning: with `i == N` the lines below would index past the table.
      if (i == N) {
        c.fail(fmt::format("unknown field `{}`, expected {}", key, one_of(fields)), false);
      }
      if (seen[i]) c.fail(fmt::format("duplicate field `{}`", key), false);
      seen.set(i);
      c.take_colon();
      fields[i].read(c, out);
    }
    // Runs only after the whole object is read, since keys come in any order. The first missing
    // field in table order is named: `{}` for a cache reports `key`.
    for (size_t i = 0; i < N; ++i) {
      if (fields[i].required && !seen[i]) {
        c.fail(fmt::format("missing field `{}`", fields[i].key), false);
      }
    }
    return;
  }
  if (c.begin_array()) {
    // Turns false when the array ends early, so that `next_element` is not asked again. A
    // one-value cache array stops at `i` = 1, where `paths` is required: "invalid length 1,
    // expected struct Cache with 3 elements". With two values, `inputs` just stays empty.
    bool open = true;
    for (size_t i = 0; i < N; ++i) {
      if (open && c.next_element()) {
        fields[i].read(c, out);
        continue;
      }
      open = false;
      if (fields[i].required) {
        c.fail(fmt::format("invalid length {}, expected {} with {} elements", i, name, N), false);
      }
    }
    // With all N values read, `next_element` has not yet reported the end, so the array still has
    // to be closed here.
    if (open) c.end_array();
    return;
  }
  c.fail_invalid_type(name);
}

std::string read_text(Cursor& c) { return c.read_string("a string"); }

// A null gives the same result as an absent key, while "" stays a present, empty value.
std::optional<std::string> read_optional_text(Cursor& c) {
  if (c.take_null()) return std::nullopt;
  return read_text(c);
}

template <typename T, typename ReadElement>
std::vector<T> read_list(Cursor& c, ReadElement read_element) {
  if (!c.begin_array()) c.fail_invalid_type("a sequence");
  std::vector<T> out;
  while (c.next_element()) out.push_back(read_element(c));
  return out;
}

std::vector<std::string> read_texts(Cursor& c) { return read_list<std::string>(c, read_text); }

// The bounds follow from `Int`, 0 to 255 for `uint8_t`, so the cast loses nothing. `name` is
// passed by hand and has to be changed together with the type.
template <typename Int>
Int read_int(Cursor& c, std::string_view name) {
  return static_cast<Int>(
      c.read_integer(std::numeric_limits<Int>::min(), std::numeric_limits<Int>::max(), name));
}

// Ordered by key; a key given twice keeps its last value.
std::map<std::string, std::string> read_inputs(Cursor& c) {
  if (!c.begin_object()) c.fail_invalid_type("a map");
  std::map<std::string, std::string> out;
  std::string key;
  while (c.next_key(key)) {
    c.take_colon();
    // Unlike a record's keys, repeated input names are accepted: `{"a":"1","a":"2"}` leaves "2".
    out.insert_or_assign(key, read_text(c));
  }
  return out;
}

// Nothing is required, so `{}` reads as a step with empty `run` and `uses`.
const std::array<Field<Step>, 4> kStepFields{{
    {"name", false, [](Cursor& c, Step& s) { s.name = read_text(c); }},
    {"run", false, [](Cursor& c, Step& s) { s.run = read_text(c); }},
    {"uses", false, [](Cursor& c, Step& s) { s.uses = read_text(c); }},
    {"with", false, [](Cursor& c, Step& s) { s.with = read_inputs(c); }},
}};

const std::array<Field<Cache>, 3> kCacheFields{{
    {"key", true, [](Cursor& c, Cache& k) { k.key = read_text(c); }},
    {"paths", true, [](Cursor& c, Cache& k) { k.paths = read_texts(c); }},
    {"inputs", false, [](Cursor& c, Cache& k) { k.inputs = read_texts(c); }},
}};

const std::array<Field<Resources>, 3> kResourceFields{{
    {"cpu", false, [](Cursor& c, Resources& r) { r.cpu = read_int<uint32_t>(c, "u32"); }},
    {"memory", false, [](Cursor& c, Resources& r) { r.memory = read_text(c); }},
    {"gpu", false, [](Cursor& c, Resources& r) { r.gpu = read_int<uint32_t>(c, "u32"); }},
}};

Step read_step(Cursor& c) {
  Step step;
  read_record(c, step, "struct Step", kStepFields);
  return step;
}

// Row order decides the array form, so a new row in the middle shifts every later value. `steps`
// is the sixth row and the last required one, so a job array needs at least six values. The size
// must match the rows: a spare one would be zeroed, with a null `read`.
const std::array<Field<Job>, 18> kJobFields{{
    {"resource_group", false, [](Cursor& c, Job& j) { j.resource_group = read_optional_text(c); }},
    {"approval", false, [](Cursor& c, Job& j) { j.approval = c.read_bool("a boolean"); }},
    {"retention_days", false,
     [](Cursor& c, Job& j) { j.retention_days = read_int<uint16_t>(c, "u16"); }},
    {"metrics", false, [](Cursor& c, Job& j) { j.metrics = read_texts(c); }},
    {"runs-on", true, [](Cursor& c, Job& j) { j.runs_on = read_texts(c); }},
    {"steps", true, [](Cursor& c, Job& j) { j.steps = read_list<Step>(c, read_step); }},
    {"needs", false, [](Cursor& c, Job& j) { j.needs = read_texts(c); }},
    {"paths", false, [](Cursor& c, Job& j) { j.paths = read_texts(c); }},
    {"when", false, [](Cursor& c, Job& j) { j.when = read_optional_text(c); }},
    {"resources", false,
     [](Cursor& c, Job& j) { read_record(c, j.resources, "struct Resources", kResourceFields); }},
    {"priority", false, [](Cursor& c, Job& j) { j.priority = read_int<int16_t>(c, "i16"); }},
    {"artifacts", false, [](Cursor& c, Job& j) { j.artifacts = read_texts(c); }},
    {"junit", false, [](Cursor& c, Job& j) { j.junit = read_texts(c); }},
    {"cache", false,
     [](Cursor& c, Job& j) {
       if (c.take_null()) {
         j.cache.reset();
         return;
       }
       // Read into a local first, so `j.cache` is set only once the whole record has been
       // accepted.
       Cache cache;
       read_record(c, cache, "struct Cache", kCacheFields);
       j.cache = std::move(cache);
     }},
    {"secrets", false, [](Cursor& c, Job& j) { j.secrets = read_texts(c); }},
    {"environment", false, [](Cursor& c, Job& j) { j.environment = read_optional_text(c); }},
    {"retries", false, [](Cursor& c, Job& j) { j.retries = read_int<uint8_t>(c, "u8"); }},
    {"timeout_seconds", false,
     [](Cursor& c, Job& j) { j.timeout_seconds = read_int<uint32_t>(c, "u32"); }},
}};

}  // namespace

// Required lists must be present but may be empty. `end_document` comes last because `read_record`
// stops at the end of the record and does not look at what follows.
Job parse_job(std::string_view json) {
  Cursor c(json);
  if (c.at_end()) c.fail("EOF while parsing a value");
  Job job;
  read_record(c, job, "struct Job", kJobFields);
  c.end_document();
  return job;
}

}  // namespace qz
