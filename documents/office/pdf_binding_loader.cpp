#include "documents/office/pdf_binding_loader.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>

#include "runtime/errors.h"

namespace tarnik::core::documents {

// The module's bytes, embedded at build time (pdf_binding_module.cpp in the
// build folder).
extern const unsigned char kPdfBindingModule[];
extern const size_t kPdfBindingModuleSize;

namespace {

bool WriteAll(int fd, std::span<const unsigned char> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return true;
}

std::string LastLoadError() {
  const char* text = ::dlerror();
  return text != nullptr ? text : "unknown error";
}

// The module from an anonymous memory file: nothing is written to disk.
void* LoadFromMemory(std::span<const unsigned char> module, std::string& error) {
  const int fd = ::memfd_create("zkt-pdf-binding", MFD_CLOEXEC);
  if (fd < 0) {
    error = std::string("memfd_create: ") + std::strerror(errno);
    return nullptr;
  }
  void* handle = nullptr;
  if (WriteAll(fd, module)) {
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) error = LastLoadError();
  } else {
    error = std::string("memfd: ") + std::strerror(errno);
  }
  ::close(fd);  // a loaded module keeps its own mapping
  return handle;
}

// Where memory files cannot be loaded from: a temporary file, removed as
// soon as it is loaded.
void* LoadFromTemporaryFile(std::span<const unsigned char> module, std::string& error) {
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
  if (ec) {
    error = "no temporary folder: " + ec.message();
    return nullptr;
  }
  std::string path = (folder / "zkt-pdf-binding-XXXXXX.so").string();
  const int fd = ::mkstemps(path.data(), 3);
  if (fd < 0) {
    error = path + ": " + std::strerror(errno);
    return nullptr;
  }
  void* handle = nullptr;
  const bool written = WriteAll(fd, module);
  ::close(fd);
  if (written) {
    handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) error = LastLoadError();
  } else {
    error = path + ": " + std::strerror(errno);
  }
  ::unlink(path.c_str());
  return handle;
}

struct Loaded {
  const ZktPdfBinding* binding = nullptr;
  std::string error;
};

Loaded Load() {
  const std::span<const unsigned char> module(kPdfBindingModule, kPdfBindingModuleSize);
  std::string error;
  void* handle = LoadFromMemory(module, error);
  // The second way's failure is the one told: when both fail for want of
  // the library, they say the same; when memory files are refused, the
  // first says only that.
  if (handle == nullptr) handle = LoadFromTemporaryFile(module, error);
  if (handle == nullptr) return {nullptr, error};
  // The module stays loaded for the rest of the process.
  auto* entry = reinterpret_cast<const ZktPdfBinding* (*)()>(::dlsym(handle, kZktPdfBindingSymbol));
  const ZktPdfBinding* binding = entry != nullptr ? entry() : nullptr;
  if (binding == nullptr || binding->abi != kZktPdfBindingAbi) return {nullptr, "the PDF module does not match"};
  return {binding, {}};
}

}  // namespace

const ZktPdfBinding& PdfBindingLoader::Get() {
  static std::once_flag once;
  static Loaded loaded;
  std::call_once(once, [] { loaded = Load(); });
  if (loaded.binding == nullptr) throw UnsupportedError("PDF support could not be loaded: " + loaded.error);
  return *loaded.binding;
}

}  // namespace tarnik::core::documents
