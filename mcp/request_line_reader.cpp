/*
 * Turns the bytes of a descriptor into lines, one per call of Next. The first call settles the
 * encoding, which fixes unit_ for the rest of the input. Next scans the bytes between pos_ and
 * end_, calls Fill when less than one code unit is left, gathers the line in raw_ through Append,
 * and ends it with Take, which decodes it and resets the line state. Decoding waits for the whole
 * line, so a character split between two reads is joined first.
 */
#include "mcp/request_line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/text/text_encoding.h"
#include "runtime/errors.h"

namespace tarnik::qor::mcp {

RequestLineReader::RequestLineReader(int fd, size_t max_line_bytes)
    : input_(fd), max_line_bytes_(max_line_bytes), buffer_(65536) {}

bool RequestLineReader::Fill() {
  if (eof_) return false;
  // Moves the unread bytes to the front to make room. With a full buffer the read would ask for 0
  // bytes, and its result of 0 would pass for the end of the input.
  if (pos_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  for (;;) {
    ssize_t n = input_.ReadSome(buffer_.data() + end_, buffer_.size() - end_);
    if (n > 0) {
      end_ += static_cast<size_t>(n);
      return true;
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A client may hand over a non-blocking pipe; wait for input instead
      // of spinning.
      pollfd p{input_.Fd(), POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) throw IoError(std::string("cannot wait for input: ") + std::strerror(errno));
      continue;
    }
    throw IoError(std::string("cannot read the input: ") + std::strerror(errno));
  }
}

void RequestLineReader::DetectEncoding() {
  detected_ = true;
  // A pipe may deliver the mark in pieces, so this waits for 4 bytes or the end of the input.
  while (end_ - pos_ < 4 && Fill()) {
  }
  const auto* b = reinterpret_cast<const unsigned char*>(buffer_.data() + pos_);
  size_t n = end_ - pos_;
  // Must come before the two-byte test, because FF FE also starts the UTF-32 little-endian mark.
  if (n >= 4 && b[0] == 0xFF && b[1] == 0xFE && b[2] == 0 && b[3] == 0) {
    unit_ = 4, pos_ += 4;
  } else if (n >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 0xFE && b[3] == 0xFF) {
    unit_ = 4, big_endian_ = true, pos_ += 4;
  } else if (n >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
    pos_ += 3;
  } else if (n >= 2 && b[0] == 0xFF && b[1] == 0xFE) {
    unit_ = 2, pos_ += 2;
  } else if (n >= 2 && b[0] == 0xFE && b[1] == 0xFF) {
    unit_ = 2, big_endian_ = true, pos_ += 2;
  }
}

void RequestLineReader::Append(const char* data, size_t n) {
  if (too_long_) return;
  // The cap counts code units: with a cap of 100, UTF-16 input may hold 200 raw bytes.
  if (raw_.size() + n > max_line_bytes_ * static_cast<size_t>(unit_)) {
    too_long_ = true;
    // Swapping with an empty string gives the memory back, which clear() need not do.
    std::string().swap(raw_);
    return;
  }
  raw_.append(data, n);
}

std::string RequestLineReader::Decode() const {
  std::string out;
  if (unit_ == 1) {
    core::utf8::Sanitize(raw_, out);
    return out;
  }
  core::CodePage code_page = unit_ == 2 ? (big_endian_ ? core::CodePage::Utf16Be : core::CodePage::Utf16Le)
                                        : (big_endian_ ? core::CodePage::Utf32Be : core::CodePage::Utf32Le);
  return core::TextEncoding::ForCodePage(code_page).Decode(raw_);
}

RequestLineReader::Line RequestLineReader::Take() {
  Line line;
  line.TooLong = too_long_;
  if (!too_long_) line.Text = Decode();
  raw_.clear();
  too_long_ = false;
  return line;
}

std::optional<RequestLineReader::Line> RequestLineReader::Next() {
  if (!detected_) DetectEncoding();
  const size_t u = static_cast<size_t>(unit_);
  for (;;) {
    if (end_ - pos_ < u) {
      if (!Fill()) {
        // The end of the input ends the last line; a cut unit is decoded
        // as it is (it becomes U+FFFD).
        if (pos_ < end_) {
          Append(buffer_.data() + pos_, end_ - pos_);
          pos_ = end_;
        }
        // An overlong last line has an empty raw_ but must still be reported.
        if (raw_.empty() && !too_long_) return std::nullopt;
        return Take();
      }
      continue;
    }
    if (u == 1) {
      const char* start = buffer_.data() + pos_;
      size_t avail = end_ - pos_;
      // The "\n" of a "\r\n" is dropped here, on the next call. Looking for it right after the
      // "\r" could block while the client waits for its answer.
      if (skip_lf_) {
        skip_lf_ = false;
        if (*start == '\n') {
          ++pos_;
          continue;
        }
      }
      size_t i = 0;
      while (i < avail && start[i] != '\n' && start[i] != '\r') ++i;
      Append(start, i);
      pos_ += i;
      // No line end in the buffer yet: the piece is kept in raw_ and the loop reads on.
      if (i == avail) continue;
      skip_lf_ = start[i] == '\r';
      ++pos_;
      return Take();
    }
    // A wide code unit at a time.
    const auto* b = reinterpret_cast<const unsigned char*>(buffer_.data() + pos_);
    uint32_t value = 0;
    // Big-endian 00 0A gives 0x0A from b[1] and 0 from b[0], so value is '\n'. Comparing whole
    // units keeps the 0A byte of a character such as U+0A05 from ending the line.
    for (size_t k = 0; k < u; ++k) value |= static_cast<uint32_t>(b[big_endian_ ? u - 1 - k : k]) << (8 * k);
    if (skip_lf_) {
      skip_lf_ = false;
      if (value == '\n') {
        pos_ += u;
        continue;
      }
    }
    if (value == '\n' || value == '\r') {
      skip_lf_ = value == '\r';
      pos_ += u;
      return Take();
    }
    Append(buffer_.data() + pos_, u);
    pos_ += u;
  }
}

}  // namespace tarnik::qor::mcp
