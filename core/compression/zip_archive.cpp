/*
 * Opens ZIP archives through libzip, lists their entries and streams single members. Both ways of
 * opening end in FromDescriptor, which hands a descriptor to libzip; the constructor then reads
 * the whole directory into a vector, plus a map from name to position. OpenEntry gives out streams
 * that share ownership of the libzip handle with the archive object. Error codes are sorted into
 * I/O errors, failed member checks and invalid data, and the texts are put together here with an
 * optional lead.
 */
#include "core/compression/zip_archive.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>

#include "runtime/ascii.h"
#include "runtime/errno_error.h"
#include "runtime/posix_file.h"

namespace tarnik::core {

namespace {

std::string ZipErrorText(int code) {
  // A failed zip_fdopen leaves a bare code and no archive to ask, so a temporary error object
  // supplies the text. The text is copied before zip_error_fini, which may free it.
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

bool IsIoCode(int code) { return code == ZIP_ER_READ || code == ZIP_ER_SEEK || code == ZIP_ER_OPEN; }

// libzip checks a member's length and CRC when its end is read; these are
// the codes of that check.
bool IsCheckCode(int code) { return code == ZIP_ER_CRC || code == ZIP_ER_INCONS; }

// ZipEntryCheckError derives from InvalidDataError, so a handler for the latter also receives
// failed checks, but not I/O errors.
[[noreturn]] void Raise(int code, const std::string& message) {
  if (IsIoCode(code)) throw IoError(message);
  if (IsCheckCode(code)) throw ZipEntryCheckError(message);
  throw InvalidDataError(message);
}

// What leads a message about the archive at `path`.
std::string ArchiveLead(const std::string& path, bool bare) {
  if (bare) return {};
  return path.empty() ? "zip: " : "zip: " + path + ": ";
}

// Holds its own reference to the libzip handle, since an open member is unusable once its archive
// is discarded. The destructor closes the member before archive_ lets go of that reference.
class EntryStream final : public InputStream {
 public:
  EntryStream(std::shared_ptr<zip> archive, const ZipArchive::Entry& entry, bool bare, bool check_length)
      : archive_(std::move(archive)),
        name_(entry.Name),
        lead_((bare ? "" : "zip: ") + entry.Name + ": "),
        expected_(entry.Size),
        check_length_(check_length) {
    file_ = zip_fopen_index(archive_.get(), entry.Index, 0);
    if (file_ == nullptr) {
      zip_error_t* error = zip_get_error(archive_.get());
      const int code = zip_error_code_zip(error);
      // The message is built before zip_error_clear, because the text belongs to the error.
      // Clearing keeps this failure from lingering on the shared handle.
      const std::string message = lead_ + zip_error_strerror(error);
      zip_error_clear(archive_.get());
      Raise(code, message);
    }
  }
  ~EntryStream() override { Close(); }

  size_t Read(std::span<std::byte> destination) override {
    if (file_ == nullptr) throw ObjectDisposedError("Cannot access a closed stream: ZipArchive entry " + name_);
    if (destination.empty()) return 0;
    const zip_int64_t n = zip_fread(file_, destination.data(), destination.size());
    if (n < 0) {
      zip_error_t* error = zip_file_get_error(file_);
      Raise(zip_error_code_zip(error), lead_ + zip_error_strerror(error));
    }
    // The running total is checked on each read. With 100 bytes recorded, a member that stops at
    // 80 throws on the read that returns 0; one that reaches 101 throws at once, and as its full
    // length is not known by then, the message says "or more".
    read_ += n;
    // libzip checks the CRC but lets a deflated member end early unnoticed.
    if (check_length_ && ((n == 0 && read_ != expected_) || read_ > expected_))
      throw ZipEntryCheckError(lead_ + "the member holds " + std::to_string(read_) +
                               (read_ > expected_ ? " bytes or more" : " bytes") + ", the archive records " +
                               std::to_string(expected_));
    return static_cast<size_t>(n);
  }

  void Close() override {
    if (file_ != nullptr) zip_fclose(file_);
    file_ = nullptr;
  }

 private:
  std::shared_ptr<zip> archive_;
  std::string name_;
  std::string lead_;
  int64_t expected_;
  bool check_length_;
  int64_t read_ = 0;
  zip_file_t* file_ = nullptr;
};

}  // namespace

std::unique_ptr<ZipArchive> ZipArchive::Open(const std::string& path, const Options& options) {
  PosixFile file = PosixFile::Open(path, O_RDONLY | O_CLOEXEC);
  if (!file.IsOpen()) ThrowCouldNotOpen(errno, path);
  return FromDescriptor(file.Release(), path, options);
}

std::unique_ptr<ZipArchive> ZipArchive::OpenDescriptor(int fd, const Options& options) {
  // The duplicate shares its file offset with `fd`, so reading the archive can move the caller's
  // position too.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throw IoError(ArchiveLead({}, options.BareMessages) + std::strerror(errno));
  return FromDescriptor(copy, {}, options);
}

// Takes `fd`: libzip closes it with the archive, this closes it on failure.
std::unique_ptr<ZipArchive> ZipArchive::FromDescriptor(int fd, const std::string& path, const Options& options) {
  int code = 0;
  zip_t* raw = zip_fdopen(fd, ZIP_RDONLY, &code);
  if (raw == nullptr) {
    ::close(fd);
    const std::string message = ArchiveLead(path, options.BareMessages) + ZipErrorText(code);
    if (IsIoCode(code)) throw IoError(message);
    throw InvalidDataError(message);
  }
  // zip_discard closes the handle without writing. It runs when the last owner goes, be that the
  // archive or an entry stream, and also if the constructor throws.
  return std::unique_ptr<ZipArchive>(new ZipArchive(path, std::shared_ptr<zip>(raw, zip_discard), options));
}

ZipArchive::ZipArchive(std::string path, std::shared_ptr<zip> archive, const Options& options)
    : path_(std::move(path)), options_(options), archive_(std::move(archive)) {
  const zip_flags_t flags = options_.RawNames ? ZIP_FL_ENC_RAW : 0;
  const zip_int64_t count = zip_get_num_entries(archive_.get(), 0);
  // A negative count is taken as 0, since the cast would turn it into a huge size.
  entries_.reserve(static_cast<size_t>(count > 0 ? count : 0));
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive_.get(), static_cast<zip_uint64_t>(i), flags, &st) != 0 || st.name == nullptr) {
      zip_error_t* error = zip_get_error(archive_.get());
      const std::string message = ArchiveLead(path_, options_.BareMessages) + zip_error_strerror(error);
      zip_error_clear(archive_.get());
      throw InvalidDataError(message);
    }
    Entry entry;
    entry.Index = static_cast<uint64_t>(i);
    entry.Name = st.name;
    // libzip marks in `valid` which fields it filled in; a field without its bit is recorded as 0.
    entry.Size = (st.valid & ZIP_STAT_SIZE) ? static_cast<int64_t>(st.size) : 0;
    entry.CompressedSize = (st.valid & ZIP_STAT_COMP_SIZE) ? static_cast<int64_t>(st.comp_size) : 0;
    entry.Crc = (st.valid & ZIP_STAT_CRC) ? st.crc : 0;
    // A name that occurs twice keeps its first entry, as lookups by name do
    // in other ZIP readers.
    by_name_.emplace(entry.Name, entries_.size());
    // This must follow the emplace, which needs the name before it is moved away and the size
    // before the push: that size is the position this entry takes.
    entries_.push_back(std::move(entry));
  }
}

ZipArchive::~ZipArchive() = default;

const ZipArchive::Entry* ZipArchive::Find(std::string_view name) const {
  auto it = by_name_.find(std::string(name));
  // The pointer leads into entries_, which does not change after construction, so it holds for as
  // long as the archive object lives.
  return it == by_name_.end() ? nullptr : &entries_[it->second];
}

const ZipArchive::Entry* ZipArchive::FindFoldingCase(std::string_view name) const {
  // An exact match wins over order: with "a.txt" stored before "A.TXT", "A.TXT" finds the second,
  // while "A.Txt" finds the first.
  if (const Entry* exact = Find(name)) return exact;
  for (const Entry& entry : entries_)
    if (EqualsIgnoreAsciiCase(entry.Name, name)) return &entry;
  return nullptr;
}

std::unique_ptr<InputStream> ZipArchive::OpenEntry(const Entry& entry) const {
  // Index is a position in this archive, so `entry` must come from it. The stream copies what it
  // needs and does not refer to `entry` later.
  return std::make_unique<EntryStream>(archive_, entry, options_.BareMessages, options_.CheckLength);
}

}  // namespace tarnik::core
