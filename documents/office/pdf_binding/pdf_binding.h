// The few calls of the PDF library that PDF text needs, as a plain C table.
// The library and the dozen shared libraries it brings are loaded only when
// a PDF is opened (pdf_binding_loader.h), so a run that never meets one does
// not pay for them at start-up; the table is all that crosses between the
// program and the small module that links the library.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Outcome of a call, in the order the callers tell them apart.
enum ZktPdfStatus : int32_t {
  kZktPdfOk = 0,
  // The library could not read the document or the page; the message is the
  // library's last error report (possibly empty).
  kZktPdfUnreadable = 1,
  // The document is encrypted.
  kZktPdfLocked = 2,
  kZktPdfOutOfMemory = 3,
  // Any other failure inside the library; the message is its text.
  kZktPdfFailed = 4,
};

struct ZktPdfBinding {
  // kZktPdfBindingAbi of the module's build; a table of another layout is refused.
  uint32_t abi;
  // Opens a document: a handle, or null with the status and a message.
  void* (*open)(const char* path, int32_t* status, char** message);
  int32_t (*pages)(void* document);
  // Page `index` (0-based) as text in content order, UTF-8, paragraph breaks
  // as single line breaks; a status, with the text or a message.
  int32_t (*page_text)(void* document, int32_t index, char** text, size_t* size, char** message);
  // The text values of every letter of page `index` run together, as UTF-16 units.
  int32_t (*page_letters)(void* document, int32_t index, uint16_t** units, size_t* count, char** message);
  void (*close)(void* document);
  // Releases what the calls above handed out (texts, units, messages).
  void (*release)(void* memory);
};

// The module's one exported symbol.
const ZktPdfBinding* zkt_pdf_binding(void);
}

inline constexpr uint32_t kZktPdfBindingAbi = 1;
inline constexpr const char* kZktPdfBindingSymbol = "zkt_pdf_binding";
