/*
 * Wraps a libzip archive handle for read-only use and turns libzip failures into the project's
 * exceptions. The constructor opens the file and owns the handle until destruction; Entry maps a
 * part name to an index, which the size and name lookups and EntryStream take. An EntryStream
 * decompresses through the package's handle, so the package must outlive its reading. Read, seek
 * and open codes become IoError, other libzip codes InvalidDataError.
 */
#include "documents/office/zip_package.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>

#include "runtime/errors.h"

namespace tarnik::core::documents {

namespace {

std::string ZipErrorText(int code) {
  // The text is copied out before zip_error_fini, because the string belongs to the error object.
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

bool IsIoCode(int code) { return code == ZIP_ER_READ || code == ZIP_ER_SEEK || code == ZIP_ER_OPEN; }

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

ZipPackage::ZipPackage(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // errno is saved first, since building the message may overwrite it.
    int e = errno;
    std::string message = "Could not open '" + path + "': " + std::strerror(e);
    if (e == EACCES || e == EPERM) throw AccessDeniedError(message);
    throw IoError(message);
  }
  int code = 0;
  // From success on, the descriptor belongs to libzip and must not be closed here; only the
  // failure branch closes it.
  archive_ = zip_fdopen(fd, ZIP_RDONLY, &code);
  if (archive_ == nullptr) {
    ::close(fd);
    std::string message = ZipErrorText(code);
    if (IsIoCode(code)) throw IoError(message);
    throw InvalidDataError(message);
  }
}

ZipPackage::~ZipPackage() {
  if (archive_ != nullptr) zip_discard(archive_);
}

std::optional<uint64_t> ZipPackage::Entry(std::string_view name) const {
  zip_int64_t count = zip_get_num_entries(archive_, 0);
  std::optional<uint64_t> folded;
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* entry = zip_get_name(archive_, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (entry == nullptr) continue;
    std::string_view candidate(entry);
    if (candidate == name) return static_cast<uint64_t>(i);
    // A case-insensitive hit is only remembered, as an exact one may still follow. With
    // "Word/a.xml" at 0 and "word/a.xml" at 3, "word/a.xml" gives 3 and "WORD/A.XML" gives 0.
    if (!folded && candidate.size() == name.size()) {
      bool same = true;
      for (size_t k = 0; k < name.size() && same; ++k) same = Lower(candidate[k]) == Lower(name[k]);
      if (same) folded = static_cast<uint64_t>(i);
    }
  }
  return folded;
}

uint64_t ZipPackage::Size(uint64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  // Zero covers a failed lookup and an unrecorded size too, so it does not prove the entry empty.
  if (zip_stat_index(archive_, index, ZIP_FL_ENC_RAW, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) return 0;
  return st.size;
}

uint64_t ZipPackage::CompressedSize(uint64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive_, index, ZIP_FL_ENC_RAW, &st) != 0 || (st.valid & ZIP_STAT_COMP_SIZE) == 0) return 0;
  return st.comp_size;
}

std::string ZipPackage::Name(uint64_t index) const {
  const char* name = zip_get_name(archive_, index, ZIP_FL_ENC_RAW);
  return name == nullptr ? std::string() : std::string(name);
}

ZipPackage::EntryStream::EntryStream(ZipPackage& package, uint64_t index) : name_(package.Name(index)) {
  file_ = zip_fopen_index(package.archive_, index, 0);
  if (file_ == nullptr) {
    // This error object lives in the archive, so text and code are taken before zip_error_clear
    // resets it for later calls.
    zip_error_t* error = zip_get_error(package.archive_);
    std::string message = name_ + ": " + zip_error_strerror(error);
    int code = zip_error_code_zip(error);
    zip_error_clear(package.archive_);
    if (IsIoCode(code)) throw IoError(message);
    throw InvalidDataError(message);
  }
}

ZipPackage::EntryStream::~EntryStream() {
  if (file_ != nullptr) zip_fclose(file_);
}

size_t ZipPackage::EntryStream::Read(char* buffer, size_t size) {
  zip_int64_t n = zip_fread(file_, buffer, size);
  if (n < 0) {
    zip_error_t* error = zip_file_get_error(file_);
    std::string message = name_ + ": " + zip_error_strerror(error);
    if (IsIoCode(zip_error_code_zip(error))) throw IoError(message);
    throw InvalidDataError(message);
  }
  return static_cast<size_t>(n);
}

}  // namespace tarnik::core::documents
