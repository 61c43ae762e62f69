#include "documents/office/pdf_text.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "documents/office/cjk_radicals.h"
#include "documents/office/office_text.h"
#include "runtime/errors.h"

namespace tarnik::core::documents {

namespace {

// poppler reports problems through one process-wide callback; each thread
// keeps the last message of its own work, and nothing goes to stderr.
thread_local std::string last_poppler_error;

void CaptureError(const std::string& message, void*) { last_poppler_error = message; }

void EnsureErrorCapture() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function(&CaptureError, nullptr); });
}

InvalidDataError LibraryError(const std::string& fallback) {
  std::string message = last_poppler_error.empty() ? fallback : last_poppler_error;
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  return InvalidDataError(message);
}

// Opens the document or throws: the password refusal for an encrypted file,
// the damage refusal when poppler cannot read it.
std::unique_ptr<poppler::document> OpenDocument(const std::string& path) {
  EnsureErrorCapture();
  last_poppler_error.clear();
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path));
  if (!doc) {
    throw OfficeText::Broken(path, std::make_exception_ptr(LibraryError("the file could not be read as a PDF")));
  }
  if (doc->is_locked()) {
    throw PdfText::PasswordRefusal(path, std::make_exception_ptr(InvalidDataError("the document is encrypted")));
  }
  return doc;
}

std::unique_ptr<poppler::page> OpenPage(poppler::document& doc, const std::string& path, int index) {
  last_poppler_error.clear();
  std::unique_ptr<poppler::page> page(doc.create_page(index));
  if (!page) {
    throw OfficeText::Broken(
        path, std::make_exception_ptr(LibraryError("page " + std::to_string(index + 1) + " could not be read")));
  }
  return page;
}

std::string Utf8(const poppler::ustring& text) {
  poppler::byte_array bytes = text.to_utf8();
  return std::string(bytes.begin(), bytes.end());
}

bool IsWhiteSpace(unsigned short u) {
  return (u >= 0x09 && u <= 0x0D) || u == 0x20 || u == 0x85 || u == 0xA0 || u == 0x1680 ||
         (u >= 0x2000 && u <= 0x200A) || u == 0x2028 || u == 0x2029 || u == 0x202F || u == 0x205F || u == 0x3000;
}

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
      doc_ = OpenDocument(path_);
      pages_ = doc_->pages();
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
      std::unique_ptr<poppler::page> page = OpenPage(*doc_, path_, page_);
      lines_.clear();
      PdfText::PageLines(Utf8(page->text(poppler::rectf(), poppler::page::raw_order_layout)), lines_);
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
  std::unique_ptr<poppler::document> doc_;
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
  std::unique_ptr<poppler::document> doc;
  try {
    doc = OpenDocument(path);
    int pages = doc->pages();
    for (int i = 0; i < pages; ++i) {
      std::unique_ptr<poppler::page> page = OpenPage(*doc, path, i);
      for (const poppler::text_box& box : page->text_list()) {
        poppler::ustring text = box.text();
        for (unsigned short u : text)
          if (!IsWhiteSpace(u)) return std::nullopt;
      }
    }
  } catch (const OfficeRejectedException& refusal) {
    return refusal;
  }
  return NoTextRefusal(path);
}

}  // namespace tarnik::core::documents
