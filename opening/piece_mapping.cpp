#include "opening/piece_mapping.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "runtime/system_info.h"

namespace tarnik::qor {

namespace {

// Live maps the fault handler knows. A fixed table: the handler may not
// allocate or lock, and more maps than this at once only means reading the
// rest with read().
constexpr int kSlots = 512;

struct Slot {
  std::atomic<bool> taken{false};
  std::atomic<uintptr_t> begin{0};
  std::atomic<uintptr_t> end{0};
  std::atomic<std::atomic<bool>*> faulted{nullptr};
};

Slot slots[kSlots];
struct sigaction previous_action;
uintptr_t page_bytes = 4096;

void OnBusError(int signal, siginfo_t* info, void* context) {
  // Only a fault the kernel raised names an address; a signal someone sent
  // (kill, sigqueue: si_code <= 0) carries a sender there instead and is
  // never a read of a map.
  const bool fault = info != nullptr && info->si_code > 0;
  const auto at = fault ? reinterpret_cast<uintptr_t>(info->si_addr) : 0;
  for (Slot& slot : slots) {
    if (!fault) break;
    const uintptr_t begin = slot.begin.load(std::memory_order_acquire);
    if (begin == 0 || at < begin || at >= slot.end.load(std::memory_order_acquire)) continue;
    if (std::atomic<bool>* flag = slot.faulted.load(std::memory_order_acquire))
      flag->store(true, std::memory_order_release);
    // The page the file no longer has reads as zeros from now on; the
    // access that faulted is repeated on return and goes through.
    void* page = reinterpret_cast<void*>(at & ~(page_bytes - 1));
    if (::mmap(page, page_bytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) return;
    break;
  }
  // Not a fault of a piece's map: whoever handled the signal before does,
  // or it ends the process as it would have without us.
  if ((previous_action.sa_flags & SA_SIGINFO) != 0 && previous_action.sa_sigaction != nullptr) {
    previous_action.sa_sigaction(signal, info, context);
    return;
  }
  if ((previous_action.sa_flags & SA_SIGINFO) == 0 && previous_action.sa_handler != SIG_DFL &&
      previous_action.sa_handler != SIG_IGN) {
    previous_action.sa_handler(signal);
    return;
  }
  // A sent signal that was ignored before stays ignored; a fault cannot be.
  if (!fault && (previous_action.sa_flags & SA_SIGINFO) == 0 && previous_action.sa_handler == SIG_IGN) return;
  // The default action again, and the signal once more: a fault would be
  // raised anew by the repeated access, but a sent signal comes only once.
  // Blocked while this handler runs, it arrives as the handler returns.
  ::signal(SIGBUS, SIG_DFL);
  ::raise(SIGBUS);
}

void InstallHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    page_bytes = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    struct sigaction action {};
    action.sa_sigaction = OnBusError;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &previous_action);
  });
}

Slot* TakeSlot() {
  for (Slot& slot : slots) {
    bool expected = false;
    if (slot.taken.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return &slot;
  }
  return nullptr;
}

}  // namespace

struct PieceMapping::Window {
  const std::byte* base = nullptr;
  int64_t offset = 0;
  int64_t size = 0;
  Slot* slot = nullptr;
  // Kept by the window: the handler may still note a fault in it while the
  // mapping itself has gone.
  std::shared_ptr<std::atomic<bool>> faulted;

  ~Window() {
    // The handler stops looking at the range before it is unmapped.
    slot->begin.store(0, std::memory_order_release);
    slot->end.store(0, std::memory_order_release);
    slot->faulted.store(nullptr, std::memory_order_release);
    ::munmap(const_cast<std::byte*>(base), static_cast<size_t>(size));
    slot->taken.store(false, std::memory_order_release);
  }
};

PieceMapping::PieceMapping(PosixFile file, int64_t length)
    : file_(std::move(file)), length_(length), faulted_(std::make_shared<std::atomic<bool>>(false)) {}

std::shared_ptr<PieceMapping> PieceMapping::Open(int fd, int64_t length) {
  if (length <= 0) return nullptr;
  PosixFile own = FileHandle(fd).Duplicate();
  if (!own.IsOpen()) return nullptr;
  InstallHandler();
  return std::shared_ptr<PieceMapping>(new PieceMapping(std::move(own), length));
}

PieceMapping::~PieceMapping() {
  // The maps go before the descriptor.
  window_.reset();
}

std::span<const std::byte> PieceMapping::View(int64_t offset, size_t max, std::shared_ptr<const void>& owner) {
  if (offset >= length_ || max == 0) return {};
  if (!window_ || offset < window_->offset || offset >= window_->offset + window_->size) {
    window_.reset();
    const int64_t span = WindowBytes();
    const int64_t start = offset / span * span;
    const int64_t size = std::min(span, length_ - start);
    Slot* slot = TakeSlot();
    if (slot == nullptr) return {};
    // Populated here, on the reading thread, rather than page by page on
    // the threads that use the bytes.
    void* base = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED | MAP_POPULATE, file_.Fd(), start);
    if (base == MAP_FAILED) {
      slot->taken.store(false, std::memory_order_release);
      return {};
    }
    auto window = std::make_shared<Window>();
    window->base = static_cast<const std::byte*>(base);
    window->offset = start;
    window->size = size;
    window->slot = slot;
    window->faulted = faulted_;
    slot->faulted.store(faulted_.get(), std::memory_order_release);
    slot->end.store(reinterpret_cast<uintptr_t>(base) + static_cast<uintptr_t>(size), std::memory_order_release);
    slot->begin.store(reinterpret_cast<uintptr_t>(base), std::memory_order_release);
    window_ = std::move(window);
  }
  const int64_t within = offset - window_->offset;
  const size_t n = std::min<size_t>(max, static_cast<size_t>(window_->size - within));
  owner = window_;
  return {window_->base + within, n};
}

int64_t PieceMapping::WindowBytesFor(int64_t room) {
  constexpr int64_t kMiB = int64_t{1} << 20;
  return std::clamp<int64_t>(room / 64 / kMiB * kMiB, kMiB, kWindowBytes);
}

int64_t PieceMapping::WindowBytes() {
  static const int64_t window = MappingLimitBinds() ? WindowBytesFor(AvailableMemoryBytes()) : kWindowBytes;
  return window;
}

bool PieceMapping::Changed() const {
  if (faulted_->load(std::memory_order_acquire)) return true;
  struct stat st;
  return !file_.Stat(st) || static_cast<int64_t>(st.st_size) < length_;
}

}  // namespace tarnik::qor
