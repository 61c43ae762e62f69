// The output budget of one answer: how many more items or lines, and how
// many more bytes of returned text, it may carry. Only returned text counts;
// names, numbers and the JSON around them do not.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnik::qor::mcp {

class OutputBudget {
 public:
  OutputBudget(int32_t lines, int64_t bytes) : lines_(lines), bytes_(bytes) {}

  struct Taken {
    bool Ok = false;
    std::string Text;  // the text, cut when Cut
    bool Cut = false;
  };

  // Takes the text whole when it fits; else, when a cut is allowed (the first
  // text of an answer only) and bytes remain, the longest prefix of whole
  // characters that fits. A text that counts as a line needs a line left.
  Taken Take(std::string_view text, bool cut_allowed, bool counts_as_line);

  int32_t Lines() const { return lines_; }
  int64_t Bytes() const { return bytes_; }
  void UseLine() { --lines_; }

  // The longest prefix of whole UTF-8 characters of at most n bytes.
  static std::string CutToBytes(std::string_view text, int64_t n);

 private:
  int32_t lines_;
  int64_t bytes_;
};

}  // namespace tarnik::qor::mcp
