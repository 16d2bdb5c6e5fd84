// The people20k data set as a database value, for the benchmarks: 20,000 people (130,176
// datoms) read from data/people20k.jsonl in the shared data folder: the directory named by the
// environment variable VELSAR_SHARED_DIR, or ../shared from the working directory.
//
// The data file holds one flat JSON object per line: "id" (the entity id), "name",
// "last-name", "sex" ("male" or "female", stored as a keyword), "age", "salary" and "follows"
// (a list of entity ids, a reference attribute of cardinality many). No attribute is indexed.
// The idents are the field names without namespace (:name, :age, ...).
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/datom.hpp"
#include "core/idents.hpp"
#include "core/keyword.hpp"
#include "core/schema.hpp"
#include "core/value.hpp"
#include "db/db.hpp"

namespace velsar::bench::people20k {

using core::Value;

// Attribute ids, kept apart from the people's entity ids (1..20,000).
constexpr core::EntityId kName = 1'000'001;
constexpr core::EntityId kLastName = 1'000'002;
constexpr core::EntityId kSex = 1'000'003;
constexpr core::EntityId kAge = 1'000'004;
constexpr core::EntityId kSalary = 1'000'005;
constexpr core::EntityId kFollows = 1'000'006;

// ---- a reader for the flat JSON-lines format of the data file ----

class LineReader {
 public:
  explicit LineReader(std::string_view line) : s_(line) {}

  // Calls on_field(key, reader) for each field; the callback reads the value.
  template <typename F>
  void object(F&& on_field) {
    expect('{');
    if (peek() == '}') return void(++pos_);
    for (;;) {
      std::string key = string();
      expect(':');
      on_field(key, *this);
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      expect('}');
      return;
    }
  }
  std::string string() {
    expect('"');
    std::string out;
    while (pos_ < s_.size() && s_[pos_] != '"') {
      if (s_[pos_] == '\\') ++pos_;  // the data holds no escapes beyond \" and \\ .
      if (pos_ < s_.size()) out += s_[pos_++];
    }
    expect('"');
    return out;
  }
  std::int64_t integer() {
    skip();
    std::size_t start = pos_;
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    if (start == pos_) throw std::runtime_error("expected a number");
    return std::strtoll(std::string(s_.substr(start, pos_ - start)).c_str(), nullptr, 10);
  }
  std::vector<std::int64_t> integers() {
    std::vector<std::int64_t> out;
    expect('[');
    if (peek() == ']') return ++pos_, out;
    for (;;) {
      out.push_back(integer());
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      expect(']');
      return out;
    }
  }

 private:
  void skip() {
    while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  }
  char peek() {
    skip();
    return pos_ < s_.size() ? s_[pos_] : '\0';
  }
  void expect(char c) {
    if (peek() != c) throw std::runtime_error(std::string("expected ") + c);
    ++pos_;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

inline core::Attribute attribute(core::EntityId id, core::ValueType type,
                          core::Cardinality card = core::Cardinality::One) {
  core::Attribute a;
  a.id = id;
  a.value_type = type;
  a.cardinality = card;
  return a;
}

inline std::shared_ptr<const db::Db> load_people() {
  const char* dir = std::getenv("VELSAR_SHARED_DIR");
  const std::string path =
      std::string(dir != nullptr && *dir != '\0' ? dir : "../shared") + "/data/people20k.jsonl";
  std::ifstream file(path);
  if (!file) {
    throw std::runtime_error("cannot open " + path +
                             " (set VELSAR_SHARED_DIR to the shared data folder)");
  }

  core::Schema schema;
  schema.insert(attribute(kName, core::ValueType::Str));
  schema.insert(attribute(kLastName, core::ValueType::Str));
  schema.insert(attribute(kSex, core::ValueType::Keyword));
  schema.insert(attribute(kAge, core::ValueType::Long));
  schema.insert(attribute(kSalary, core::ValueType::Long));
  schema.insert(attribute(kFollows, core::ValueType::Ref, core::Cardinality::Many));
  core::Idents idents;
  idents.insert(core::Keyword::parse("name"), kName);
  idents.insert(core::Keyword::parse("last-name"), kLastName);
  idents.insert(core::Keyword::parse("sex"), kSex);
  idents.insert(core::Keyword::parse("age"), kAge);
  idents.insert(core::Keyword::parse("salary"), kSalary);
  idents.insert(core::Keyword::parse("follows"), kFollows);
  core::KeywordInterner interner;

  const core::EntityId tx = core::tx_entity_id(1);
  std::vector<core::Datom> datoms;
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty()) continue;
    core::EntityId e = 0;
    std::vector<core::Datom> row;
    LineReader reader(line);
    reader.object([&](const std::string& key, LineReader& r) {
      if (key == "id") {
        e = static_cast<core::EntityId>(r.integer());
      } else if (key == "name") {
        row.push_back({0, kName, Value::of_str(r.string()), tx, true});
      } else if (key == "last-name") {
        row.push_back({0, kLastName, Value::of_str(r.string()), tx, true});
      } else if (key == "sex") {
        std::uint64_t id = interner.intern(core::Keyword::parse(r.string()));
        row.push_back({0, kSex, Value::of_keyword(id), tx, true});
      } else if (key == "age") {
        row.push_back({0, kAge, Value::of_long(r.integer()), tx, true});
      } else if (key == "salary") {
        row.push_back({0, kSalary, Value::of_long(r.integer()), tx, true});
      } else if (key == "follows") {
        for (std::int64_t f : r.integers()) {
          row.push_back({0, kFollows, Value::of_ref(static_cast<core::EntityId>(f)), tx, true});
        }
      } else {
        throw std::runtime_error("unknown field " + key);
      }
    });
    for (core::Datom& d : row) {
      d.e = e;
      datoms.push_back(std::move(d));
    }
  }
  auto people = std::make_shared<const db::Db>(db::Db::from_current_snapshot(
      1, std::move(schema), std::move(idents), std::move(interner), std::move(datoms)));
  // Build the indexes and planner statistics once, outside every timing.
  (void)people->indexes();
  (void)people->planner_stats();
  return people;
}

// The data set, loaded on first use with its indexes and planner statistics built.
inline const std::shared_ptr<const db::Db>& people() {
  static const std::shared_ptr<const db::Db> value = load_people();
  return value;
}

}  // namespace velsar::bench::people20k
