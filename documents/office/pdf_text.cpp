#include "documents/office/pdf_text.h"

#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <vector>

#include "documents/office/cjk_radicals.h"
#include "documents/office/office_text.h"
#include "documents/office/pdf_binding_loader.h"
#include "runtime/errors.h"

namespace tarnik::core::documents {

namespace {

// What the binding handed out, given back to it.
struct Released {
  const ZktPdfBinding& binding;
  void* memory = nullptr;
  ~Released() {
    if (memory != nullptr) binding.release(memory);
  }
};

// The library's report, or `fallback` when it said nothing.
InvalidDataError LibraryError(const char* reported, const std::string& fallback) {
  std::string message = reported != nullptr && *reported != '\0' ? reported : fallback;
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  return InvalidDataError(message);
}

// A failure of the binding that is not about the file: raised as the
// library raised it.
[[noreturn]] void Raise(int32_t status, const char* message) {
  if (status == kZktPdfOutOfMemory) throw std::bad_alloc();
  throw std::runtime_error(message != nullptr ? message : "unknown error");
}

// An open document, closed with its handle.
class Document {
 public:
  // Opens the document or throws: the password refusal for an encrypted
  // file, the damage refusal when the library cannot read it.
  explicit Document(const std::string& path) : binding_(PdfBindingLoader::Get()), path_(path) {
    int32_t status = kZktPdfOk;
    Released message{binding_};
    handle_ = binding_.open(path.c_str(), &status, reinterpret_cast<char**>(&message.memory));
    const char* text = static_cast<const char*>(message.memory);
    switch (status) {
      case kZktPdfOk: return;
      case kZktPdfUnreadable:
        throw OfficeText::Broken(path, std::make_exception_ptr(LibraryError(text, "the file could not be read as a PDF")));
      case kZktPdfLocked:
        throw PdfText::PasswordRefusal(path, std::make_exception_ptr(InvalidDataError("the document is encrypted")));
      default: Raise(status, text);
    }
  }
  ~Document() {
    if (handle_ != nullptr) binding_.close(handle_);
  }
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  int Pages() const { return binding_.pages(handle_); }

  // Page `index` as text in content order; the damage refusal when the page
  // cannot be read.
  std::string PageText(int index) const {
    Released text{binding_}, message{binding_};
    size_t size = 0;
    const int32_t status = binding_.page_text(handle_, index, reinterpret_cast<char**>(&text.memory), &size,
                                              reinterpret_cast<char**>(&message.memory));
    Check(status, index, message.memory);
    return std::string(static_cast<const char*>(text.memory), size);
  }

  // Whether any letter of page `index` has a text value that is not blank.
  bool PageHasLetters(int index) const {
    Released units{binding_}, message{binding_};
    size_t count = 0;
    const int32_t status = binding_.page_letters(handle_, index, reinterpret_cast<uint16_t**>(&units.memory), &count,
                                                 reinterpret_cast<char**>(&message.memory));
    Check(status, index, message.memory);
    const auto* unit = static_cast<const uint16_t*>(units.memory);
    for (size_t i = 0; i < count; ++i)
      if (!IsWhiteSpace(unit[i])) return true;
    return false;
  }

 private:
  static bool IsWhiteSpace(unsigned short u) {
    return (u >= 0x09 && u <= 0x0D) || u == 0x20 || u == 0x85 || u == 0xA0 || u == 0x1680 ||
           (u >= 0x2000 && u <= 0x200A) || u == 0x2028 || u == 0x2029 || u == 0x202F || u == 0x205F || u == 0x3000;
  }

  void Check(int32_t status, int index, void* message) const {
    if (status == kZktPdfOk) return;
    const char* text = static_cast<const char*>(message);
    if (status == kZktPdfUnreadable) {
      throw OfficeText::Broken(
          path_, std::make_exception_ptr(LibraryError(text, "page " + std::to_string(index + 1) + " could not be read")));
    }
    Raise(status, text);
  }

  const ZktPdfBinding& binding_;
  std::string path_;
  void* handle_ = nullptr;
};

// Characters of a UTF-8 text counted as UTF-16 code units.
int64_t Utf16Length(std::string_view text) {
  int64_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;
    if (c >= 0xF0) ++n;
  }
  return n;
}

class PdfLines : public LineSequence {
 public:
  PdfLines(std::string path, ProgressCallback progress) : path_(std::move(path)), progress_(std::move(progress)) {}

  bool Next(std::string& line) override {
    if (!doc_) {
      if (finished_) return false;
      doc_ = std::make_unique<Document>(path_);
      pages_ = doc_->Pages();
    }
    for (;;) {
      if (cursor_ < lines_.size()) {
        line.swap(lines_[cursor_++]);
        characters_ += Utf16Length(line);
        return true;
      }
      if (page_in_progress_) {
        page_in_progress_ = false;
        if (progress_) progress_(static_cast<double>(page_) / pages_);
      }
      if (page_ >= pages_) {
        doc_.reset();
        finished_ = true;
        if (characters_ == 0) throw PdfText::NoTextRefusal(path_);
        return false;
      }
      lines_.clear();
      PdfText::PageLines(doc_->PageText(page_), lines_);
      cursor_ = 0;
      ++page_;
      page_in_progress_ = true;
      line = "## page " + std::to_string(page_);
      return true;
    }
  }

 private:
  std::string path_;
  ProgressCallback progress_;
  std::unique_ptr<Document> doc_;
  bool finished_ = false;
  int pages_ = 0;
  int page_ = 0;
  bool page_in_progress_ = false;
  std::vector<std::string> lines_;
  size_t cursor_ = 0;
  int64_t characters_ = 0;
};

}  // namespace

OfficeRejectedException PdfText::NoTextRefusal(const std::string& path) {
  std::string name = OfficeText::FileName(path);
  return OfficeRejectedException(name + " には文字がありません（画像だけの PDF は探せません。OCR はしません）",
                                 name + " has no text (an image-only PDF cannot be searched; OCR is not done)");
}

OfficeRejectedException PdfText::PasswordRefusal(const std::string& path, std::exception_ptr inner) {
  std::string name = OfficeText::FileName(path);
  return OfficeRejectedException(
      name + " はパスワード付きです。読めません（パスワードを外して保存し直してください）",
      name + " is password-protected and cannot be read (remove the password and save it again)", std::move(inner));
}

bool PdfText::IsDamage(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const OfficeRejectedException&) {
    return false;
  } catch (const CancelledError&) {
    return false;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (...) {
    return true;
  }
}

void PdfText::PageLines(std::string_view text, std::vector<std::string>& lines) {
  // poppler ends every page with a form feed; it is no part of the text.
  size_t start = 0;
  while (start <= text.size()) {
    size_t lf = text.find('\n', start);
    size_t end = lf == std::string_view::npos ? text.size() : lf;
    size_t stop = end;
    while (stop > start && (text[stop - 1] == '\r' || text[stop - 1] == ' ' || text[stop - 1] == '\t' ||
                            text[stop - 1] == '\f'))
      --stop;
    if (stop > start) {
      std::string piece(text.substr(start, stop - start));
      CjkRadicals::NormalizeInPlace(piece);
      lines.push_back(std::move(piece));
    }
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
}

LineSequencePtr PdfText::Lines(const std::string& path, ProgressCallback progress) {
  return std::make_unique<PdfLines>(path, std::move(progress));
}

std::optional<OfficeRejectedException> PdfText::Precheck(const std::string& path) {
  try {
    const Document doc(path);
    const int pages = doc.Pages();
    for (int i = 0; i < pages; ++i) {
      if (doc.PageHasLetters(i)) return std::nullopt;
    }
  } catch (const OfficeRejectedException& refusal) {
    return refusal;
  }
  return NoTextRefusal(path);
}

}  // namespace tarnik::core::documents
