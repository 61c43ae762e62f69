// The PDF binding module: poppler behind the plain table of pdf_binding.h.
// Built as a shared module of its own (never part of the program), so that
// poppler and what it needs are loaded only when a PDF is read. Nothing here
// decides what a PDF means to the program; it only calls poppler and reports.
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "documents/office/pdf_binding/pdf_binding.h"

namespace {

// poppler reports problems through one process-wide callback; each thread
// keeps the last message of its own work, and nothing goes to stderr.
thread_local std::string last_error;

void CaptureError(const std::string& message, void*) { last_error = message; }

void EnsureErrorCapture() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function(&CaptureError, nullptr); });
}

char* Copy(const char* data, size_t size) {
  char* copy = static_cast<char*>(std::malloc(size + 1));
  if (copy == nullptr) return nullptr;
  if (size > 0) std::memcpy(copy, data, size);
  copy[size] = '\0';
  return copy;
}

void Tell(char** message, const std::string& text) {
  if (message != nullptr) *message = Copy(text.data(), text.size());
}

// Runs `body`, turning what poppler may throw into a status and a message.
template <typename Body>
int32_t Guarded(char** message, Body body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return kZktPdfOutOfMemory;
  } catch (const std::exception& e) {
    Tell(message, e.what());
    return kZktPdfFailed;
  } catch (...) {
    Tell(message, "unknown error");
    return kZktPdfFailed;
  }
}

void* Open(const char* path, int32_t* status, char** message) {
  poppler::document* opened = nullptr;
  *status = Guarded(message, [&]() -> int32_t {
    EnsureErrorCapture();
    last_error.clear();
    std::unique_ptr<poppler::document> document(poppler::document::load_from_file(path));
    if (!document) {
      Tell(message, last_error);
      return kZktPdfUnreadable;
    }
    if (document->is_locked()) return kZktPdfLocked;
    opened = document.release();
    return kZktPdfOk;
  });
  return opened;
}

int32_t Pages(void* document) { return static_cast<poppler::document*>(document)->pages(); }

// Page `index`, or null with the library's last report in `message`.
std::unique_ptr<poppler::page> PageOf(void* document, int32_t index, char** message) {
  last_error.clear();
  std::unique_ptr<poppler::page> page(static_cast<poppler::document*>(document)->create_page(index));
  if (!page) Tell(message, last_error);
  return page;
}

int32_t PageText(void* document, int32_t index, char** text, size_t* size, char** message) {
  return Guarded(message, [&]() -> int32_t {
    std::unique_ptr<poppler::page> page = PageOf(document, index, message);
    if (!page) return kZktPdfUnreadable;
    const poppler::byte_array utf8 = page->text(poppler::rectf(), poppler::page::raw_order_layout).to_utf8();
    *text = Copy(utf8.data(), utf8.size());
    if (*text == nullptr) return kZktPdfOutOfMemory;
    *size = utf8.size();
    return kZktPdfOk;
  });
}

int32_t PageLetters(void* document, int32_t index, uint16_t** units, size_t* count, char** message) {
  return Guarded(message, [&]() -> int32_t {
    std::unique_ptr<poppler::page> page = PageOf(document, index, message);
    if (!page) return kZktPdfUnreadable;
    std::u16string all;
    for (const poppler::text_box& box : page->text_list()) {
      const poppler::ustring text = box.text();
      all.append(text.begin(), text.end());
    }
    *units = static_cast<uint16_t*>(std::malloc((all.size() + 1) * sizeof(uint16_t)));
    if (*units == nullptr) return kZktPdfOutOfMemory;
    if (!all.empty()) std::memcpy(*units, all.data(), all.size() * sizeof(uint16_t));
    *count = all.size();
    return kZktPdfOk;
  });
}

void Close(void* document) { delete static_cast<poppler::document*>(document); }

void Release(void* memory) { std::free(memory); }

constexpr ZktPdfBinding kBinding{kZktPdfBindingAbi, &Open, &Pages, &PageText, &PageLetters, &Close, &Release};

}  // namespace

extern "C" __attribute__((visibility("default"))) const ZktPdfBinding* zkt_pdf_binding(void) { return &kBinding; }
