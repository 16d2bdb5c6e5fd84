// TextLines: the line rule of the stored text records (root records and index manifests).
//
// The text is cut at each line feed; a carriage return directly before a line feed is removed
// with it; a carriage return at the very end of the text with no line feed after it stays part of
// the last line. A final line feed after the last line is optional, so it never makes an empty
// last line (but a second one does). Private to velsar_store.
//
// A view over the caller's text: valid as long as that text; not thread-safe (it advances).
#pragma once

#include <optional>
#include <string_view>

namespace velsar::store {

class TextLines {
 public:
  explicit TextLines(std::string_view text) : rest_(text) {}

  // The next line without its line ending, or none when the text is used up.
  std::optional<std::string_view> next() {
    if (done_ || rest_.empty()) {
      done_ = true;
      return std::nullopt;
    }
    const std::size_t lf = rest_.find('\n');
    if (lf == std::string_view::npos) {
      std::string_view line = rest_;
      rest_ = {};
      done_ = true;
      return line;
    }
    std::string_view line = rest_.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    rest_.remove_prefix(lf + 1);
    return line;
  }

 private:
  std::string_view rest_;
  bool done_ = false;
};

}  // namespace velsar::store
