/*
 * Exercises the descriptor classes on real files, pipes, packet sockets and named pipes, and
 * checks how errno values become exceptions. The interruption tests share one course:
 * InterruptingSignal installs the handler, BlockedCall runs the call on a second thread, and the
 * test signals that thread once the kernel shows it blocked. Only when it is blocked again does
 * the test supply what the call waits for, join, and look at the results. They are skipped where
 * /proc does not show blocked calls.
 */
#include "runtime/posix_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/cancellation.h"
#include "runtime/errno_error.h"
#include "runtime/errors.h"
#include "runtime/scratch_dir.h"

namespace tarnik {
namespace {

// Raised by the handler on the interrupted thread and polled by the test thread, hence atomic.
std::atomic<int> g_interruptions{0};

void CountInterruption(int) { g_interruptions.fetch_add(1); }

// SIGUSR1 runs a handler installed without SA_RESTART while it lives, so a
// blocked call it lands in returns EINTR (or the part it did) instead of
// going on by itself, as under a handler that does not ask for restarts.
class InterruptingSignal {
 public:
  InterruptingSignal() {
    struct sigaction action {};
    action.sa_handler = CountInterruption;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    ::sigaction(SIGUSR1, &action, &previous_);
    g_interruptions.store(0);
  }
  // Puts the former action back. The tests declare this object before their BlockedCall, so it
  // goes last and no signal can meet the default action, which would end the process.
  ~InterruptingSignal() { ::sigaction(SIGUSR1, &previous_, nullptr); }

 private:
  struct sigaction previous_ {};
};

// The system call thread `tid` is blocked in, as the kernel shows it: -1
// while it runs, -2 when the kernel does not show it.
long BlockedIn(pid_t tid) {
  // The first word of this file is the number of the system call, or "running" for a thread that
  // is not blocked.
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  if (!in) return -2;
  std::string first;
  in >> first;
  // Nothing readable counts as not blocked, so WaitBlocked simply looks again.
  if (first.empty() || first == "running") return -1;
  return std::stol(first);
}

// Asks about the calling thread, which surely exists; which number comes back does not matter,
// only that the file opens.
bool KernelShowsBlockedCalls() { return BlockedIn(static_cast<pid_t>(::syscall(SYS_gettid))) != -2; }

// Runs `call` on a thread of its own, and once that thread is blocked in
// one of `syscalls`, interrupts it and waits until it is blocked there
// again: the call was repeated rather than given up. False when the thread
// finished instead.
class BlockedCall {
 public:
  template <typename Call>
  explicit BlockedCall(Call call)
      : thread_([this, call]() mutable {
          // Published before the call starts, because WaitBlocked needs the id to find this thread
          // under /proc.
          tid_.store(static_cast<pid_t>(::syscall(SYS_gettid)));
          call();
          // Set only after the call returned; it is what ends WaitBlocked when the call gave up
          // instead of blocking again.
          done_.store(true);
        }) {}
  ~BlockedCall() {
    // Destroying a std::thread that is still joinable ends the program, so a test that did not
    // reach Join is covered here.
    if (thread_.joinable()) thread_.join();
  }

  bool InterruptAndSeeItRepeated(std::initializer_list<long> syscalls) {
    if (!WaitBlocked(syscalls)) return false;
    // Taken before the signal is sent; read afterwards, it could already include this interruption
    // and the wait below would never end.
    const int before = g_interruptions.load();
    ::pthread_kill(thread_.native_handle(), SIGUSR1);
    while (g_interruptions.load() == before) std::this_thread::yield();
    // The count rises inside the handler, when the first system call has been left, so finding the
    // thread blocked from here on means that the call was made anew.
    return WaitBlocked(syscalls);
  }
  // Results that the call stores in the test's variables may be read only after this.
  void Join() { thread_.join(); }

 private:
  bool WaitBlocked(std::initializer_list<long> syscalls) {
    while (tid_.load() == 0) std::this_thread::yield();
    for (;;) {
      // Checked on each turn, since a finished thread would never show up as blocked and the loop
      // would not end.
      if (done_.load()) return false;
      const long in = BlockedIn(tid_.load());
      for (long call : syscalls)
        if (in == call) return true;
      std::this_thread::yield();
    }
  }

  // Both flags come before thread_ because members are initialised in this order, and the new
  // thread may write to them at once.
  std::atomic<pid_t> tid_{0};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// Both ends of a pipe, each owned, so that a test leaving early through ASSERT closes them.
struct Pipe {
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw IoError("pipe");
    read = PosixFile(fds[0]);
    write = PosixFile(fds[1]);
  }
  PosixFile read;
  PosixFile write;
};

std::string WriteScratchFile(const ScratchDir& dir, const std::string& name, const std::string& bytes) {
  const std::string path = dir / name;
  // The stream is a temporary, flushed and closed at the end of this statement, so the bytes are
  // in the file before its path is returned.
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

TEST(PosixFile, PositionalReadsStopAtTheEndOnly) {
  ScratchDir dir;
  const std::string text = "0123456789abcdefghij";
  PosixFile file = PosixFile::OpenRead(WriteScratchFile(dir, "twenty", text));
  // want is what the file holds in that range, exact whether TryReadExactly succeeds. Of 10 bytes
  // asked at 15 only 5 exist, so "fghij" comes back and exact is false; at 40, past the end, the
  // count is 0 and no error is reported.
  struct Case {
    int64_t offset;
    size_t size;
    std::string want;
    bool exact;
  } cases[] = {
      {0, 20, text, true},    {5, 4, "5678", true},         {15, 10, "fghij", false},
      {20, 3, "", false},     {40, 3, "", false},           {19, 1, "j", true},
      {0, 0, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.size));
    std::string buffer(c.size, '\0');
    // Starts at a value no success leaves behind, so that the check for 0 proves the call set it.
    int error = -1;
    EXPECT_EQ(file.ReadFullAt(c.offset, buffer.data(), c.size, error), c.want.size());
    EXPECT_EQ(error, 0);
    EXPECT_EQ(buffer.substr(0, c.want.size()), c.want);
    EXPECT_EQ(file.ReadAt(c.offset, buffer.data(), c.size, "twenty"), c.want.size());
    EXPECT_EQ(file.TryReadExactly(c.offset, buffer.data(), c.size), c.exact);
    const ssize_t once = file.ReadSomeAt(c.offset, buffer.data(), c.size);
    EXPECT_EQ(once, static_cast<ssize_t>(c.want.size()));
  }
  char byte;
  EXPECT_FALSE(file.TryReadExactly(-1, &byte, 1));
  EXPECT_FALSE(PosixFile().TryReadExactly(0, &byte, 1));
  // Positional reads never move the file position.
  EXPECT_EQ(file.ReadSome(&byte, 1), 1);
  EXPECT_EQ(byte, '0');
}

TEST(PosixFile, SequentialReadsRepeatShortReadsToTheEnd) {
  // Each read of a packet socket returns one packet at most: three short
  // reads, then the end.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  PosixFile reader(fds[0]);
  PosixFile writer(fds[1]);
  for (std::string_view packet : {"abc", "de", "f"}) ASSERT_EQ(::write(writer.Fd(), packet.data(), packet.size()), static_cast<ssize_t>(packet.size()));
  // Makes the end visible after the last packet; otherwise ReadFull, with room for 16 bytes, would
  // go on waiting.
  ASSERT_EQ(::shutdown(writer.Fd(), SHUT_WR), 0);
  char buffer[16] = {};
  // A packet socket drops what did not fit: "c" is lost with this read, so ReadFull below gets
  // "de" and "f", 3 bytes in two reads.
  EXPECT_EQ(reader.ReadSome(buffer, 2), 2);
  EXPECT_EQ(std::string(buffer, 2), "ab");
  int error = -1;
  EXPECT_EQ(reader.ReadFull(buffer, sizeof buffer, error), 3u);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(std::string(buffer, 3), "def");
  EXPECT_EQ(reader.ReadSome(buffer, sizeof buffer), 0);
}

TEST(PosixFile, FailuresKeepWhatWasDoneAndNameTheFile) {
  // A pipe that takes no more without waiting: the write stops with the
  // count it got through and the reason.
  Pipe pipe;
  ASSERT_EQ(::fcntl(pipe.write.Fd(), F_SETFL, O_NONBLOCK), 0);
  const int capacity = ::fcntl(pipe.write.Fd(), F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  // Twice what the pipe holds, so the write must stop halfway: with a capacity of 65536, that
  // count is returned out of 131072 together with EAGAIN.
  std::vector<char> bytes(static_cast<size_t>(capacity) * 2, 'x');
  int error = 0;
  EXPECT_EQ(pipe.write.WriteFull(bytes.data(), bytes.size(), error), static_cast<size_t>(capacity));
  EXPECT_EQ(error, EAGAIN);

  ScratchDir dir;
  const std::string path = WriteScratchFile(dir, "some", "abc");
  // Each descriptor is opened for the wrong direction, so reading the one and writing the other
  // fails with EBADF whatever the rights of the user running the test.
  PosixFile write_only = PosixFile::Open(path, O_WRONLY | O_CLOEXEC);
  PosixFile read_only = PosixFile::OpenRead(path);
  char buffer[4];
  const std::string reason = std::strerror(EBADF);
  struct Case {
    std::string name;
    std::function<void()> call;
    std::string message;
  } cases[] = {
      {"ReadAt", [&] { write_only.ReadAt(0, buffer, 3, "the log"); }, "cannot read: the log (" + reason + ")"},
      {"WriteAll", [&] { read_only.WriteAll("x", 1, "the log"); }, "cannot write: the log (" + reason + ")"},
      {"WriteAt", [&] { read_only.WriteAt(2, "x", 1, "side file"); }, "cannot write: side file (" + reason + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "no failure";
    } catch (const AccessDeniedError&) {
      // AccessDeniedError is also an IoError, so its handler has to come first to tell the two
      // apart.
      ADD_FAILURE() << "not a denied access";
    } catch (const IoError& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
  }
  EXPECT_EQ(write_only.ReadFullAt(0, buffer, 3, error), 0u);
  EXPECT_EQ(error, EBADF);
  EXPECT_FALSE(write_only.TryReadExactly(0, buffer, 3));
}

TEST(PosixFile, PositionalWritesLandWhereAsked) {
  ScratchDir dir;
  const std::string path = WriteScratchFile(dir, "target", "..........");
  PosixFile file = PosixFile::Open(path, O_RDWR | O_CLOEXEC);
  ASSERT_TRUE(file.IsOpen());
  file.WriteAt(2, "ab", 2, "target");
  int error = -1;
  // Starts 2 bytes past the end of the 10-byte file: bytes 10 and 11 become zeros and the length
  // grows to 14.
  EXPECT_EQ(file.WriteFullAt(12, "cd", 2, error), 2u);
  EXPECT_EQ(error, 0);
  file.WriteAll("XY", 2, "target");  // at the file position, the start
  std::string back(14, '\0');
  EXPECT_EQ(file.ReadAt(0, back.data(), back.size(), "target"), 14u);
  // The length is given because the text contains zero bytes, at which a plain C string would end.
  EXPECT_EQ(back, std::string("XYab......\0\0cd", 14));
  EXPECT_EQ(file.LengthOrNegative(), 14);
}

TEST(PosixFile, InterruptedReadIsRepeated) {
  if (!KernelShowsBlockedCalls()) GTEST_SKIP() << "the kernel does not show blocked calls";
  InterruptingSignal signal;
  Pipe pipe;
  char buffer[8] = {};
  // Neither a count nor the -1 of a failure, so a value the thread never stored stands out.
  ssize_t got = -2;
  BlockedCall call([&] { got = pipe.read.ReadSome(buffer, sizeof buffer); });
  // The pipe is empty and its write end open, so the read has to wait; the three bytes written
  // next let the repeated read finish.
  EXPECT_TRUE(call.InterruptAndSeeItRepeated({SYS_read}));
  ASSERT_EQ(::write(pipe.write.Fd(), "xyz", 3), 3);
  call.Join();
  EXPECT_EQ(got, 3);
  EXPECT_EQ(std::string(buffer, 3), "xyz");
}

TEST(PosixFile, InterruptedAndShortWritesAreRepeated) {
  if (!KernelShowsBlockedCalls()) GTEST_SKIP() << "the kernel does not show blocked calls";
  InterruptingSignal signal;
  // A full pipe: interrupted before anything went through. Room for a
  // page: the interrupted write returns that part, a short write.
  for (size_t room : {size_t{0}, size_t{4096}}) {
    SCOPED_TRACE(room);
    Pipe pipe;
    // Filled without waiting, since a waiting write to a full pipe would hang the test with nobody
    // reading. EAGAIN confirms that the pipe is full, and the flag is then cleared so that the
    // write under test does block.
    ASSERT_EQ(::fcntl(pipe.write.Fd(), F_SETFL, O_NONBLOCK), 0);
    std::vector<char> fill(1 << 20, 'f');
    int error = 0;
    const size_t filled = pipe.write.WriteFull(fill.data(), fill.size(), error);
    ASSERT_EQ(error, EAGAIN);
    ASSERT_EQ(::fcntl(pipe.write.Fd(), F_SETFL, 0), 0);
    std::vector<char> drained(room);
    // Takes exactly room bytes out again; with 0 nothing is read and the pipe stays full.
    ASSERT_EQ(pipe.read.ReadFull(drained.data(), room, error), room);

    std::vector<char> bytes(256 * 1024);
    // A running alphabet, so that bytes lost, repeated or resumed at the wrong place after the
    // interruption show up in the comparison.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
    size_t written = 0;
    int write_error = -1;
    BlockedCall call([&] {
      written = pipe.write.WriteFull(bytes.data(), bytes.size(), write_error);
      // Closing the write end gives the reader its end of file; ReadFull below asks for one byte
      // more than can come and would otherwise wait for it.
      pipe.write.Close();
    });
    EXPECT_TRUE(call.InterruptAndSeeItRepeated({SYS_write}));
    // What is still in the pipe, the new bytes, and one spare that would catch a byte written
    // twice.
    std::vector<char> rest(filled - room + bytes.size() + 1);
    size_t got = pipe.read.ReadFull(rest.data(), rest.size(), error);
    call.Join();
    EXPECT_EQ(error, 0);
    EXPECT_EQ(write_error, 0);
    EXPECT_EQ(written, bytes.size());
    ASSERT_EQ(got, filled - room + bytes.size());
    // The leftover fill comes out first, so the pattern starts at filled - room.
    EXPECT_EQ(std::memcmp(rest.data() + filled - room, bytes.data(), bytes.size()), 0);
  }
}

TEST(PosixFile, InterruptedOpenIsRepeated) {
  if (!KernelShowsBlockedCalls()) GTEST_SKIP() << "the kernel does not show blocked calls";
  InterruptingSignal signal;
  ScratchDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a named pipe for reading waits for a writer.
  PosixFile opened;
  BlockedCall call([&] { opened = PosixFile::Open(fifo, O_RDONLY | O_CLOEXEC); });
#ifdef SYS_open
  // The C library may make either call for open, and SYS_open is not defined on every
  // architecture, hence the two branches.
  EXPECT_TRUE(call.InterruptAndSeeItRepeated({SYS_openat, SYS_open}));
#else
  EXPECT_TRUE(call.InterruptAndSeeItRepeated({SYS_openat}));
#endif
  // Without waiting: a reader that gave up leaves none to wait for.
  PosixFile writer = PosixFile::Open(fifo, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  // The writer's open is what releases the waiting reader; opened is assigned on the other thread
  // and may be looked at only after the join.
  call.Join();
  EXPECT_TRUE(writer.IsOpen());
  EXPECT_TRUE(opened.IsOpen());
}

TEST(PosixFile, CancelledReadDoesNotRead) {
  ScratchDir dir;
  PosixFile file = PosixFile::OpenRead(WriteScratchFile(dir, "some", "abc"));
  CancellationSource source;
  char buffer[3] = {};
  EXPECT_EQ(file.ReadSomeAt(0, buffer, 3, source.Token()), 3);
  source.Cancel();
  // Clears the 'a' of the first read, so that a read made despite the cancellation would show.
  buffer[0] = 0;
  EXPECT_THROW(file.ReadSomeAt(0, buffer, 3, source.Token()), CancelledError);
  EXPECT_EQ(buffer[0], 0);
}

TEST(PosixFile, OpenReadTakesRegularFilesOnly) {
  ScratchDir dir;
  const std::string regular = WriteScratchFile(dir, "regular", "abc");
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string missing = dir / "missing";

  PosixFile file = PosixFile::OpenRead(regular);
  // O_NONBLOCK served only the opening and is off again, while the second file below keeps it
  // because the caller asked for it.
  EXPECT_EQ(::fcntl(file.Fd(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(file.Fd(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(file.LengthOrNegative(), 3);
  PosixFile waiting_not = PosixFile::OpenRead(regular, O_NONBLOCK);
  EXPECT_NE(::fcntl(waiting_not.Fd(), F_GETFL) & O_NONBLOCK, 0);

  // The pipe and the folder can both be opened for reading and are refused by the type check,
  // hence EINVAL; the missing path already fails in open and keeps its ENOENT.
  struct Case {
    std::string path;
    int error;
    std::string message;
  } cases[] = {
      {fifo, EINVAL, "not a regular file: " + fifo},
      {dir.Path(), EINVAL, "not a regular file: " + dir.Path()},
      {missing, ENOENT, "cannot open: " + missing + " (" + std::strerror(ENOENT) + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Cleared so that the value compared below comes from this call and not from an earlier one.
    errno = 0;
    EXPECT_FALSE(PosixFile::TryOpenRead(c.path).IsOpen());
    EXPECT_EQ(errno, c.error);
    try {
      PosixFile::OpenRead(c.path);
      ADD_FAILURE() << "opened";
    } catch (const IoError& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
  }
}

TEST(PosixFile, OwnsItsDescriptor) {
  ScratchDir dir;
  PosixFile file = PosixFile::OpenRead(WriteScratchFile(dir, "some", "abc"));
  // Kept as a number, because file reports -1 once it has been moved from.
  const int fd = file.Fd();
  PosixFile copy = file.Duplicate();
  ASSERT_TRUE(copy.IsOpen());
  EXPECT_NE(copy.Fd(), fd);
  PosixFile moved = std::move(file);
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(moved.Fd(), fd);
  EXPECT_EQ(moved.Close(), 0);
  // A failing fcntl shows that the number is no longer open, so Close really reached the kernel.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  char byte;
  // The duplicate has a descriptor of its own and goes on reading after the original was closed:
  // offset 2 of "abc" is 'c'.
  EXPECT_TRUE(copy.TryReadExactly(2, &byte, 1));
  EXPECT_EQ(byte, 'c');
  EXPECT_FALSE(PosixFile().Duplicate().IsOpen());
  const int released = copy.Release();
  EXPECT_FALSE(copy.IsOpen());
  // After Release the test owns the number and has to close it; the 0 also proves that Release
  // itself did not.
  EXPECT_EQ(::close(released), 0);
  // A handle borrows: it closes nothing.
  Pipe pipe;
  { FileHandle borrowed(pipe.write.Fd()); }
  EXPECT_NE(::fcntl(pipe.write.Fd(), F_GETFD), -1);
  // A pipe has no length to report, so the answer is -1 although the descriptor is open.
  EXPECT_EQ(FileHandle(pipe.read.Fd()).LengthOrNegative(), -1);
}

// Runs four errno values through the three throwing helpers. EACCES and EPERM must arrive as
// AccessDeniedError, ENOENT and EIO as another IoError. ThrowFileError has its own sentence for
// denied access and for a missing file, and for EIO the plain form of path and reason.
TEST(ErrnoError, MapsTheErrorToItsKindAndMessage) {
  struct Case {
    int err;
    bool denied;
    std::string for_errno;
    std::string file_error;
    std::string could_not_open;
  } cases[] = {
      {EACCES, true, "cannot open: /x/y (" + std::string(std::strerror(EACCES)) + ")",
       "Access to the path '/x/y' is denied.", "Could not open '/x/y': " + std::string(std::strerror(EACCES))},
      {EPERM, true, "cannot open: /x/y (" + std::string(std::strerror(EPERM)) + ")",
       "Access to the path '/x/y' is denied.", "Could not open '/x/y': " + std::string(std::strerror(EPERM))},
      {ENOENT, false, "cannot open: /x/y (" + std::string(std::strerror(ENOENT)) + ")", "Could not find file '/x/y'.",
       "Could not open '/x/y': " + std::string(std::strerror(ENOENT))},
      {EIO, false, "cannot open: /x/y (" + std::string(std::strerror(EIO)) + ")",
       "/x/y: " + std::string(std::strerror(EIO)), "Could not open '/x/y': " + std::string(std::strerror(EIO))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    try {
      ThrowForErrno(c.err, "cannot open", "/x/y");
    } catch (const IoError& e) {
      EXPECT_EQ(e.Message(), c.for_errno);
      // The handler takes the base type by reference, so the cast can still tell which kind was
      // thrown.
      EXPECT_EQ(dynamic_cast<const AccessDeniedError*>(&e) != nullptr, c.denied);
    }
    try {
      ThrowFileError(c.err, "/x/y");
    } catch (const IoError& e) {
      EXPECT_EQ(e.Message(), c.file_error);
      EXPECT_EQ(dynamic_cast<const AccessDeniedError*>(&e) != nullptr, c.denied);
    }
    try {
      ThrowCouldNotOpen(c.err, "/x/y");
    } catch (const IoError& e) {
      EXPECT_EQ(e.Message(), c.could_not_open);
      EXPECT_EQ(dynamic_cast<const AccessDeniedError*>(&e) != nullptr, c.denied);
    }
  }
}

}  // namespace
}  // namespace tarnik
