// Safe reads and atomic rewrites of small files that a user controls
// (settings, allow lists, ignore files). The path may name anything: a
// folder, a pipe that would block an open, a device that never ends, a huge
// file or a chain of symbolic links. Reads never block and never read past a
// size limit; rewrites go through a temporary file and a rename.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/posix_file.h"

namespace tarnik::core {

enum class SmallFileState : int32_t {
  Missing = 0,     // empty path, nothing there, or a link whose final target is missing
  Readable = 1,    // a regular file within the limit that opened for reading
  Unreadable = 2,  // something is there but cannot be read as a small file
};

class SmallFile {
 public:
  // The limit every caller passes.
  static constexpr int64_t kLimit = 16 * 1024 * 1024;

  // An open read-only descriptor with the length it had when opened.
  class Stream {
   public:
    Stream(int fd, int64_t length) : file_(fd), length_(length) {}

    int Fd() const { return file_.Fd(); }
    int64_t Length() const { return length_; }
    void Close() { file_.Close(); }
    // Gives up ownership of the descriptor.
    int Release() { return file_.Release(); }

   private:
    PosixFile file_;
    int64_t length_;
  };

  struct RegularStatus {
    bool Known = false;
    bool Regular = false;
    bool operator==(const RegularStatus&) const = default;
  };

  static std::optional<std::vector<std::byte>> TryReadBytes(const std::string& path, int64_t maxBytes);
  static std::optional<std::string> TryReadText(const std::string& path, int64_t maxBytes);
  static std::optional<std::vector<std::string>> TryReadLines(const std::string& path, int64_t maxBytes);
  // IoError "Cannot read the file: <path>" when the Try form gives nothing.
  static std::string ReadText(const std::string& path, int64_t maxBytes);
  static std::vector<std::string> ReadLines(const std::string& path, int64_t maxBytes);

  static SmallFileState StateOf(const std::string& path, int64_t maxBytes);
  // The text, nothing for a missing file, or IoError for a file that is
  // there but unusable, so that it is never replaced by defaults.
  static std::optional<std::string> ReadForUpdate(const std::string& path, int64_t maxBytes);
  // Replaces the content of the link chain's final target with text as
  // UTF-8 without byte-order mark, keeping the target's permission bits.
  static void WriteText(const std::string& path, std::string_view text, int64_t maxBytes);
  static void DeleteQuietly(const std::string& path);

  static std::string FinalTarget(const std::string& path);
  static bool EntryExists(const std::string& path);
  static std::optional<Stream> OpenRegular(const std::string& path, int64_t maxBytes);
  // open(2) with O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC; -1 on failure.
  static int OpenWithoutWaiting(const std::string& path);
  static RegularStatus IsRegular(int fd);
  static bool LooksLikeDevice(const std::string& path);

  // Bytes to text: a UTF-8, UTF-16 or UTF-32 byte-order mark is honoured and
  // removed, otherwise UTF-8; ill-formed sequences become U+FFFD.
  static std::string Decode(std::span<const std::byte> bytes);
  // Splits at "\r\n", "\n" and "\r"; a final line end adds no empty line.
  static std::vector<std::string> SplitLines(std::string_view text);
};

}  // namespace tarnik::core
