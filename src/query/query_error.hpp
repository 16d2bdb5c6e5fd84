// QueryError: the one error type of the query engine.
//
// A plain value of ten kinds, each with a fixed display text into which its payload (a text, an
// offset and a text, or a keyword) is inserted verbatim. Every fallible operation of the engine
// returns its result or the first QueryError it met. Copyable and safe to move between threads.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "core/keyword.hpp"

namespace velsar::query {

enum class QueryErrorKind : std::uint8_t {
  Parse = 0,
  EdnParse = 1,
  UnknownIdent = 2,
  UnknownSource = 3,
  Unbound = 4,
  Arity = 5,
  Type = 6,
  Unsupported = 7,
  FuelExhausted = 8,
  // The run's stop signal was raised (its caller gave up on it). Never seen by a caller that
  // still waits for the result: only a cancelled call raises the signal.
  Stopped = 9,
};

class QueryError {
 public:
  static QueryError parse(std::string text) { return {QueryErrorKind::Parse, std::move(text)}; }
  // Raised by no operation of the engine; it exists so that callers map every kind.
  static QueryError edn_parse(std::string message, std::uint64_t offset) {
    QueryError e(QueryErrorKind::EdnParse, std::move(message));
    e.offset_ = offset;
    return e;
  }
  static QueryError unknown_ident(core::Keyword keyword) {
    QueryError e(QueryErrorKind::UnknownIdent, {});
    e.keyword_ = std::move(keyword);
    return e;
  }
  static QueryError unknown_source(std::string source) {
    return {QueryErrorKind::UnknownSource, std::move(source)};
  }
  // As a rule `name` is the variable with its leading '?'.
  static QueryError unbound(std::string name) { return {QueryErrorKind::Unbound, std::move(name)}; }
  static QueryError arity(std::string text) { return {QueryErrorKind::Arity, std::move(text)}; }
  static QueryError type(std::string text) { return {QueryErrorKind::Type, std::move(text)}; }
  static QueryError unsupported(std::string text) {
    return {QueryErrorKind::Unsupported, std::move(text)};
  }
  // Unsupported "query holds more than {limit} rows": a clause would make more rows than the
  // run's bound allows, or the run ran out of memory.
  static QueryError too_many_rows(std::uint64_t limit) {
    return unsupported("query holds more than " + std::to_string(limit) + " rows");
  }
  // Unsupported "pull result holds more than {limit} entries".
  static QueryError too_many_entries(std::uint64_t limit) {
    return unsupported("pull result holds more than " + std::to_string(limit) + " entries");
  }
  static QueryError fuel_exhausted() { return {QueryErrorKind::FuelExhausted, {}}; }
  // "query stopped": the run ended early because its stop signal was raised.
  static QueryError stopped() { return {QueryErrorKind::Stopped, {}}; }

  QueryErrorKind kind() const { return kind_; }
  // The text payload; for EdnParse the message. Empty for UnknownIdent, FuelExhausted and
  // Stopped.
  const std::string& text() const { return text_; }
  // The byte offset of EdnParse; 0 for the other kinds.
  std::uint64_t offset() const { return offset_; }
  // The keyword of UnknownIdent; an empty keyword for the other kinds.
  const core::Keyword& keyword() const { return keyword_; }

  // The display text, e.g. "query parse error: bad clause 5" or "query fuel exhausted". This is
  // the only rendering users see. Never fails.
  std::string message() const;

  friend bool operator==(const QueryError&, const QueryError&) = default;

 private:
  QueryError(QueryErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  QueryErrorKind kind_;
  std::string text_;
  std::uint64_t offset_ = 0;
  core::Keyword keyword_;
};

template <typename T>
using QueryResult = std::expected<T, QueryError>;

}  // namespace velsar::query
