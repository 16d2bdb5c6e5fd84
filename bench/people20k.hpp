// The people data set as a database value, for the benchmarks: by default 20,000 people
// (130,176 datoms) read from data/people20k.jsonl in the shared data folder (the directory named
// by the environment variable VELSAR_SHARED_DIR, or ../shared from the working directory); with
// VELSAR_BENCH_PEOPLE=N, N people of the same shape from bench/people_generator.hpp.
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
#include "bench/people_generator.hpp"

namespace velsar::bench::people20k {

using core::Value;

// Attribute ids, kept apart from the people's entity ids (1..n) at any size.
constexpr core::EntityId kAttributeBase = core::EntityId{1} << 40;
constexpr core::EntityId kName = kAttributeBase + 1;
constexpr core::EntityId kLastName = kAttributeBase + 2;
constexpr core::EntityId kSex = kAttributeBase + 3;
constexpr core::EntityId kAge = kAttributeBase + 4;
constexpr core::EntityId kSalary = kAttributeBase + 5;
constexpr core::EntityId kFollows = kAttributeBase + 6;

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

// The datoms of one person, as the data file or the generator gives them.
inline void add_person(const Person& p, core::KeywordInterner& interner,
                       std::vector<core::Datom>& datoms) {
  const core::EntityId tx = core::tx_entity_id(1);
  const auto e = static_cast<core::EntityId>(p.id);
  datoms.push_back({e, kName, Value::of_str(std::string(p.name)), tx, true});
  datoms.push_back({e, kLastName, Value::of_str(std::string(p.last_name)), tx, true});
  datoms.push_back(
      {e, kSex, Value::of_keyword(interner.intern(core::Keyword::parse(p.sex))), tx, true});
  datoms.push_back({e, kAge, Value::of_long(p.age), tx, true});
  datoms.push_back({e, kSalary, Value::of_long(p.salary), tx, true});
  for (std::int64_t f : p.follows) {
    datoms.push_back({e, kFollows, Value::of_ref(static_cast<core::EntityId>(f)), tx, true});
  }
}

// Calls on_person for every person of data/people20k.jsonl in the shared data folder.
template <typename F>
void read_people20k(F&& on_person) {
  const char* dir = std::getenv("VELSAR_SHARED_DIR");
  const std::string path =
      std::string(dir != nullptr && *dir != '\0' ? dir : "../shared") + "/data/people20k.jsonl";
  std::ifstream file(path);
  if (!file) {
    throw std::runtime_error("cannot open " + path +
                             " (set VELSAR_SHARED_DIR to the shared data folder)");
  }
  std::string line;
  while (std::getline(file, line)) {
    if (line.empty()) continue;
    Person p;
    std::string name, last_name, sex;
    LineReader reader(line);
    reader.object([&](const std::string& key, LineReader& r) {
      if (key == "id") {
        p.id = r.integer();
      } else if (key == "name") {
        name = r.string();
      } else if (key == "last-name") {
        last_name = r.string();
      } else if (key == "sex") {
        sex = r.string();
      } else if (key == "age") {
        p.age = r.integer();
      } else if (key == "salary") {
        p.salary = r.integer();
      } else if (key == "follows") {
        p.follows = r.integers();
      } else {
        throw std::runtime_error("unknown field " + key);
      }
    });
    p.name = name;
    p.last_name = last_name;
    p.sex = sex;
    on_person(p);
  }
}

// How many people the benchmarks use: VELSAR_BENCH_PEOPLE generated people when that variable
// holds a positive count, otherwise 0, meaning the people20k data file.
inline std::int64_t generated_people_count() {
  const char* text = std::getenv("VELSAR_BENCH_PEOPLE");
  if (text == nullptr || *text == '\0') return 0;
  char* end = nullptr;
  const long long n = std::strtoll(text, &end, 10);
  if (*end != '\0' || n <= 0) {
    throw std::runtime_error("VELSAR_BENCH_PEOPLE must be a positive count of people");
  }
  return n;
}

// Calls on_person for every person the benchmarks use, in id order: the data file, or
// `generated_people_count()` generated people.
template <typename F>
void for_each_person(F&& on_person) {
  if (const std::int64_t n = generated_people_count(); n > 0) {
    PeopleGenerator generator(n);
    Person p;
    while (generator.next(p)) on_person(p);
  } else {
    read_people20k(on_person);
  }
}

// The people as a database value without its indexes built: the data file, or
// `generated_people_count()` generated people.
inline std::shared_ptr<const db::Db> load_people_unindexed() {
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

  std::vector<core::Datom> datoms;
  if (const std::int64_t n = generated_people_count(); n > 0) {
    datoms.reserve(static_cast<std::size_t>(n) * 7);
  }
  for_each_person([&](const Person& p) { add_person(p, interner, datoms); });
  return std::make_shared<const db::Db>(db::Db::from_current_snapshot(
      1, std::move(schema), std::move(idents), std::move(interner), std::move(datoms)));
}

inline std::shared_ptr<const db::Db> load_people() {
  auto people = load_people_unindexed();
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
