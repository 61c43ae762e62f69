/*
 * Turns a document path into lines, and lines into bytes. Lines picks a converter by kind and
 * wraps it so that the file is opened at the first Next; Word and Excel share the archive wrapper,
 * PDF has a plain deferred one. LineStream then pulls one line at a time, repairs its UTF-8, adds
 * the LF and copies it out in pieces of the size asked for. Check stands apart and only probes the
 * file.
 */
#include "documents/office/office_text.h"

#include <cstring>
#include <memory>

#include "core/files/office_document_file.h"
#include "documents/office/docx_text.h"
#include "documents/office/pdf_text.h"
#include "documents/office/xml_part.h"
#include "documents/office/xlsx_text.h"
#include "runtime/errors.h"

namespace tarnik::core::documents {

namespace {

// Length of the valid UTF-8 sequence at p (1..4), or 0 when it is not one.
size_t ValidSequence(const unsigned char* p, const unsigned char* end) {
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  size_t n;
  // lo and hi bound the second byte only. E0 needs at least A0 and F0 at least 90, which shuts out
  // overlong forms; F4 stops at 8F to stay within U+10FFFF. C0, C1 and F5 upward start nothing
  // valid.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c == 0xE0) n = 3, lo = 0xA0;
  else if (c == 0xED) n = 3, hi = 0x9F;  // no surrogates
  else if (c >= 0xE1 && c <= 0xEF) n = 3;
  else if (c == 0xF0) n = 4, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3) n = 4;
  else if (c == 0xF4) n = 4, hi = 0x8F;
  else return 0;
  // Must come before p[1] is read; a sequence cut off by the end counts as ill-formed.
  if (end - p < static_cast<ptrdiff_t>(n)) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (size_t k = 2; k < n; ++k)
    if ((p[k] & 0xC0) != 0x80) return 0;
  return n;
}

// Writes text as valid UTF-8, each ill-formed sequence as U+FFFD.
void AppendValidUtf8(std::string_view text, std::vector<char>& out, size_t& length) {
  // out is not grown here: the caller must provide three bytes of room for each input byte.
  auto* p = reinterpret_cast<const unsigned char*>(text.data());
  auto* end = p + text.size();
  while (p < end) {
    size_t n = ValidSequence(p, end);
    if (n == 0) {
      out[length++] = static_cast<char>(0xEF);
      out[length++] = static_cast<char>(0xBF);
      out[length++] = static_cast<char>(0xBD);
      // Skips a single byte, so ED A0 80 gives three U+FFFD, not one.
      ++p;
    } else {
      std::memcpy(out.data() + length, p, n);
      length += n;
      p += n;
    }
  }
}

bool IsValidUtf8(std::string_view text) {
  auto* p = reinterpret_cast<const unsigned char*>(text.data());
  auto* end = p + text.size();
  while (p < end) {
    // Plain ASCII runs, eight bytes at a time.
    while (end - p >= 8) {
      // The mask tests the top bit of eight bytes at once, and memcpy allows any alignment. A
      // non-ASCII byte ends the run, and one sequence is checked before the run is tried again.
      uint64_t word;
      std::memcpy(&word, p, 8);
      if (word & 0x8080808080808080ULL) break;
      p += 8;
    }
    if (p >= end) break;
    size_t n = ValidSequence(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

// Errors from make_ surface in Next. If it throws, inner_ stays null and the next call tries
// again.
class DeferredLines : public LineSequence {
 public:
  explicit DeferredLines(std::function<LineSequencePtr()> make) : make_(std::move(make)) {}
  bool Next(std::string& line) override {
    if (!inner_) inner_ = make_();
    return inner_->Next(line);
  }

 private:
  std::function<LineSequencePtr()> make_;
  LineSequencePtr inner_;
};

// Owns the archive along with the converter, which is handed only a reference to it, so archive_
// must outlive inner_.
class ZipLineSequence : public LineSequence {
 public:
  ZipLineSequence(std::string path, std::function<LineSequencePtr(const ZipArchive&)> open)
      : path_(std::move(path)), open_(std::move(open)) {}
  ~ZipLineSequence() override {
    // The converter first, then the archive (which closes the file).
    inner_.reset();
    archive_.reset();
  }

  bool Next(std::string& line) override {
    // The try covers opening as well as reading: a cut-off archive fails in Open, a bad part
    // perhaps many lines later.
    try {
      if (!archive_) {
        archive_ = ZipArchive::Open(path_, kOfficePackage);
        inner_ = open_(*archive_);
      }
      return inner_->Next(line);
    } catch (const InvalidDataError&) {
      throw OfficeText::Broken(path_, std::current_exception());
    }
  }

 private:
  std::string path_;
  std::function<LineSequencePtr(const ZipArchive&)> open_;
  std::unique_ptr<ZipArchive> archive_;
  LineSequencePtr inner_;
};

}  // namespace

std::string OfficeText::FileName(std::string_view path) {
  size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string OfficeText::MessageOf(const std::exception_ptr& error) {
  if (!error) return {};
  // An exception_ptr cannot be inspected directly, so it is thrown again and caught here.
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

OfficeRejectedException OfficeText::Broken(const std::string& path, const std::exception_ptr& error) {
  std::string name = FileName(path);
  std::string message = MessageOf(error);
  return OfficeRejectedException(name + " は壊れているので読めません（" + message + "）",
                                 name + " is damaged and cannot be read (" + message + ")", error);
}

int OfficeText::Check(const std::string& path) {
  OfficeProbe probe = OfficeDocumentFile::Probe(path);
  // Kind is cast as it is, so the probe's values must match the numbers that Lines switches on.
  if (!probe.IsRejected()) return static_cast<int>(probe.Kind);
  std::string name = FileName(path);
  const MessagePair refusal = OfficeDocumentFile::RejectText(probe.Reject, name);
  throw OfficeRejectedException(refusal.ja, refusal.en);
}

LineSequencePtr OfficeText::ZipLines(const std::string& path, std::function<LineSequencePtr(const ZipArchive&)> open) {
  return std::make_unique<ZipLineSequence>(path, std::move(open));
}

LineSequencePtr OfficeText::Lines(const std::string& path, int kind, bool raw, ProgressCallback progress) {
  // The lambdas capture by value because they run at the first Next, when the caller's arguments
  // may be gone.
  switch (kind) {
    case 1:
      return ZipLines(path, [progress](const ZipArchive& archive) { return DocxText::Lines(archive, progress); });
    case 2:
      return ZipLines(path, [raw, progress](const ZipArchive& archive) { return XlsxText::Lines(archive, raw, progress); });
    case 3:
      return std::make_unique<DeferredLines>([path, progress] { return PdfText::Lines(path, progress); });
    default:
      throw ArgumentOutOfRangeError("kind");
  }
}

OfficeText::LineStream::LineStream(LineSequencePtr lines) : lines_(std::move(lines)), buffer_(65536) {}

// Loads one line and rewinds position_. Once Next has returned false, ended_ keeps it from being
// called again.
bool OfficeText::LineStream::Fetch() {
  if (ended_ || !lines_ || !lines_->Next(line_)) {
    ended_ = true;
    return false;
  }
  bool valid = IsValidUtf8(line_);
  // An ill-formed byte becomes three bytes at most.
  size_t worst = (valid ? line_.size() : line_.size() * 3) + 1;
  if (buffer_.size() < worst) buffer_.resize(worst);
  length_ = 0;
  if (valid) {
    std::memcpy(buffer_.data(), line_.data(), line_.size());
    length_ = line_.size();
  } else {
    AppendValidUtf8(line_, buffer_, length_);
  }
  buffer_[length_++] = '\n';
  position_ = 0;
  return true;
}

size_t OfficeText::LineStream::Read(char* destination, size_t count) {
  size_t done = 0;
  while (done < count) {
    // True at the start, after a fully copied line and after Dispose. Even an empty line fills one
    // byte, its LF, so after a successful Fetch n is at least 1 and the loop advances.
    if (position_ == length_) {
      if (!Fetch()) break;
    }
    size_t n = std::min(count - done, length_ - position_);
    std::memcpy(destination + done, buffer_.data() + position_, n);
    position_ += n;
    done += n;
  }
  return done;
}

size_t OfficeText::LineStream::Read(std::span<std::byte> destination) {
  return Read(reinterpret_cast<char*>(destination.data()), destination.size());
}

// Equal position and length discard bytes still buffered, and ended_ stops Fetch. A second call
// changes nothing.
void OfficeText::LineStream::Dispose() {
  lines_.reset();
  ended_ = true;
  position_ = length_ = 0;
}

}  // namespace tarnik::core::documents
