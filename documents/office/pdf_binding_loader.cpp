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
#include "runtime/posix_file.h"

namespace tarnik::core::documents {

// The module's bytes, embedded at build time (pdf_binding_module.cpp in the
// build folder).
extern const unsigned char kPdfBindingModule[];
extern const size_t kPdfBindingModuleSize;

namespace {

std::string LastLoadError() {
  const char* text = ::dlerror();
  return text != nullptr ? text : "unknown error";
}

// The module from an anonymous memory file: nothing is written to disk.
void* LoadFromMemory(std::span<const unsigned char> module, std::string& error) {
  // A loaded module keeps its own mapping: the file closes on every path.
  const PosixFile file(::memfd_create("zkt-pdf-binding", MFD_CLOEXEC));
  if (!file.IsOpen()) {
    error = std::string("memfd_create: ") + std::strerror(errno);
    return nullptr;
  }
  void* handle = nullptr;
  int write_error;
  file.WriteFull(module.data(), module.size(), write_error);
  if (write_error == 0) {
    const std::string path = "/proc/self/fd/" + std::to_string(file.Fd());
    handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) error = LastLoadError();
  } else {
    error = std::string("memfd: ") + std::strerror(write_error);
  }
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
  int write_error;
  PosixFile file(fd);
  file.WriteFull(module.data(), module.size(), write_error);
  file.Close();
  if (write_error == 0) {
    handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) error = LastLoadError();
  } else {
    error = path + ": " + std::strerror(write_error);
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
