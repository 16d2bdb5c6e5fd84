// ViewSelector: which view of a backend's database a read sees: a case tag and one 64-bit value.
//
//   tag 0 Current       value unused          the database as the backend holds it
//   tag 1 AsOf          t (unsigned)          as of transaction t
//   tag 2 Since         t (unsigned)          only what transactions after t did
//   tag 3 History       value unused          every assertion and retraction
//   tag 4 AsOfInstant   ms since the epoch    as of the last transaction at or before it
//   tag 5 SinceInstant  ms since the epoch    since the last transaction at or before it
//
// A plain immutable value; safe to copy between threads.
#pragma once

#include <cstdint>

namespace velsar::client {

class ViewSelector {
 public:
  enum class Tag : std::uint8_t {
    Current = 0,
    AsOf = 1,
    Since = 2,
    History = 3,
    AsOfInstant = 4,
    SinceInstant = 5,
  };

  static constexpr ViewSelector current() { return ViewSelector(Tag::Current, 0); }
  static constexpr ViewSelector as_of(std::uint64_t t) { return ViewSelector(Tag::AsOf, t); }
  static constexpr ViewSelector since(std::uint64_t t) { return ViewSelector(Tag::Since, t); }
  static constexpr ViewSelector history() { return ViewSelector(Tag::History, 0); }
  static constexpr ViewSelector as_of_instant(std::int64_t ms) {
    return ViewSelector(Tag::AsOfInstant, static_cast<std::uint64_t>(ms));
  }
  static constexpr ViewSelector since_instant(std::int64_t ms) {
    return ViewSelector(Tag::SinceInstant, static_cast<std::uint64_t>(ms));
  }

  constexpr Tag tag() const { return tag_; }
  // The t of AsOf and Since; 0 for Current and History.
  constexpr std::uint64_t t() const { return value_; }
  // The milliseconds of AsOfInstant and SinceInstant.
  constexpr std::int64_t ms() const { return static_cast<std::int64_t>(value_); }

  friend constexpr bool operator==(const ViewSelector&, const ViewSelector&) = default;

 private:
  constexpr ViewSelector(Tag tag, std::uint64_t value) : tag_(tag), value_(value) {}
  Tag tag_;
  std::uint64_t value_;
};

}  // namespace velsar::client
