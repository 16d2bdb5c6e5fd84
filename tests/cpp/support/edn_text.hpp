// A small EDN text reader for tests only, so that queries and expected results read as they are
// written: edn("[:find ?e :where [?e :p/name \"ann\"]]"). It knows nil, booleans, integers,
// doubles, strings (\" \\ \n \t escapes), keywords, symbols, lists, vectors, maps (sorted by key,
// as the binding builds them), sets (sorted, deduplicated) and #tag values. Malformed text fails
// the current test.
#pragma once

#include <cctype>
#include <cstdlib>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/edn.hpp"

namespace velsar::test {

// Recursive-descent reader over a single cursor: each method starts at pos_ and leaves it just
// past what it consumed, which lets value() and items() call each other for nested collections.
// The text is viewed, not copied, so it must outlive the reader.
class EdnText {
 public:
  explicit EdnText(std::string_view text) : s_(text) {}

  // Only whitespace and commas may follow the value: "1 2" fails the test, yet still returns 1.
  core::Edn read() {
    core::Edn e = value();
    skip();
    EXPECT_EQ(pos_, s_.size()) << "trailing text in " << s_;
    return e;
  }

 private:
  void skip() {
    while (pos_ < s_.size() && (std::isspace(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == ','))
      ++pos_;
  }
  static bool delimiter(char c) {
    return std::isspace(static_cast<unsigned char>(c)) || c == ',' || c == '(' || c == ')' ||
           c == '[' || c == ']' || c == '{' || c == '}' || c == '"';
  }
  std::string token() {
    std::size_t start = pos_;
    while (pos_ < s_.size() && !delimiter(s_[pos_])) ++pos_;
    return std::string(s_.substr(start, pos_ - start));
  }
  // Expects the opening bracket to be consumed already, and consumes the closing one itself.
  // Skipping before the check lets "[1 ]" close; otherwise value() would meet the bracket as an
  // unexpected character.
  core::Edn::Items items(char close) {
    core::Edn::Items out;
    for (;;) {
      skip();
      if (pos_ >= s_.size()) {
        ADD_FAILURE() << "unclosed collection in " << s_;
        return out;
      }
      if (s_[pos_] == close) {
        ++pos_;
        return out;
      }
      out.push_back(value());
    }
  }
  core::Edn value() {
    using core::Edn;
    skip();
    if (pos_ >= s_.size()) {
      ADD_FAILURE() << "unexpected end of " << s_;
      return Edn::nil();
    }
    char c = s_[pos_];
    if (c == '[') return ++pos_, Edn::vector(items(']'));
    if (c == '(') return ++pos_, Edn::list(items(')'));
    if (c == '{') {
      ++pos_;
      Edn::Items flat = items('}');
      Edn::Entries entries;
      // Keys sit at even positions: {:a 1 :b 2} reads as four items, paired at i = 0 and i = 2.
      for (std::size_t i = 0; i + 1 < flat.size(); i += 2) {
        entries.emplace_back(std::move(flat[i]), std::move(flat[i + 1]));
      }
      return Edn::sorted_map(std::move(entries));
    }
    if (c == '#') {
      ++pos_;
      // Sets are tested before tags because token() stops at a brace and would give an empty tag.
      if (pos_ < s_.size() && s_[pos_] == '{') return ++pos_, Edn::sorted_set(items('}'));
      std::string tag = token();
      return Edn::tagged(std::move(tag), value());
    }
    if (c == '"') {
      ++pos_;
      std::string text;
      while (pos_ < s_.size() && s_[pos_] != '"') {
        char ch = s_[pos_++];
        if (ch == '\\' && pos_ < s_.size()) {
          char esc = s_[pos_++];
          // Any escape other than n or t stands for itself, which covers \" and \\. Taking the
          // escaped quote here keeps it from ending the loop.
          ch = esc == 'n' ? '\n' : esc == 't' ? '\t' : esc;
        }
        text += ch;
      }
      ++pos_;
      return Edn::str(std::move(text));
    }
    if (c == ':') {
      ++pos_;
      return Edn::keyword(token());
    }
    std::string t = token();
    if (t.empty()) {
      ADD_FAILURE() << "unexpected " << c << " in " << s_;
      // Steps over the stray delimiter so that items() makes progress; on "[)" it would otherwise
      // loop forever.
      ++pos_;
      return Edn::nil();
    }
    if (t == "nil") return Edn::nil();
    if (t == "true") return Edn::bool_(true);
    if (t == "false") return Edn::bool_(false);
    // A sign counts only with a digit after it, so "-5" is a number while "-" and "->x" stay
    // symbols.
    bool numeric = std::isdigit(static_cast<unsigned char>(t[0])) ||
                   ((t[0] == '-' || t[0] == '+') && t.size() > 1 &&
                    std::isdigit(static_cast<unsigned char>(t[1])));
    if (numeric) {
      // A point or exponent selects a double: "1e3" gives 1000.0, "10" an integer.
      if (t.find_first_of(".eE") != std::string::npos) return Edn::double_(std::strtod(t.c_str(), nullptr));
      return Edn::long_(std::strtoll(t.c_str(), nullptr, 10));
    }
    return Edn::symbol(std::move(t));
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

inline core::Edn edn(std::string_view text) { return EdnText(text).read(); }

}  // namespace velsar::test
