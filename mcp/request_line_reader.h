// Reads the request lines of the protocol from a descriptor: the text is
// UTF-8 unless a byte-order mark says UTF-16 or UTF-32, ill-formed bytes
// become U+FFFD, and a line ends at "\n", "\r\n" or "\r". A line longer than
// the cap is skipped to its end without being held in memory, and reported
// as too long.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "runtime/posix_file.h"

namespace tarnik::qor::mcp {

class RequestLineReader {
 public:
  // Ample for the largest argument a client sends (a continuation cursor of
  // at most 4 MiB).
  static constexpr size_t kMaxLineBytes = 8 * 1024 * 1024;

  struct Line {
    std::string Text;       // UTF-8 without the line end; empty when too long
    bool TooLong = false;
  };

  // Does not own the descriptor.
  explicit RequestLineReader(int fd, size_t max_line_bytes = kMaxLineBytes);

  // The next line, or nothing once the input has ended. Raises IoError when
  // reading fails.
  std::optional<Line> Next();

 private:
  // Reads more input into the buffer; false at the end of the input.
  bool Fill();
  void DetectEncoding();
  std::string Decode() const;
  void Append(const char* data, size_t n);
  Line Take();

  FileHandle input_;
  size_t max_line_bytes_;
  std::vector<char> buffer_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  bool detected_ = false;
  int unit_ = 1;             // bytes per code unit
  bool big_endian_ = false;  // for units wider than a byte
  bool skip_lf_ = false;     // the last line ended with "\r"
  std::string raw_;          // the line so far, in the input's encoding
  bool too_long_ = false;
};

}  // namespace tarnik::qor::mcp
