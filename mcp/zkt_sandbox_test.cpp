/*
 * Checks, on a real folder tree built for each fixture test, where the sandbox says a caller's
 * path leads and which paths it refuses. The tree has one allowed folder, neighbours outside it
 * and links between them, and results are compared with the expected real path or with nothing.
 * The text helpers, the opening of regular files and the pinned file are checked beside it.
 * Expected paths start from the real path of the scratch folder, since a resolved path has no
 * links in it. The lookup observer is set on the class and not on one sandbox, so a test that sets
 * it clears it again.
 */
#include "mcp/zkt_sandbox.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <thread>

#include "mcp/pinned_file.h"
#include "runtime/errors.h"
#include "runtime/scratch_dir.h"

namespace tarnik::qor::mcp {
namespace {

namespace fs = std::filesystem;

// The target comes first and the link's own place second. The target is stored as written and need
// not exist, which is how the fixture makes dangling links and loops. A relative target is read
// from the folder that holds the link, not from the working folder.
void Link(const std::string& target, const std::string& at) { fs::create_symlink(target, at); }

// The fixture folder: the allowed folder "allowed", a sibling "outside" and
// a sibling whose name starts like the allowed one, with links of every
// kind inside the allowed folder.
class SandboxFixture : public ::testing::Test {
 protected:
  // The files come before the links, because a link can only be made in a folder that exists. The
  // sandbox comes last, because Create refuses an allowed folder that is missing.
  void SetUp() override {
    // The scratch folder may itself be reached through a link. Taking its real path first lets the
    // tests compare results as whole strings.
    root_ = *ZktSandbox::RealPath(dir_.Path());
    allowed_ = root_ + "/allowed";
    outside_ = root_ + "/outside";
    dir_.Write("allowed/a.tnkz", "a");
    dir_.Write("allowed/sub/b.tnkz", "b");
    dir_.Write("outside/secret.tnkz", "secret");
    // "allowedX" begins with the same letters as "allowed", so a plain prefix comparison would
    // take it for part of the allowed folder.
    dir_.Write("allowedX/c.tnkz", "c");
    dir_.Write("samples/s.tnkz", "s");
    // The byte FF is not valid UTF-8 and the name holds a newline, so this file is found only if
    // paths are carried as raw bytes.
    dir_.Write(std::string("allowed/odd\xFF name\n.tnkz"), "odd");
    Link("sub/b.tnkz", allowed_ + "/in_link.tnkz");
    Link(allowed_ + "/sub/b.tnkz", allowed_ + "/abs_in.tnkz");
    Link("../outside/secret.tnkz", allowed_ + "/rel_out.tnkz");
    Link(outside_ + "/secret.tnkz", allowed_ + "/abs_out.tnkz");
    Link("..", allowed_ + "/up");
    Link(".", allowed_ + "/dot");
    // A link inside the folder to a name that does not exist there. It still resolves, to
    // allowed/missing.tnkz, while the next link leads to a missing name outside and is refused.
    Link("missing.tnkz", allowed_ + "/dangling.tnkz");
    Link("../outside/missing.tnkz", allowed_ + "/dangling_out.tnkz");
    // The two links point at each other and "self" points at itself, so following them reaches no
    // end and the walk has to give up.
    Link("loop2", allowed_ + "/loop1");
    Link("loop1", allowed_ + "/loop2");
    Link("self", allowed_ + "/self");
    // Read from allowed/sub, the first ".." gives the allowed folder and the second the fixture
    // root, so this link leads to the outside folder.
    Link("../../outside", allowed_ + "/sub/back");
    // As text, "sub/back/.." would be allowed/sub. Followed as links it is the parent of the
    // outside folder, which is the fixture root, so the two readings give different answers.
    Link("sub/back/..", allowed_ + "/trick");
    Link("../allowedX/c.tnkz", allowed_ + "/prefix.tnkz");
    Link(std::string("../outside/secret.tnkz"), allowed_ + std::string("/odd\x01link\xFE.tnkz"));
    Link("../samples/s.tnkz", allowed_ + "/to_sample.tnkz");
    // A link that lies in the samples folder but leads out of it, for the test of the extra root.
    Link("../outside/secret.tnkz", root_ + "/samples/out.tnkz");
    sandbox_ = ZktSandbox::Create({allowed_});
  }

  ScratchDir dir_;
  std::string root_, allowed_, outside_;
  ZktSandbox sandbox_;
};

TEST_F(SandboxFixture, NothingReachesOutsideTheAllowedFolders) {
  struct Case {
    std::string path;
    std::optional<std::string> real;  // relative to the fixture root; nothing = refused
  };
  const std::optional<std::string> refused;
  // Relative paths start at the allowed folder. A path to something missing still resolves while
  // it stays inside, so a result tells where a path leads and not that anything is there:
  // "a.tnkz/x" gives a name below a plain file. The explicit length 7 keeps the NUL byte in its
  // string, which a plain literal would lose, and such a path is refused.
  const Case cases[] = {
      {"a.tnkz", "allowed/a.tnkz"},
      {"sub/b.tnkz", "allowed/sub/b.tnkz"},
      {"./sub/./b.tnkz", "allowed/sub/b.tnkz"},
      {"sub//b.tnkz", "allowed/sub/b.tnkz"},
      {"in_link.tnkz", "allowed/sub/b.tnkz"},
      {"abs_in.tnkz", "allowed/sub/b.tnkz"},
      {"dot/dot/a.tnkz", "allowed/a.tnkz"},
      {"up/allowed/a.tnkz", "allowed/a.tnkz"},
      {"sub/../a.tnkz", "allowed/a.tnkz"},
      // The caller's ".." is text: "back/.." is gone before any link is read,
      // and a missing name before ".." makes no difference.
      {"sub/back/../allowed/a.tnkz", "allowed/sub/allowed/a.tnkz"},
      {"sub/back/../outside/secret.tnkz", "allowed/sub/outside/secret.tnkz"},
      {"missing/../a.tnkz", "allowed/a.tnkz"},
      {"dangling.tnkz", "allowed/missing.tnkz"},
      {"missing/x.tnkz", "allowed/missing/x.tnkz"},
      {"a.tnkz/x", "allowed/a.tnkz/x"},
      {std::string("odd\xFF name\n.tnkz"), std::string("allowed/odd\xFF name\n.tnkz")},
      {"", refused},
      {std::string("a.tnkz\0", 7), refused},
      {"rel_out.tnkz", refused},
      {"abs_out.tnkz", refused},
      {"up", refused},
      {"up/outside/secret.tnkz", refused},
      {"../outside/secret.tnkz", refused},
      {"sub/../../outside/secret.tnkz", refused},
      // Inside a link's target ".." is the kernel's: the parent of what the
      // link led to, here outside.
      {"trick/outside/secret.tnkz", refused},
      {"trick/allowed/a.tnkz", refused},
      {"trick", refused},
      {"dangling_out.tnkz", refused},
      {"loop1", refused},
      {"loop1/a.tnkz", refused},
      {"self/a.tnkz", refused},
      {"missing/../../outside/secret.tnkz", refused},
      {"prefix.tnkz", refused},
      {std::string("odd\x01link\xFE.tnkz"), refused},
      {"to_sample.tnkz", refused},
  };
  for (const Case& c : cases) {
    // No extra root is passed here, which is why "to_sample.tnkz" is refused in this table but
    // admitted in the next test.
    std::optional<std::string> got = sandbox_.Resolve(c.path, std::nullopt);
    if (c.real) {
      EXPECT_EQ(got, root_ + "/" + *c.real) << c.path;
    } else {
      EXPECT_EQ(got, std::nullopt) << c.path;
    }
  }
  // Absolute paths go through the same walk.
  EXPECT_EQ(sandbox_.Resolve(allowed_, std::nullopt), allowed_);
  EXPECT_EQ(sandbox_.Resolve(allowed_ + "/in_link.tnkz", std::nullopt), allowed_ + "/sub/b.tnkz");
  EXPECT_EQ(sandbox_.Resolve(outside_ + "/secret.tnkz", std::nullopt), std::nullopt);
  EXPECT_EQ(sandbox_.Resolve(root_ + "/allowedX/c.tnkz", std::nullopt), std::nullopt);
  EXPECT_EQ(sandbox_.Resolve(allowed_ + "/../outside/secret.tnkz", std::nullopt), std::nullopt);
  // The root of the file system holds the allowed folder but does not lie in it, so being above it
  // is not enough.
  EXPECT_EQ(sandbox_.Resolve("/", std::nullopt), std::nullopt);
}

// The extra root counts for the one call it is passed to. The same samples path is admitted with
// it and refused again right after without it.
TEST_F(SandboxFixture, TheExtraRootAdmitsOnlyWhatLiesInIt) {
  const std::string samples = root_ + "/samples";
  EXPECT_EQ(sandbox_.Resolve(samples + "/s.tnkz", samples), samples + "/s.tnkz");
  // The link lies in the allowed folder and its target in the extra root, so a walk may pass from
  // one admitted folder to the other.
  EXPECT_EQ(sandbox_.Resolve("to_sample.tnkz", samples), samples + "/s.tnkz");
  EXPECT_EQ(sandbox_.Resolve(samples + "/s.tnkz", std::nullopt), std::nullopt);
  // Lying in the extra root is not enough either: this link ends in the outside folder, which is
  // in neither place.
  EXPECT_EQ(sandbox_.Resolve(samples + "/out.tnkz", samples), std::nullopt);
  EXPECT_EQ(sandbox_.Resolve(outside_ + "/secret.tnkz", samples), std::nullopt);
}

TEST_F(SandboxFixture, OpensOnlyRegularFilesReachedWithoutLinks) {
  EXPECT_EQ(ScratchDir::Read(allowed_ + "/a.tnkz"), "a");
  EXPECT_NO_THROW(ZktSandbox::OpenRegular(allowed_ + "/a.tnkz"));
  // Opening a pipe for reading waits until someone opens it for writing. Nobody does here, so a
  // plain open would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((allowed_ + "/pipe.tnkz").c_str(), 0600), 0);
  // OpenRegular expects a path already in its real form, as Resolve returns it. A link anywhere on
  // the way, a ".." or a relative path is therefore refused, even where it leads to a file that
  // could be read.
  const std::string not_openable[] = {
      allowed_ + "/pipe.tnkz",              // would block a plain open
      allowed_ + "/sub",                    // a folder
      allowed_ + "/in_link.tnkz",           // the last component is a link
      allowed_ + "/dot/a.tnkz",             // a folder on the way is a link
      allowed_ + "/sub/../a.tnkz",          // not a resolved path
      allowed_ + "/missing.tnkz",
      "relative.tnkz",
  };
  for (const std::string& path : not_openable) {
    EXPECT_THROW(ZktSandbox::OpenRegular(path), IoError) << path;
  }
  EXPECT_FALSE(ZktSandbox::IsRegularFile(allowed_ + "/pipe.tnkz"));
  // The link leads to a regular file, yet the answer is false, because the question is about the
  // entry itself and not about its target.
  EXPECT_FALSE(ZktSandbox::IsRegularFile(allowed_ + "/in_link.tnkz"));
  EXPECT_TRUE(ZktSandbox::IsRegularFile(allowed_ + "/a.tnkz"));
  // Root may read a file whatever its mode, so the missing permission can only be seen as another
  // user.
  if (::geteuid() != 0) {
    fs::permissions(allowed_ + "/a.tnkz", fs::perms::none);
    EXPECT_THROW(ZktSandbox::OpenRegular(allowed_ + "/a.tnkz"), AccessDeniedError);
    fs::permissions(allowed_ + "/a.tnkz", fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST_F(SandboxFixture, APinnedFileKeepsReadingWhatWasOpened) {
  PinnedFile pinned(allowed_ + "/a.tnkz");
  EXPECT_EQ(pinned.Length(), 1);
  // The rename puts another file under the same name, while the open descriptor still holds the
  // first one. Both are one byte long, so the content tells them apart: "a" is the file that was
  // opened, "b" the one that took its place.
  fs::rename(allowed_ + "/sub/b.tnkz", allowed_ + "/a.tnkz");
  char byte = 0;
  EXPECT_EQ(pinned.File().Duplicate().ReadAt(0, &byte, 1, "container"), 1u);
  EXPECT_EQ(byte, 'a');
  // Its side file is reached the same way: not through a link.
  EXPECT_FALSE(pinned.OpenSideFile().IsOpen());
  // The side file is named after the container with ".x" added. It is looked for again on every
  // call: the same pinned object finds none, then this one, then refuses the link put in its
  // place.
  dir_.Write("allowed/a.tnkz.x", "side");
  EXPECT_TRUE(pinned.OpenSideFile().IsOpen());
  fs::remove(allowed_ + "/a.tnkz.x");
  // The target exists and can be read, so an open that followed the link would succeed here.
  Link("../outside/secret.tnkz", allowed_ + "/a.tnkz.x");
  EXPECT_FALSE(pinned.OpenSideFile().IsOpen());
}

// Runs fn with the credentials of an unprivileged user when the tests run as
// root (only on this thread, switched back before it ends), so that folder
// permissions apply.
void AsUnprivileged(const std::function<void()>& fn) {
  std::exception_ptr failure;
  // The C library's setresuid changes all threads of the process, while the raw system call
  // changes just the thread that makes it. A thread of its own therefore keeps the rest of the
  // test run as root.
  std::thread worker([&] {
    // The group is switched before the user, since giving up the root user first would take away
    // the right to change the group. The arguments of -1 leave the real and saved ids alone, which
    // makes the way back possible.
    bool switched = ::geteuid() == 0 && ::syscall(SYS_setresgid, -1, 65534, -1) == 0 &&
                    ::syscall(SYS_setresuid, -1, 65534, -1) == 0;
    try {
      fn();
    } catch (...) {
      // An exception that left the thread's function would end the whole process, so it is kept
      // here and thrown again after the join.
      failure = std::current_exception();
    }
    if (switched) {
      ::syscall(SYS_setresuid, -1, 0, -1);
      ::syscall(SYS_setresgid, -1, 0, -1);
    }
  });
  worker.join();
  if (failure) std::rethrow_exception(failure);
}

// A folder one may enter but not list (home folders often are) still holds
// allowed folders, and links out of them are still caught.
TEST(Sandbox, FoldersThatCannotBeListedAreWalkedAsWritten) {
  // The unprivileged user has to be able to enter every folder above the test tree, which an
  // ordinary temporary folder may not allow. An empty path means there is no such place, and the
  // test is skipped.
  ScratchDir dir(ScratchDir::Placement::ReachableByEveryone);
  if (dir.Path().empty()) GTEST_SKIP() << "no folder for test files that every user can enter";
  std::string root = *ZktSandbox::RealPath(dir.Path());
  dir.Write("pass/allowed/a.tnkz", "a");
  dir.Write("pass/outside/s.tnkz", "s");
  // The allowed folder and its file are opened to everyone, so "pass" above them is the one folder
  // in this tree with tight permissions.
  fs::permissions(root + "/pass/allowed", fs::perms::all);
  fs::permissions(root + "/pass/allowed/a.tnkz", fs::perms::all);
  Link("../outside/s.tnkz", root + "/pass/allowed/out.tnkz");
  Link("..", root + "/pass/allowed/up");
  // Mode 0111 lets everyone enter the folder but nobody list it, unless they are root. It is set
  // once the tree below is complete.
  ASSERT_EQ(::chmod((root + "/pass").c_str(), 0111), 0);
  AsUnprivileged([&] {
    const std::string allowed = root + "/pass/allowed";
    ZktSandbox sandbox = ZktSandbox::Create({allowed});
    EXPECT_EQ(sandbox.Resolve(allowed + "/a.tnkz", std::nullopt), allowed + "/a.tnkz");
    // This spells the same path with an extra "/./" in it, so the walk cannot simply hand back its
    // input.
    EXPECT_EQ(sandbox.Resolve("/" + root.substr(1) + "/pass/./allowed/a.tnkz", std::nullopt), allowed + "/a.tnkz");
    EXPECT_EQ(sandbox.Resolve(allowed + "/out.tnkz", std::nullopt), std::nullopt);
    EXPECT_EQ(sandbox.Resolve(allowed + "/up/outside/s.tnkz", std::nullopt), std::nullopt);
  });
  // The folder has to be listable and writable again before the tree can be removed.
  ASSERT_EQ(::chmod((root + "/pass").c_str(), 0755), 0);
}

TEST_F(SandboxFixture, LinkChainsEndAtTheDepthLimit) {
  // link0 -> link1 -> ... -> linkN -> a.tnkz
  auto chain = [&](int n, const std::string& name) {
    std::string folder = dir_.Mkdir(name);
    Link(allowed_ + "/a.tnkz", folder + "/link" + std::to_string(n));
    // For n = 2 this makes link1 -> link2 and link0 -> link1, and with link2 -> a.tnkz above the
    // chain has three links, one more than n.
    for (int i = n - 1; i >= 0; --i) Link("link" + std::to_string(i + 1), folder + "/link" + std::to_string(i));
    return folder + "/link0";
  };
  // Link 0 to link kMaxLinks - 1 are exactly kMaxLinks links, which still resolve. The next line
  // adds one more and gets nothing.
  EXPECT_EQ(ZktSandbox::RealPath(chain(ZktSandbox::kMaxLinks - 1, "allowed/c40")), allowed_ + "/a.tnkz");
  EXPECT_EQ(ZktSandbox::RealPath(chain(ZktSandbox::kMaxLinks, "allowed/c41")), std::nullopt);
}

TEST_F(SandboxFixture, RealChildFollowsOneEntryWithinTheRoots) {
  const std::vector<std::string> roots{allowed_};
  EXPECT_EQ(ZktSandbox::RealChild(allowed_, "in_link.tnkz", roots), allowed_ + "/sub/b.tnkz");
  EXPECT_EQ(ZktSandbox::RealChild(allowed_, "a.tnkz", roots), allowed_ + "/a.tnkz");
  // A name that does not exist gives the path it would have, as with Resolve.
  EXPECT_EQ(ZktSandbox::RealChild(allowed_, "nothing", roots), allowed_ + "/nothing");
  EXPECT_EQ(ZktSandbox::RealChild(allowed_, "rel_out.tnkz", roots), std::nullopt);
  EXPECT_EQ(ZktSandbox::RealChild(allowed_, "abs_out.tnkz", roots), std::nullopt);
  EXPECT_EQ(ZktSandbox::RealChild(allowed_, "loop1", roots), std::nullopt);
  // The file is real and no link is involved, but the folder it is looked up in is itself outside
  // the roots.
  EXPECT_EQ(ZktSandbox::RealChild(outside_, "secret.tnkz", roots), std::nullopt);
  // The same outside folder is admitted once the roots passed in contain it.
  EXPECT_EQ(ZktSandbox::RealChild(root_, "outside", {root_}), outside_);
}

TEST_F(SandboxFixture, CreateTakesRealFoldersOnceAndRefusesMissingOnes) {
  Link(allowed_, root_ + "/allowed_link");
  // Four entries come down to one folder: the plain path, an empty entry that is passed over, a
  // link to the folder and a path with "..". They are compared by real path, so the folder is kept
  // once.
  ZktSandbox twice = ZktSandbox::Create({allowed_, "", root_ + "/allowed_link", allowed_ + "/sub/.."});
  EXPECT_EQ(twice.Folders(), std::vector<std::string>{allowed_});

  struct Refusal {
    std::string folder;
    std::string message;
  };
  // A missing folder, a plain file and a link loop get the same message, which repeats the path as
  // it was passed in.
  const Refusal refusals[] = {
      {root_ + "/none", "許可フォルダがありません: " + root_ + "/none"},
      {allowed_ + "/a.tnkz", "許可フォルダがありません: " + allowed_ + "/a.tnkz"},
      {allowed_ + "/loop1", "許可フォルダがありません: " + allowed_ + "/loop1"},
  };
  for (const Refusal& r : refusals) {
    try {
      // A good folder stands beside the bad one, so the test also shows that one bad entry makes
      // the whole call fail.
      ZktSandbox::Create({allowed_, r.folder});
      ADD_FAILURE() << r.folder;
    } catch (const ArgumentError& e) {
      EXPECT_EQ(std::string(e.what()), r.message);
    }
  }
  if (::geteuid() != 0) {
    // A folder that can be entered but not listed: its real spelling cannot be read.
    std::string locked = dir_.Mkdir("locked/inner");
    fs::permissions(root_ + "/locked", fs::perms::owner_write | fs::perms::owner_exec);
    try {
      ZktSandbox::Create({locked});
      ADD_FAILURE();
    } catch (const ArgumentError& e) {
      EXPECT_EQ(std::string(e.what()), "許可フォルダの実際の場所をたどれません: " + locked);
    }
    fs::permissions(root_ + "/locked", fs::perms::owner_all);
  }
  EXPECT_EQ(sandbox_.Refusal("x/y.tnkz"), "許可フォルダの外なので使えません: x/y.tnkz。許可フォルダ: " + allowed_);
  ZktSandbox both = ZktSandbox::Create({allowed_, root_ + "/outside"});
  // With several folders the message lists them all, in the order they were given and joined by
  // "・".
  EXPECT_EQ(both.Refusal("z"), "許可フォルダの外なので使えません: z。許可フォルダ: " + allowed_ + "・" + outside_);
}

// The answer for a path must not depend on anything outside the allowed
// folders: the caller's ".." is removed as text, so a name that a ".."
// leaves again is never looked up, and a link leading out is refused before
// the first name out there is looked at.
TEST_F(SandboxFixture, NothingOutsideIsLookedAt) {
  dir_.Write("outside/file", "like a system file");
  std::vector<std::string> looked;
  // The observer is set after SetUp has made the sandbox, so the list holds the lookups of the
  // cases below and not those of Create.
  ZktSandbox::ObserveLookupsForTesting([&](const std::string& path) { looked.push_back(path); });
  struct Case {
    std::string path;
    std::optional<std::string> real;
  };
  const std::optional<std::string> refused;
  // In the first case "file/.." and then ".." remove "file" and the outside folder as text, which
  // leaves allowed/a.tnkz. The kernel would fail on it, since "file" is no folder, and the answer
  // would tell the caller what lies out there.
  const Case cases[] = {
      // The same answer whether the name passed over exists or not.
      {outside_ + "/file/../../allowed/a.tnkz", allowed_ + "/a.tnkz"},
      {outside_ + "/nofile/../../allowed/a.tnkz", allowed_ + "/a.tnkz"},
      {outside_ + "/secret.tnkz/x/../../../allowed/sub/b.tnkz", allowed_ + "/sub/b.tnkz"},
      {outside_ + "/none/x/../../../allowed/sub/b.tnkz", allowed_ + "/sub/b.tnkz"},
      {"../outside/file/../../allowed/a.tnkz", allowed_ + "/a.tnkz"},
      {"../outside/nofile/../../allowed/a.tnkz", allowed_ + "/a.tnkz"},
      {outside_ + "/file", refused},
      {outside_ + "/nofile", refused},
      {"../outside/secret.tnkz", refused},
      {"../allowedX/c.tnkz", refused},
      {root_, refused},
      // Links inside that lead out are refused without looking out there.
      {"up/outside/secret.tnkz", refused},
      {"up/outside/nofile", refused},
      {"up/nofile", refused},
      {"rel_out.tnkz", refused},
      {"abs_out.tnkz", refused},
      {"dangling_out.tnkz", refused},
      {"sub/back", refused},
      {"trick/allowed/a.tnkz", refused},
      {"prefix.tnkz", refused},
  };
  for (const Case& c : cases) EXPECT_EQ(sandbox_.Resolve(c.path, std::nullopt), c.real) << c.path;
  // The observer holds a reference to a local list, so it has to go before the list does.
  ZktSandbox::ObserveLookupsForTesting({});
  // Without this check an observer that was not called at all would let the loop below pass with
  // nothing to look at.
  EXPECT_FALSE(looked.empty());
  for (const std::string& path : looked) EXPECT_TRUE(ZktSandbox::IsUnder(path, allowed_)) << path;
}

// b0 -> ., bi -> b(i-1)/b(i-1): followed link by link, bN takes 2^N steps.
// One budget of 40 links for the whole resolution, as the kernel keeps,
// ends it at once, and the levels within the budget resolve as the kernel
// resolves them.
TEST_F(SandboxFixture, LinksThatMultiplyEndAtTheLinkBudget) {
  const std::string bomb = dir_.Mkdir("allowed/bomb");
  Link(".", bomb + "/b0");
  for (int i = 1; i <= 30; ++i) {
    std::string below = "b" + std::to_string(i - 1);
    Link(below + "/" + below, bomb + "/b" + std::to_string(i));
  }
  int64_t lookups = 0;
  ZktSandbox::ObserveLookupsForTesting([&](const std::string&) {
    // Followed to its end, b30 would take more than a billion steps. The exception turns such a
    // walk into a failed test instead of one that hangs.
    if (++lookups > 100'000) throw std::runtime_error("the walk does not end");
  });
  // Four ways in are tried, by relative path, by absolute path, through RealPath and through
  // ResolveWithin, because the budget has to hold for each of them.
  EXPECT_EQ(sandbox_.Resolve("bomb/b30/a.tnkz", std::nullopt), std::nullopt);
  EXPECT_EQ(sandbox_.Resolve(bomb + "/b30", std::nullopt), std::nullopt);
  EXPECT_EQ(ZktSandbox::RealPath(bomb + "/b30"), std::nullopt);
  EXPECT_EQ(ZktSandbox::ResolveWithin(bomb + "/b30", {allowed_}), std::nullopt);
  ZktSandbox::ObserveLookupsForTesting({});
  // The counter runs over all four calls together.
  EXPECT_LT(lookups, 1000);
  // Following b0 takes 1 link and each further level twice as many plus one: 3, 7, 15, 31, 63.
  // With 40 links b4 still resolves and b5 does not, so the levels up to 8 cover both sides of the
  // limit.
  for (int i = 0; i <= 8; ++i) {
    const std::string level = bomb + "/b" + std::to_string(i);
    // O_PATH follows the links as any open does but needs no read permission, so the kernel's own
    // answer is what gets compared.
    PosixFile kernel(::open(level.c_str(), O_PATH | O_CLOEXEC));
    std::optional<std::string> ours = sandbox_.Resolve(level, std::nullopt);
    EXPECT_EQ(ours.has_value(), kernel.IsOpen()) << level;
    if (ours) {
      // As b0 leads to ".", every level that resolves ends in the folder that holds the links.
      EXPECT_EQ(*ours, bomb) << level;
    }
  }
}

TEST(ZktSandbox, LexicalRemovesDotsAsText) {
  struct Case {
    const char* path;
    const char* lexical;
  };
  // A ".." at the root stays at the root: in "/a/b/../../.." the third one has nothing left to
  // remove and the result is "/". Names such as "..." and "..b" only start with dots and are kept.
  const Case cases[] = {
      {"/", "/"},         {"/a/./b", "/a/b"},     {"/a//b/", "/a/b"},       {"/a/../b", "/b"},
      {"/..", "/"},       {"/../../a", "/a"},     {"/a/b/../../..", "/"},   {"/a/.../b", "/a/.../b"},
      {"/a/..b/c", "/a/..b/c"},
  };
  for (const Case& c : cases) EXPECT_EQ(ZktSandbox::Lexical(c.path), c.lexical) << c.path;
}

TEST(ZktSandbox, IsUnderComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* root;
    bool under;
  };
  // A path counts as under itself, and "/ab" is not under "/a" because a slash has to follow the
  // root. A root written as "/a/" admits "/a/b" but not "/a", so callers pass roots without the
  // last slash if the folder itself should count.
  const Case cases[] = {
      {"/a", "/a", true},      {"/a/b", "/a", true},    {"/ab", "/a", false}, {"/a/b", "/", true},
      {"/a", "/a/", false},    {"/a/b", "/a/", true},   {"/", "/", true},     {"/b", "/a", false},
      {"/a/b/c", "/a/b", true}, {"/a/bc", "/a/b", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ZktSandbox::IsUnder(c.path, c.root), c.under) << c.path << " " << c.root;
}

}  // namespace
}  // namespace tarnik::qor::mcp
