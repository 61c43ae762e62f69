/*
 * Fills tables of function pointers for three compression libraries, either from a shared library
 * opened with dlopen or from the copies linked into the program. The Bind functions open a
 * candidate, look up its functions through a Binder and give the table up if a required one is
 * missing. The System functions run that once per process through a static Library and hand out a
 * pointer to the kept result, so a library found missing is not looked for again.
 */
#include "core/compression/native_compression.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tarnik::core {

namespace {

constexpr const char* kZlibNames[] = {"libz.so.1"};
// Debian and Ubuntu ship libbz2.so.1.0; other distributions only libbz2.so.1.
constexpr const char* kBzip2Names[] = {"libbz2.so.1.0", "libbz2.so.1"};
constexpr const char* kLzmaNames[] = {"liblzma.so.5"};

// The first name that loads wins, and later names are not tried even if its functions turn out to
// be missing. RTLD_NOW resolves the library's own symbols here, so one that cannot be resolved
// fails at this point and not in the middle of a later call. loaded_path receives the name as
// listed, not the full path of the file.
void* OpenFirst(std::span<const char* const> candidates, std::string* loaded_path) {
  for (const char* name : candidates) {
    // RTLD_LOCAL: the library's symbols must not become visible to (and
    // interpose on) anything else in the process.
    if (void* handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL)) {
      if (loaded_path) *loaded_path = name;
      return handle;
    }
  }
  return nullptr;
}

// Resolves every named function of a table; all or nothing.
class Binder {
 public:
  explicit Binder(void* handle) : handle_(handle) {}
  template <typename F>
  void Required(F& slot, const char* name) {
    // A miss leaves a null slot and marks the table incomplete for good; later successful lookups
    // do not undo it.
    slot = reinterpret_cast<F>(::dlsym(handle_, name));
    if (!slot) complete_ = false;
  }
  template <typename F>
  void Optional(F& slot, const char* name) {
    // A miss stays as nullptr without spoiling the table, so callers must test the slot before
    // calling through it.
    slot = reinterpret_cast<F>(::dlsym(handle_, name));
  }
  bool Complete() const { return complete_; }

 private:
  void* handle_;
  bool complete_ = true;
};

template <typename Api, typename Fill>
std::optional<Api> Bind(std::span<const char* const> candidates, std::string* loaded_path, Fill fill) {
  std::string path;
  void* handle = OpenFirst(candidates, &path);
  if (!handle) return std::nullopt;
  Api api{};
  Binder binder(handle);
  fill(binder, api);
  if (!binder.Complete()) {
    ::dlclose(handle);
    return std::nullopt;
  }
  api.is_system = true;
  // Written only on success, so a failed bind leaves the caller's string as it was.
  if (loaded_path) *loaded_path = path;
  // The handle stays open for the life of the process: tables are shared.
  return api;
}

// The process-wide slot of one library. table and path are written only inside call_once and stay
// unchanged afterwards, so the pointer from Get remains valid and can be read without a lock.
// binds is atomic because BindCount reads it without passing through call_once.
template <typename Api>
struct Library {
  std::once_flag once;
  std::optional<Api> table;
  std::string path;
  std::atomic<int> binds{0};

  template <typename BindFn>
  const Api* Get(BindFn bind) {
    std::call_once(once, [&] {
      binds.fetch_add(1, std::memory_order_relaxed);
      table = bind(&path);
      if (!table) path.clear();
    });
    return table ? &*table : nullptr;
  }
};

// The static is built on the first call, with initialisation that C++ makes thread-safe, and the
// binding, the path and the count all go through this one instance.
Library<ZlibApi>& ZlibLibrary() {
  static Library<ZlibApi> library;
  return library;
}
Library<Bzip2Api>& Bzip2Library() {
  static Library<Bzip2Api> library;
  return library;
}
Library<LzmaApi>& LzmaLibrary() {
  static Library<LzmaApi> library;
  return library;
}

}  // namespace


std::span<const char* const> NativeCompression::Candidates(std::string_view import_name) {
  if (import_name == "libz") return kZlibNames;
  if (import_name == "libbz2") return kBzip2Names;
  if (import_name == "liblzma") return kLzmaNames;
  return {};
}

std::optional<ZlibApi> NativeCompression::BindZlib(std::span<const char* const> candidates, std::string* loaded_path) {
  return Bind<ZlibApi>(candidates, loaded_path, [](Binder& b, ZlibApi& api) {
    // inflateInit2 is a macro in zlib.h; the exported function has the trailing underscore and
    // also takes the version string and the stream size.
    b.Required(api.InflateInit2, "inflateInit2_");
    b.Required(api.Inflate, "inflate");
    b.Required(api.InflateReset, "inflateReset");
    b.Required(api.InflateEnd, "inflateEnd");
  });
}

std::optional<Bzip2Api> NativeCompression::BindBzip2(std::span<const char* const> candidates,
                                                     std::string* loaded_path) {
  return Bind<Bzip2Api>(candidates, loaded_path, [](Binder& b, Bzip2Api& api) {
    // The compress functions are required as well, so a library that can only decode gives no
    // table.
    b.Required(api.DecompressInit, "BZ2_bzDecompressInit");
    b.Required(api.Decompress, "BZ2_bzDecompress");
    b.Required(api.DecompressEnd, "BZ2_bzDecompressEnd");
    b.Required(api.CompressInit, "BZ2_bzCompressInit");
    b.Required(api.Compress, "BZ2_bzCompress");
    b.Required(api.CompressEnd, "BZ2_bzCompressEnd");
  });
}

std::optional<LzmaApi> NativeCompression::BindLzma(std::span<const char* const> candidates, std::string* loaded_path) {
  return Bind<LzmaApi>(candidates, loaded_path, [](Binder& b, LzmaApi& api) {
    b.Required(api.StreamDecoder, "lzma_stream_decoder");
    b.Optional(api.StreamDecoderMt, "lzma_stream_decoder_mt");
    b.Required(api.AloneDecoder, "lzma_alone_decoder");
    b.Required(api.Code, "lzma_code");
    b.Required(api.End, "lzma_end");
    b.Optional(api.StreamEncoderMt, "lzma_stream_encoder_mt");
    b.Required(api.EasyEncoder, "lzma_easy_encoder");
    b.Required(api.LzmaPreset, "lzma_lzma_preset");
    b.Required(api.AloneEncoder, "lzma_alone_encoder");
  });
}

const ZlibApi* NativeCompression::SystemZlib() {
  return ZlibLibrary().Get([](std::string* path) { return BindZlib(kZlibNames, path); });
}
const Bzip2Api* NativeCompression::SystemBzip2() {
  return Bzip2Library().Get([](std::string* path) { return BindBzip2(kBzip2Names, path); });
}
const LzmaApi* NativeCompression::SystemLzma() {
  return LzmaLibrary().Get([](std::string* path) { return BindLzma(kLzmaNames, path); });
}

const ZlibApi& NativeCompression::BuiltinZlib() {
  static const ZlibApi api{&::inflateInit2_, &::inflate, &::inflateReset, &::inflateEnd, false};
  return api;
}

const Bzip2Api& NativeCompression::BuiltinBzip2() {
  static const Bzip2Api api{&::BZ2_bzDecompressInit, &::BZ2_bzDecompress, &::BZ2_bzDecompressEnd,
                            &::BZ2_bzCompressInit,   &::BZ2_bzCompress,   &::BZ2_bzCompressEnd,
                            false};
  return api;
}

const LzmaApi& NativeCompression::BuiltinLzma() {
  static const LzmaApi api{&::lzma_stream_decoder, &::lzma_stream_decoder_mt, &::lzma_alone_decoder,
                           &::lzma_code,           &::lzma_end,               &::lzma_stream_encoder_mt,
                           &::lzma_easy_encoder,   &::lzma_lzma_preset,       &::lzma_alone_encoder,
                           false};
  return api;
}

std::string NativeCompression::LoadedPath(std::string_view import_name) {
  // Binding first makes the read of the path ordered after its write.
  if (import_name == "libz") return SystemZlib() ? ZlibLibrary().path : std::string();
  if (import_name == "libbz2") return SystemBzip2() ? Bzip2Library().path : std::string();
  if (import_name == "liblzma") return SystemLzma() ? LzmaLibrary().path : std::string();
  return {};
}

int NativeCompression::BindCount(std::string_view import_name) {
  // Reads the counter without binding, so asking does not change the answer.
  if (import_name == "libz") return ZlibLibrary().binds.load();
  if (import_name == "libbz2") return Bzip2Library().binds.load();
  if (import_name == "liblzma") return LzmaLibrary().binds.load();
  return 0;
}

}  // namespace tarnik::core
