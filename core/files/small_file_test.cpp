/*
 * Checks SmallFile against real files, folders, links, pipes and devices: how an entry is
 * classified and read, how bytes become text and lines, and how a write replaces the old content
 * or refuses to. Several write tests also list the folder, so a temporary file left behind fails
 * them. Calls that depend on permissions go through AsUnprivileged, because root passes most
 * permission checks. The umask and the file-size limit belong to the whole process, so they are
 * changed only around the call under test.
 */
#include "core/files/small_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "runtime/errors.h"
#include "runtime/scratch_dir.h"

namespace tarnik::core {
namespace {

namespace fs = std::filesystem;

std::span<const std::byte> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

// Directory order is unspecified, hence the sort. Names that start with a dot are included, so a
// hidden temporary file shows up.
std::vector<std::string> EntriesOf(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Follows links to the target. The mask drops the file type and keeps the permission, set-id and
// sticky bits: 0100644 becomes 0644.
mode_t ModeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

constexpr const char* kNoReachableFolder =
    "no folder for test files that every user can enter (the test acts as an unprivileged user)";

// Runs fn on a thread whose own credentials are those of an unprivileged
// user, so permission checks apply even when the tests run as root. The raw
// system calls change only the calling thread, and the saved id lets it
// switch back before the thread ends.
void AsUnprivileged(const std::function<void()>& fn) {
  // An exception leaving the thread function would end the process, so it is carried out and
  // rethrown after the join.
  std::exception_ptr failure;
  std::thread worker([&] {
    if (::geteuid() == 0) {
      // The group goes first: once the effective user is no longer 0, the thread may not change
      // its group. Each -1 leaves the real and saved ids alone.
      ASSERT_EQ(::syscall(SYS_setresgid, -1, 65534, -1), 0);
      ASSERT_EQ(::syscall(SYS_setresuid, -1, 65534, -1), 0);
    }
    try {
      fn();
    } catch (...) {
      failure = std::current_exception();
    }
    // The real id is still 0 after the switch. The user is restored first, because restoring the
    // group needs its privilege.
    if (::getuid() == 0) {
      ::syscall(SYS_setresuid, -1, 0, -1);
      ::syscall(SYS_setresgid, -1, 0, -1);
    }
  });
  worker.join();
  if (failure) std::rethrow_exception(failure);
}

// The pipe has no writer, so a plain blocking open for reading would hang on it, and /dev/zero
// would never reach an end.
TEST(SmallFile, StateOfEveryKindOfEntryAnswersWithoutBlocking) {
  ScratchDir dir;
  std::string file = dir.Write("a.txt", "hello");
  std::string folder = dir.Mkdir("folder");
  std::string fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  std::string socket_path = dir / "sock";
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The copy stops one byte short of a zeroed buffer, so the name stays terminated. The length
  // check below keeps a cut name from being bound.
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  bool have_socket = socket_path.size() < sizeof addr.sun_path &&
                     ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  std::string exact = dir / "exact";
  fs::resize_file(dir.Write("exact"), SmallFile::kLimit);  // sparse: cheap to make
  std::string over = dir / "over";
  fs::resize_file(dir.Write("over"), SmallFile::kLimit + 1);
  fs::create_symlink(file, dir / "link");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  fs::create_symlink(dir / "loop2", dir / "loop1");
  fs::create_symlink(dir / "loop1", dir / "loop2");
  fs::create_symlink(folder, dir / "folder-link");

  // Missing covers names that lead nowhere: an absent parent, a regular file used as a folder, a
  // link to nothing. A link loop is Unreadable, because following it fails without showing that
  // nothing is there.
  struct Case {
    std::string path;
    SmallFileState want;
  } cases[] = {
      {"", SmallFileState::Missing},
      {dir / "absent", SmallFileState::Missing},
      {dir / "absent/below", SmallFileState::Missing},
      {dir / "a.txt/below", SmallFileState::Missing},
      {file, SmallFileState::Readable},
      {dir / "link", SmallFileState::Readable},
      {dir / "dangling", SmallFileState::Missing},
      {dir / "loop1", SmallFileState::Unreadable},
      {folder, SmallFileState::Unreadable},
      {dir / "folder-link", SmallFileState::Unreadable},
      {fifo, SmallFileState::Unreadable},
      {"/dev/zero", SmallFileState::Unreadable},
      {"/dev/null", SmallFileState::Unreadable},
      {exact, SmallFileState::Readable},
      {over, SmallFileState::Unreadable},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SmallFile::StateOf(c.path, SmallFile::kLimit), c.want) << c.path;
    EXPECT_EQ(SmallFile::TryReadBytes(c.path, SmallFile::kLimit).has_value(), c.want == SmallFileState::Readable)
        << c.path;
  }
  if (have_socket) {
    EXPECT_EQ(SmallFile::StateOf(socket_path, SmallFile::kLimit), SmallFileState::Unreadable);
  }
  ::close(sock);
  EXPECT_EQ(SmallFile::TryReadBytes(exact, SmallFile::kLimit)->size(), static_cast<size_t>(SmallFile::kLimit));
  // The limit is the caller's: one byte over it is refused.
  EXPECT_EQ(SmallFile::StateOf(file, 4), SmallFileState::Unreadable);
  // "hello" has 5 bytes, so a limit of 5 still admits it: the limit is inclusive.
  EXPECT_EQ(SmallFile::StateOf(file, 5), SmallFileState::Readable);
}

// Mode 0200 gives nobody the read bit, so owner and other users fail alike. ReadForUpdate has to
// throw, since its empty answer stands for a file that does not exist.
TEST(SmallFile, FileWithoutReadPermissionIsUnreadable) {
  ScratchDir dir(ScratchDir::Placement::ReachableByEveryone);  // the other user must reach it
  if (dir.Path().empty()) GTEST_SKIP() << kNoReachableFolder;
  std::string file = dir.Write("secret", "x");
  ::chmod(file.c_str(), 0200);
  AsUnprivileged([&] {
    EXPECT_EQ(SmallFile::StateOf(file, SmallFile::kLimit), SmallFileState::Unreadable);
    EXPECT_THROW(SmallFile::ReadForUpdate(file, SmallFile::kLimit), IoError);
  });
}

TEST(SmallFile, ReadersOfAFolderAnswerNothingOrTheExactMessages) {
  ScratchDir dir;
  std::string folder = dir.Mkdir("settings.json");
  EXPECT_FALSE(SmallFile::TryReadText(folder, SmallFile::kLimit));
  EXPECT_FALSE(SmallFile::TryReadLines(folder, SmallFile::kLimit));
  auto message_of = [](const std::function<void()>& fn) {
    try {
      fn();
    } catch (const IoError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message_of([&] { SmallFile::ReadText(folder, SmallFile::kLimit); }), "Cannot read the file: " + folder);
  EXPECT_EQ(message_of([&] { SmallFile::ReadLines(folder, SmallFile::kLimit); }), "Cannot read the file: " + folder);
  EXPECT_EQ(message_of([&] { SmallFile::ReadForUpdate(folder, SmallFile::kLimit); }),
            "The file exists but cannot be read; it was left untouched: " + folder);
  EXPECT_EQ(message_of([&] { SmallFile::WriteText(folder, "{}", SmallFile::kLimit); }),
            "The file exists but cannot be read; it was left untouched: " + folder);
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(EntriesOf(dir.Path()), std::vector<std::string>{"settings.json"});

  EXPECT_EQ(SmallFile::ReadForUpdate(dir / "missing.json", SmallFile::kLimit), std::nullopt);
  EXPECT_EQ(message_of([&] { SmallFile::ReadText(dir / "missing.json", SmallFile::kLimit); }),
            "Cannot read the file: " + dir / "missing.json");
}

// Cases with zero bytes pass an explicit length, since a plain literal would stop at the first
// zero. Literals are split before an "a" because a hex escape would otherwise take it as another
// digit.
TEST(SmallFile, DecodesByteOrderMarksAndReplacesIllFormedBytes) {
  // The UTF-32LE mark FF FE 00 00 starts with the UTF-16LE mark FF FE, so the longer one has to be
  // recognised first. In the ill-formed UTF-8 rows each rejected byte becomes one EF BF BD: C3 28
  // gives one replacement and then "(".
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {"plain", "plain"},
      {"\xEF\xBB\xBFwith mark", "with mark"},
      {std::string("\xFF\xFE" "a\0\xE5\x65", 6), "a\xE6\x97\xA5"},                 // UTF-16LE a 日
      {std::string("\xFE\xFF\0a\x65\xE5", 6), "a\xE6\x97\xA5"},                    // UTF-16BE
      {std::string("\xFF\xFE\0\0" "a\0\0\0\x00\xF6\x01\0", 12), "a\xF0\x9F\x98\x80"},  // UTF-32LE a U+1F600
      {std::string("\0\0\xFE\xFF\0\0\0a", 8), "a"},                                // UTF-32BE
      {std::string("\xFF\xFE\x3D\xD8" "a\0", 6), "\xEF\xBF\xBD" "a"},                // lone high surrogate
      {std::string("\xFF\xFE" "a\0b", 5), "a\xEF\xBF\xBD"},                          // odd byte at the end
      {"a\xFFz", "a\xEF\xBF\xBDz"},
      {"\xC3\x28", "\xEF\xBF\xBD("},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},     // overlong
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(SmallFile::Decode(Bytes(c.bytes)), c.text) << c.bytes;
}

// A line end closes a line without opening another, so "\n" is one empty line. In "a\r\r\n" the
// first "\r" closes "a" and the remaining pair closes an empty line.
TEST(SmallFile, SplitsLinesAtEveryLineEnd) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"a\r\nb\rc\n", {"a", "b", "c"}},
      {"a\r\nb\rc", {"a", "b", "c"}},
      {"\n", {""}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r\r\n", {"a", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(SmallFile::SplitLines(c.text), c.lines) << c.text;

  ScratchDir dir;
  std::string file = dir.Write("lines", "\xEF\xBB\xBF" "a\r\nb\rc\n");
  EXPECT_EQ(SmallFile::ReadLines(file, SmallFile::kLimit), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(SmallFile::ReadText(file, SmallFile::kLimit), "a\r\nb\rc\n");
}

TEST(SmallFile, WriteTextCreatesAMissingFileAndReplacesAnExistingOne) {
  ScratchDir dir;
  std::string file = dir / "settings.json";
  SmallFile::WriteText(file, "{\"Language\": \"ja\"}", SmallFile::kLimit);
  EXPECT_EQ(ScratchDir::Read(file), "{\"Language\": \"ja\"}");
  // A rewrite goes through a new inode that is renamed over the old one.
  struct stat before, after;
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  SmallFile::WriteText(file, "日本語", SmallFile::kLimit);
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  // The old file still exists while its replacement is written, so the two inode numbers cannot
  // coincide.
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(ScratchDir::Read(file), "日本語");  // no byte-order mark
  SmallFile::WriteText(file, std::string("bad \xED\xA0\x80 end"), SmallFile::kLimit);
  EXPECT_EQ(ScratchDir::Read(file), "bad \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD end");
  EXPECT_EQ(EntriesOf(dir.Path()), std::vector<std::string>{"settings.json"});
}

// The umask strips bits from the mode a new file is created with: 0664 under 022 comes out as
// 0644. Keeping every mode therefore needs the bits set after creation.
TEST(SmallFile, WriteTextKeepsThePermissionBitsUnderAnyUmask) {
  ScratchDir dir;
  for (mode_t mask : {mode_t{077}, mode_t{022}, mode_t{0}}) {
    for (mode_t mode : {mode_t{0600}, mode_t{0644}, mode_t{0664}, mode_t{0751}}) {
      std::string file = dir.Write("f", "old");
      ASSERT_EQ(::chmod(file.c_str(), mode), 0);
      mode_t old_mask = ::umask(mask);
      SmallFile::WriteText(file, "new", SmallFile::kLimit);
      ::umask(old_mask);
      EXPECT_EQ(ModeOf(file), mode) << std::oct << "mode " << mode << " umask " << mask;
      EXPECT_EQ(ScratchDir::Read(file), "new");
    }
  }
}

TEST(SmallFile, WriteTextFollowsLinksToTheFinalTarget) {
  ScratchDir dir;
  std::string real = dir.Write("elsewhere/real.json", "old");
  fs::create_symlink("elsewhere/real.json", dir / "middle");  // relative target
  fs::create_symlink(dir / "middle", dir / "settings.json");
  // The relative target counts from the folder that holds the middle link, not from the current
  // directory.
  EXPECT_EQ(SmallFile::FinalTarget(dir / "settings.json"), dir / "elsewhere/real.json");
  EXPECT_EQ(SmallFile::FinalTarget(real), real);
  // Renaming over the given name would turn the link into a regular file, so the write has to land
  // at the end of the chain.
  SmallFile::WriteText(dir / "settings.json", "new", SmallFile::kLimit);
  EXPECT_TRUE(fs::is_symlink(dir / "settings.json"));
  EXPECT_TRUE(fs::is_symlink(dir / "middle"));
  EXPECT_EQ(ScratchDir::Read(real), "new");
  EXPECT_EQ(EntriesOf(dir / "elsewhere"), std::vector<std::string>{"real.json"});

  fs::create_symlink(dir / "loop-b", dir / "loop-a");
  fs::create_symlink(dir / "loop-a", dir / "loop-b");
  EXPECT_THROW(SmallFile::FinalTarget(dir / "loop-a"), IoError);
  EXPECT_THROW(SmallFile::WriteText(dir / "loop-a", "x", SmallFile::kLimit), IoError);
}

TEST(SmallFile, WriteTextNeverReplacesAFileThatCannotBeRead) {
  ScratchDir dir;
  std::string big = dir.Write("big.json", std::string(100, 'x'));
  // The new 5 bytes would fit the limit of 10, but the existing 100 do not, so the write is
  // refused and the content kept.
  EXPECT_THROW(SmallFile::WriteText(big, "small", 10), IoError);
  EXPECT_EQ(ScratchDir::Read(big), std::string(100, 'x'));
  std::string fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // A rename would succeed over a pipe and replace it with a regular file, so the kind of entry
  // has to be checked beforehand.
  EXPECT_THROW(SmallFile::WriteText(fifo, "x", SmallFile::kLimit), IoError);
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_EQ(EntriesOf(dir.Path()), (std::vector<std::string>{"big.json", "pipe"}));
}

TEST(SmallFile, AFailedWriteLeavesNoTemporaryFileAndTheOldContent) {
  ScratchDir dir;
  std::string file = dir.Write("settings.json", "old");
  // A file-size limit makes the write into the temporary file fail.
  ::signal(SIGXFSZ, SIG_IGN);
  // Past the limit the kernel sends SIGXFSZ, which ends the process by default; with it ignored,
  // the write fails with EFBIG instead.
  rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  rlimit small = old_limit;
  // Only the soft limit is lowered, so it can be raised again without privilege. The 1000 bytes
  // below cannot fit in 16.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // Checked only once the limit is back, because the limit also applies to other files this
  // process writes.
  bool threw = false;
  try {
    SmallFile::WriteText(file, std::string(1000, 'n'), SmallFile::kLimit);
  } catch (const IoError&) {
    threw = true;
  }
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  EXPECT_TRUE(threw);
  EXPECT_EQ(ScratchDir::Read(file), "old");
  EXPECT_EQ(EntriesOf(dir.Path()), std::vector<std::string>{"settings.json"});
}

TEST(SmallFile, InAReadOnlyFolderAWritableFileIsRewrittenInPlace) {
  ScratchDir dir(ScratchDir::Placement::ReachableByEveryone);  // the other user must reach it
  if (dir.Path().empty()) GTEST_SKIP() << kNoReachableFolder;
  std::string folder = dir.Mkdir("ro");
  std::string file = folder + "/settings.json";
  std::string fresh = folder + "/fresh.json";
  // The old text is longer than the new one, so a rewrite in place that did not truncate would
  // leave "new content".
  dir.Write("ro/settings.json", "old content");
  // Others may enter the folder but not create or rename entries in it, which rules out a
  // temporary file; owning the file still permits writing it.
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
  AsUnprivileged([&] {
    SmallFile::WriteText(file, "new", SmallFile::kLimit);
    // Without an existing file there is nothing to fall back to.
    EXPECT_THROW(SmallFile::WriteText(fresh, "x", SmallFile::kLimit), AccessDeniedError);
  });
  EXPECT_EQ(ScratchDir::Read(file), "new");
  EXPECT_EQ(EntriesOf(folder), std::vector<std::string>{"settings.json"});
}

// Only a lookup that shows nothing is there answers false. The link to itself cannot be resolved,
// so it counts as existing.
TEST(SmallFile, EntryExistsCountsWhatCannotBeToldAsExisting) {
  ScratchDir dir;
  dir.Write("f");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  fs::create_symlink(dir / "self", dir / "self");
  EXPECT_TRUE(SmallFile::EntryExists(dir / "f"));
  EXPECT_TRUE(SmallFile::EntryExists(dir.Path()));
  EXPECT_FALSE(SmallFile::EntryExists(dir / "absent"));
  EXPECT_FALSE(SmallFile::EntryExists(dir / "dangling"));
  EXPECT_TRUE(SmallFile::EntryExists(dir / "self"));
  EXPECT_TRUE(SmallFile::LooksLikeDevice("/dev/null"));
  EXPECT_FALSE(SmallFile::LooksLikeDevice(dir / "f"));
  EXPECT_EQ(SmallFile::IsRegular(-1), (SmallFile::RegularStatus{false, false}));
  SmallFile::DeleteQuietly(dir / "f");
  SmallFile::DeleteQuietly(dir / "absent");
  EXPECT_FALSE(fs::exists(dir / "f"));
}

}  // namespace
}  // namespace tarnik::core
