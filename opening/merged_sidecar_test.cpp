/*
 * Exercises the life of one index container built from several input files: whether it still fits
 * its inputs, how a rebuild is announced, and how new inputs are appended. The tests work in a
 * scratch folder with relative names, build a container there, change files on disk or the
 * listing, and compare the plan that comes back with the expected verdict, reasons and lists. The
 * append tests build a second container from scratch as the reference, and repeat the work with a
 * read lock held to take the path that writes a new file. Where an append declines or fails, the
 * container's bytes are compared with a copy taken before the call.
 */
#include "opening/merged_sidecar.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>

#include "container/compressed_byte_source.h"
#include "container/container_lock.h"
#include "container/format/persisted_line_index.h"
#include "container/format/sidecar_metadata.h"
#include "container/format/tnkz_layout.h"
#include "container/format/zip_entry_spec.h"
#include "opening/merged_test_support.h"
#include "runtime/errors.h"

namespace tarnik::qor {
namespace {

using namespace merged_testing;
using Strings = std::vector<std::string>;

// Kept small so that a few kilobytes of text cross block boundaries and a few dozen lines cross
// several line checkpoints. The append cases are sized against these two numbers, so changing
// either moves their boundaries.
constexpr int32_t kBlock = 4096;
constexpr int32_t kLines = 16;
const std::string kIndex = "zq-test.tnkz";

// Sets access and modification time to a whole second. The ASSERT leaves just this helper, so a
// failure is recorded but the calling test runs on.
void Touch(const std::string& path, int64_t seconds) {
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Gives every container the same block size and checkpoint spacing; without that, an appended
// container and its rebuilt reference could not be compared.
void Build(const Strings& files, const std::string& spec, const std::string& index = kIndex) {
  BuildMerged(PiecesOf(files), index, kBlock, kLines, spec);
}

// The identity of the file at `path`: an append in place keeps it, one
// written beside a reader gives the name a new file.
ino_t InodeOf(const std::string& path) {
  struct stat st {};
  // A name that cannot be looked up gives 0, so two failed lookups compare equal. Callers that
  // compare inodes need the file to exist.
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The names of a folder's entries.
std::set<std::string> Names(const std::filesystem::path& folder) {
  // Directory iteration has no defined order; the set makes two snapshots of a folder comparable.
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// The reasons may be absent, and an absent one does not equal a string, so this also checks that
// both languages were filled in.
void ExpectReason(const MergedPlan& plan, const std::string& ja, const std::string& en) {
  EXPECT_EQ(plan.ReasonJa, ja);
  EXPECT_EQ(plan.ReasonEn, en);
}

// Starts each test from a container that matches its three one-line inputs under the specification
// "*.log". The folder member is constructed before the constructor body runs, so the relative
// names given to Build resolve inside it.
class MergedCheck : public ::testing::Test {
 protected:
  MergedCheck() {
    f_.Write("a.log", "alpha\n");
    f_.Write("b.log", "beta\n");
    f_.Write("c.log", "gamma\n");
    Build({"a.log", "b.log", "c.log"}, "*.log");
  }
  MergedPlan Check(const Strings& files, const std::string& spec = "*.log", bool refuse_foreign = true) {
    return MergedSidecar::Check(kIndex, spec, files, refuse_foreign, false);
  }
  InFolder f_;
};

TEST_F(MergedCheck, UnchangedInputsAreCurrent) {
  const MergedPlan plan = Check({"a.log", "b.log", "c.log"});
  EXPECT_EQ(plan.Verdict, MergedVerdict::Current);
  ASSERT_TRUE(plan.Sources);
  // A current plan carries the recorded sources. KeptAside below must hold an empty list, which is
  // not the same as holding no value.
  EXPECT_EQ(*plan.Sources, SidecarMetadata::Read(kIndex)->Sources());
  EXPECT_EQ(plan.KeptAside, Strings{});
  EXPECT_TRUE(plan.Added.empty());
  EXPECT_FALSE(plan.ReasonEn);
}

// New inputs are appended only when they come after every recorded one:
// the container then holds the files in the order they are listed, which is
// the order a fresh build gives and the order the next run checks.
TEST_F(MergedCheck, NewInputsAfterTheRecordedOnesAreAppendedOthersRebuild) {
  f_.Write("d.log", "delta\n");
  f_.Write("e.log", "epsilon\n");
  MergedPlan plan = Check({"a.log", "b.log", "c.log", "d.log"});
  EXPECT_EQ(plan.Verdict, MergedVerdict::Append);
  EXPECT_EQ(plan.Added, Strings{"d.log"});
  EXPECT_EQ(plan.KeptAside, Strings{});
  EXPECT_FALSE(plan.Sources);
  // Added follows the listing, not the alphabet: e.log stays ahead of d.log.
  plan = Check({"a.log", "b.log", "c.log", "e.log", "d.log"});
  EXPECT_EQ(plan.Verdict, MergedVerdict::Append);
  EXPECT_EQ(plan.Added, (Strings{"e.log", "d.log"}));
  // A recorded input no longer listed does not count as one the new ones follow.
  plan = Check({"a.log", "b.log", "d.log"});
  EXPECT_EQ(plan.Verdict, MergedVerdict::Append);
  EXPECT_EQ(plan.KeptAside, Strings{"c.log"});
  // One listing puts the new file at the front, the other between recorded ones. Both would need
  // text inserted before text already stored, which an append cannot do, and the plan then names
  // no additions.
  for (const Strings& listed : {Strings{"e.log", "a.log", "b.log", "c.log"}, Strings{"a.log", "d.log", "b.log", "c.log"}}) {
    plan = Check(listed);
    EXPECT_EQ(plan.Verdict, MergedVerdict::Rebuild) << listed[0] << listed[1];
    ExpectReason(plan, "対象の並びが変わりました", "the order of the files changed");
    EXPECT_TRUE(plan.Added.empty());
  }
}

TEST_F(MergedCheck, ATouchedOrReorderedInputMeansRebuild) {
  // The content is unchanged; the different modification time is enough to ask for a rebuild.
  Touch("b.log", 1'000'000'000);
  MergedPlan plan = Check({"a.log", "b.log", "c.log"});
  EXPECT_EQ(plan.Verdict, MergedVerdict::Rebuild);
  ExpectReason(plan, "b.log が更新されました", "b.log changed");

  // Building again records the new time of b.log. Without this step the next check could report
  // the changed file instead of the changed order.
  Build({"a.log", "b.log", "c.log"}, "*.log");
  plan = Check({"b.log", "a.log", "c.log"});
  EXPECT_EQ(plan.Verdict, MergedVerdict::Rebuild);
  ExpectReason(plan, "対象の並びが変わりました", "the order of the files changed");
}

TEST_F(MergedCheck, MissingInputsAreAnnouncedAndTheContainerKept) {
  Touch("a.log", 1'000'000'000);  // changed too, but missing wins
  std::filesystem::remove("b.log");
  // The listing no longer has b.log and neither does the disk, which separates this from an input
  // merely left out of the listing. The sources stay in the plan, so the container can still be
  // used.
  MergedPlan plan = Check({"a.log", "c.log"});
  EXPECT_EQ(plan.Verdict, MergedVerdict::Missing);
  ExpectReason(plan, "1 本が見つかりません", "1 file(s) are missing");
  EXPECT_TRUE(plan.Sources);
  EXPECT_EQ(plan.KeptAside, Strings{});

  f_.Write("d.log", "d\n");
  f_.Write("e.log", "e\n");
  // The missing file outranks the two additions: they are counted in the message but not appended.
  plan = Check({"a.log", "c.log", "d.log", "e.log"});
  EXPECT_EQ(plan.Verdict, MergedVerdict::Missing);
  ExpectReason(plan, "1 本が見つかりません（増えた 2 本は足しません）",
               "1 file(s) are missing (2 new file(s) are not added)");
}

TEST_F(MergedCheck, AnInputNoLongerListedButStillThereIsKeptAside) {
  // Here b.log is still on disk, so its absence from the listing does not count as missing; the
  // container stays current and the name is reported.
  const MergedPlan plan = Check({"a.log", "c.log"});
  EXPECT_EQ(plan.Verdict, MergedVerdict::Current);
  EXPECT_EQ(plan.KeptAside, Strings{"b.log"});
}

TEST_F(MergedCheck, AnotherSpecificationIsForeignOrARebuild) {
  // The specification is compared as text: this one names the same three files as "*.log" and is
  // still foreign. With refuse_foreign off, the same difference becomes a rebuild that quotes both
  // specifications.
  MergedPlan plan = Check({"a.log", "b.log", "c.log"}, "a.log,b.log,c.log");
  EXPECT_EQ(plan.Verdict, MergedVerdict::Foreign);
  ExpectReason(plan,
               "zq-test.tnkz は別の指定（*.log）から作った索引です。上書きしません。--rebuild "
               "を付けると、前の索引を退避してから作り直します",
               "zq-test.tnkz was made from another specification (*.log); it is not overwritten. Add --rebuild to "
               "move it aside and rebuild");
  plan = Check({"a.log", "b.log", "c.log"}, "a.log,b.log,c.log", /*refuse_foreign=*/false);
  EXPECT_EQ(plan.Verdict, MergedVerdict::Rebuild);
  ExpectReason(plan, "指定が変わりました（*.log → a.log,b.log,c.log）",
               "the specification changed (*.log → a.log,b.log,c.log)");
}

// A record read moments before (while the files were listed) stands for
// the one on disk: the check does not read it again.
TEST_F(MergedCheck, AMetadataReadBeforeIsTheOneChecked) {
  // Same sources as the record on disk but another specification, so the verdict tells which
  // record was used: Foreign for the one passed in, Current for the one in the file. The last
  // check shows the file itself was left matching.
  std::optional<SidecarMetadata> other =
      SidecarMetadata::Create(SidecarMetadata::Read(kIndex)->Sources(), "1", "TarnikQor", std::string("other"));
  const MergedPlan plan =
      MergedSidecar::Check(kIndex, "*.log", {"a.log", "b.log", "c.log"}, true, false, {}, std::move(other));
  EXPECT_EQ(plan.Verdict, MergedVerdict::Foreign);
  EXPECT_EQ(Check({"a.log", "b.log", "c.log"}).Verdict, MergedVerdict::Current);
}

TEST_F(MergedCheck, NothingThereIsAbsentAndSomethingElseIsNeverOverwritten) {
  EXPECT_EQ(MergedSidecar::Check("none.tnkz", "*.log", {"a.log"}, true, false).Verdict, MergedVerdict::Absent);
  f_.Write("mine.tnkz", "a user's own file\n");
  // A file that is not an index is refused with either setting, whereas a mere difference in
  // specification turns into a rebuild when refuse_foreign is off.
  for (bool refuse : {true, false}) {
    const MergedPlan plan = MergedSidecar::Check("mine.tnkz", "*.log", {"a.log"}, refuse, false);
    EXPECT_EQ(plan.Verdict, MergedVerdict::Foreign);
    EXPECT_EQ(plan.ReasonEn,
              "mine.tnkz is not an index; it is not overwritten. Add --rebuild to move it aside and rebuild");
  }
}

TEST_F(MergedCheck, AContainerWithoutProvenanceIsRebuilt) {
  // The footer of the metadata record is the file's last bytes.
  std::string bytes = ScratchDir::Read(f_.Dir() / kIndex);
  // Flipping bits in the final byte spoils the footer, so the metadata record can no longer be
  // found although the rest of the container is intact.
  bytes[bytes.size() - 1] ^= 0x55;
  f_.Write(kIndex, bytes);
  const MergedPlan plan = Check({"a.log", "b.log", "c.log"});
  EXPECT_EQ(plan.Verdict, MergedVerdict::Rebuild);
  ExpectReason(plan, "索引に由来の記録がありません", "the index has no provenance");
}

// A container of ours whose header is damaged could never be opened: it is
// rebuilt, whatever its metadata says.
TEST_F(MergedCheck, AContainerWithADamagedHeaderIsRebuilt) {
  // Each round starts from the sound bytes again, so exactly one bit is wrong at a time and every
  // position has to be detected by itself.
  const std::string sound = ScratchDir::Read(f_.Dir() / kIndex);
  for (const int position : {28, 40, 48, 56}) {
    std::string bytes = sound;
    bytes[static_cast<size_t>(position)] ^= 0x01;
    f_.Write(kIndex, bytes);
    // The metadata must still be readable here; otherwise the rebuild could come from missing
    // provenance rather than from the header.
    ASSERT_TRUE(SidecarMetadata::Read(kIndex)) << position;
    const MergedPlan plan = Check({"a.log", "b.log", "c.log"});
    EXPECT_EQ(plan.Verdict, MergedVerdict::Rebuild) << position;
    ExpectReason(plan, "索引が壊れています", "the index is damaged");
  }
}

TEST_F(MergedCheck, AnInputThatCannotBeReadKeepsTheContainer) {
  // A folder under an input's name exists but cannot be read as a file. That is reported as
  // Missing rather than Rebuild, so a container that may still be good is not thrown away.
  std::filesystem::create_directory("dir.log");
  const MergedPlan plan = Check({"a.log", "dir.log"});
  EXPECT_EQ(plan.Verdict, MergedVerdict::Missing);
  ASSERT_TRUE(plan.ReasonEn);
  // Searching backwards from position 0 can match just at the start, so this tests the prefix and
  // leaves the system's own error text free to vary.
  EXPECT_EQ(plan.ReasonEn->rfind("could not read the input (", 0), 0u) << *plan.ReasonEn;
  EXPECT_EQ(plan.ReasonJa->rfind("対象を読めませんでした（", 0), 0u) << *plan.ReasonJa;
  // No value, as opposed to an empty list: the survey stopped at the unreadable input, so nothing
  // is claimed about b.log and c.log, which are not listed either.
  EXPECT_FALSE(plan.KeptAside);
  EXPECT_TRUE(plan.Sources);
}

// The facts of the file-set expansion stand for the survey's own look at
// each input: every decision must be the one a check without them makes.
struct Change {
  const char* name;
  // A plain function pointer, so the table's lambdas may not capture; they get the folder as a
  // parameter instead.
  void (*apply)(const InFolder&);
};

// Runs a change and then puts the old modification time back, so the time cannot give the change
// away. The path must exist before and after. The saved modification time is also written as the
// access time.
void KeepTimeWhile(const char* path, const std::function<void()>& change) {
  struct stat st;
  ASSERT_EQ(::stat(path, &st), 0);
  change();
  const struct timespec times[2] = {st.st_mtim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path, times, 0), 0);
}

// Each entry is one way the inputs can differ from the record. "grown" shows in the size alone;
// "BETA\n" has the 5 bytes of "beta\n", so neither size nor time differs. "0.log" sorts before
// a.log and "d.log" after c.log. The "not text" bytes need their explicit length of 6, since a C
// string would end at the NUL; that is also the length of "gamma\n".
const Change kChanges[] = {
    {"nothing", [](const InFolder&) {}},
    {"touched", [](const InFolder&) { Touch("b.log", 1'000'000'000); }},
    {"grown", [](const InFolder& f) { KeepTimeWhile("b.log", [&] { f.Write("b.log", "beta and more\n"); }); }},
    {"same length and time", [](const InFolder& f) { KeepTimeWhile("b.log", [&] { f.Write("b.log", "BETA\n"); }); }},
    {"removed", [](const InFolder&) { fs::remove("b.log"); }},
    {"added last", [](const InFolder& f) { f.Write("d.log", "delta\n"); }},
    {"added first", [](const InFolder& f) { f.Write("0.log", "zero\n"); }},
    {"renamed", [](const InFolder&) { fs::rename("b.log", "e.log"); }},
    {"made a link", [](const InFolder&) {
       fs::remove("b.log");
       fs::create_symlink("c.log", "b.log");
     }},
    {"made a folder", [](const InFolder&) {
       fs::remove("b.log");
       fs::create_directory("b.log");
     }},
    {"not text", [](const InFolder& f) { KeepTimeWhile("c.log", [&] { f.Write("c.log", std::string("ga\0ma\n", 6)); }); }},
};

TEST(MergedCheckFacts, DecideAsTheSurveysOwnLook) {
  // The same inputs reached by pattern, by explicit list and by recursive pattern. The last one
  // names d.log and 0.log before they exist, so the two additions can reach an explicit list too.
  for (const std::string spec : {"*.log", "a.log,b.log,c.log", "**/*.log", "a.log,b.log,c.log,d.log,0.log"}) {
    for (const Change& change : kChanges) {
      InFolder f;
      f.Write("a.log", "alpha\n");
      f.Write("b.log", "beta\n");
      f.Write("c.log", "gamma\n");
      Build(ZipEntrySpec::Expand(spec).Files, spec);
      change.apply(f);
      // Expanded again after the change, so that listing and facts describe the disk as the check
      // will find it.
      const core::FileSet::Result expansion = ZipEntrySpec::Expand(spec);
      // If an entry had no facts, both checks below could look at the disk themselves and agree
      // without proving anything.
      for (size_t i = 0; i < expansion.Files.size(); ++i) ASSERT_TRUE(expansion.FactsAt(i)) << expansion.Files[i];
      const MergedPlan with = MergedSidecar::Check(kIndex, spec, expansion.Files, true, false, expansion.Facts);
      const MergedPlan without = MergedSidecar::Check(kIndex, spec, expansion.Files, true, false);
      const std::string what = spec + ": " + change.name;
      EXPECT_EQ(with.Verdict, without.Verdict) << what;
      EXPECT_EQ(with.ReasonEn, without.ReasonEn) << what;
      EXPECT_EQ(with.ReasonJa, without.ReasonJa) << what;
      EXPECT_EQ(with.Added, without.Added) << what;
      EXPECT_EQ(with.KeptAside, without.KeptAside) << what;
      EXPECT_EQ(with.Sources, without.Sources) << what;
    }
  }
}

TEST(MergedCheckArchives, MembersLeavingAListedArchiveAreMissingOthersKeptAside) {
  InFolder f;
  // Archive members are recorded as "archive!member". The plain file "a!b.log" has the same
  // separator in its own name and must not be taken for a member.
  f.Write("logs.zip", Zip({{"x.log", "x\n"}, {"y.log", "y\n"}}));
  f.Write("old.zip", Zip({{"m.log", "m\n"}}));
  f.Write("a!b.log", "bang\n");
  Build({"logs.zip", "old.zip", "a!b.log"}, "s");
  EXPECT_EQ(MergedSidecar::Check(kIndex, "s", {"logs.zip", "old.zip", "a!b.log"}, true, false).Verdict,
            MergedVerdict::Current);

  MergedPlan plan = MergedSidecar::Check(kIndex, "s", {"logs.zip", "a!b.log"}, true, false);
  EXPECT_EQ(plan.Verdict, MergedVerdict::Current);
  EXPECT_EQ(plan.KeptAside, Strings{"old.zip!m.log"});

  // y.log is gone from an archive that is still listed, so it counts as missing. In the step
  // before, old.zip as a whole was left out of the listing but stayed on disk, so its member was
  // merely kept aside.
  f.Write("logs.zip", Zip({{"x.log", "x\n"}}));
  plan = MergedSidecar::Check(kIndex, "s", {"logs.zip", "old.zip", "a!b.log"}, true, false);
  EXPECT_EQ(plan.Verdict, MergedVerdict::Missing);
  EXPECT_EQ(plan.ReasonEn, "1 file(s) are missing");

  // The whole name is a file here, so the "!" does not matter. For a member, an archive given in
  // the second argument makes the answer false even though old.zip still holds m.log: a listed
  // archive has already shown its members, and one not among them is gone.
  EXPECT_TRUE(MergedSidecar::ExistsOnDisk("a!b.log", {}));
  EXPECT_TRUE(MergedSidecar::ExistsOnDisk("old.zip!m.log", {}));
  EXPECT_FALSE(MergedSidecar::ExistsOnDisk("old.zip!m.log", {"old.zip"}));
  EXPECT_FALSE(MergedSidecar::ExistsOnDisk("gone.zip!m.log", {}));
  // A file called "a" is no archive: "a!c.log" names nothing that exists.
  f.Write("a", "plain\n");
  EXPECT_FALSE(MergedSidecar::ExistsOnDisk("a!c.log", {}));
}

TEST(MergedRebuildNotice, EstimatesFromTheInputsSize) {
  InFolder f;
  for (const char* name : {"g1", "g2", "g3"}) {
    const int fd = ::open(name, O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // Three files of 2^30 bytes give the 3.0GB in the notice. The estimate goes by file size, so
    // sparse files serve as well as full ones.
    ASSERT_EQ(::ftruncate(fd, int64_t{1} << 30), 0);  // sparse: no disk is used
    ::close(fd);
  }
  MergedPlan plan;
  plan.Verdict = MergedVerdict::Rebuild;
  plan.ReasonJa = "g1 が更新されました";
  plan.ReasonEn = "g1 changed";
  // The last name does not exist; it must add nothing to the total and must not make the notice
  // fail.
  const Strings files{"g1", "g2", "g3", "missing"};
  EXPECT_EQ(MergedSidecar::RebuildNotice(plan, files).en,
            "the input changed (g1 changed); rebuilding the index (3.0GB, about 5s)");
  EXPECT_EQ(MergedSidecar::RebuildNotice(plan, files).ja,
            "対象が変化しています（g1 が更新されました）。索引を作り直します（対象 3.0GB・推定 5 秒）");
}

// ---- Appending ----

// Lines of `width` bytes (LF included), numbered from `first`.
std::string Lines(int count, int width, int first = 0) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    std::string line = "line " + std::to_string(first + i) + " ";
    line.resize(static_cast<size_t>(width - 1), 'x');
    out += line + "\n";
  }
  return out;
}

// The container is built from old_files, then new_files are appended in the given order. The name
// becomes part of the test's name, so it may hold just letters and digits.
struct AppendCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> old_files;
  std::vector<std::pair<std::string, std::string>> new_files;
};

// Whether a reader holds the container while it is appended to: the append
// then writes beside it after a short wait, else in place.
class MergedAppend : public ::testing::TestWithParam<std::tuple<AppendCase, bool>> {};

// The appended container must be the container a fresh build of all the
// files makes: the same text, blocks, tables and line index, in place as
// beside a reader.
TEST_P(MergedAppend, EqualsARebuildByteForByte) {
  const auto& [c, read] = GetParam();
  InFolder f;
  Strings old_names, all_names, new_names;
  for (const auto& [name, bytes] : c.old_files) old_names.push_back(f.Write(name, bytes));
  for (const auto& [name, bytes] : c.new_files) new_names.push_back(f.Write(name, bytes));
  all_names = old_names;
  all_names.insert(all_names.end(), new_names.begin(), new_names.end());
  Build(old_names, "spec");
  // Built before the folder's names are recorded, so both containers belong to the expected set
  // and anything extra afterwards is a leftover of the append.
  Build(all_names, "spec", "rebuilt.tnkz");
  const std::set<std::string> files_before = Names(f.Dir().Path());

  const ino_t old_inode = InodeOf(kIndex);
  ContainerLock reader;
  if (read) reader = ContainerLock::Read(kIndex);
  ASSERT_EQ(reader.Held(), read);
  AppendWait wait;
  // The reader stays for the whole call, so waiting longer would not help; two attempts keep the
  // test quick.
  wait.Attempts = 2;
  ASSERT_TRUE(AppendUnderLock(kIndex, new_names, "spec", {}, wait));
  // With no reader the inode stays the same; with one, the name must lead to a new file. Comparing
  // against !read checks both directions.
  EXPECT_EQ(InodeOf(kIndex) == old_inode, !read) << "in place without a reader, beside one with";
  reader.Release();
  EXPECT_EQ(Names(f.Dir().Path()), files_before) << "a file was left beside the container";
  EXPECT_EQ(TextOf(kIndex), TextOf("rebuilt.tnkz"));
  const std::optional<TnkzLayout> appended = TnkzLayout::Read(kIndex);
  const std::optional<TnkzLayout> rebuilt = TnkzLayout::Read("rebuilt.tnkz");
  ASSERT_TRUE(appended && rebuilt);
  // Compares the structure as well as the text: equal text could still be cut into different
  // blocks or have other checkpoints.
  EXPECT_EQ(*appended, *rebuilt);
  // Loading the line index on its own also verifies its checksum, which reading the layout does
  // not.
  ASSERT_TRUE(PersistedLineIndex::TryLoad(kIndex));
  EXPECT_EQ(PersistedLineIndex::TryLoad(kIndex)->Checkpoints(), rebuilt->Checkpoints);

  const std::optional<SidecarMetadata> metadata = SidecarMetadata::Read(kIndex);
  const std::optional<SidecarMetadata> reference = SidecarMetadata::Read("rebuilt.tnkz");
  ASSERT_TRUE(metadata && reference);
  EXPECT_EQ(metadata->Pattern(), "spec");
  ASSERT_EQ(metadata->Sources().size(), reference->Sources().size());
  // The metadata is compared field by field because one field differs on purpose: sources that
  // were already there keep their first line number, while appended ones carry -1.
  for (size_t i = 0; i < metadata->Sources().size(); ++i) {
    const SidecarSource& s = metadata->Sources()[i];
    const SidecarSource& r = reference->Sources()[i];
    SCOPED_TRACE(s.Name);
    EXPECT_EQ(s.Name, r.Name);
    EXPECT_EQ(s.Kind, "plain");
    EXPECT_EQ(s.LogicalOffset, r.LogicalOffset);
    EXPECT_EQ(s.LogicalLength, r.LogicalLength);
    EXPECT_EQ(s.CompressedLength, r.CompressedLength);
    EXPECT_EQ(s.SourceMtime, r.SourceMtime);
    EXPECT_EQ(s.FirstLine, i < old_names.size() ? r.FirstLine : -1);
  }
  // The container is current for the longer listing now.
  EXPECT_EQ(MergedSidecar::Check(kIndex, "spec", all_names, true, false).Verdict, MergedVerdict::Current);
}

// Six cases, each in place and beside a reader, give twelve tests. Every old text fills at least
// one 4096-byte block, since shorter ones are declined. In the checkpoint case 32 lines of 256
// bytes make 8192 bytes, exactly two blocks and two spacings of 16 lines. In the whole-block case
// without a line end, 15 * 256 + 256 = 4096, so the first appended line continues the last old one
// across the cut.
INSTANTIATE_TEST_SUITE_P(
    Cases, MergedAppend,
    ::testing::Combine(::testing::Values(
        AppendCase{"OldTextEndsWithALineEnd",
                   {{"a.log", Lines(100, 37)}, {"b.log", Lines(90, 41, 100)}},
                   {{"c.log", Lines(50, 29, 500) + "no line end"}, {"d.log", Lines(10, 13, 700)}}},
        AppendCase{"OldTextEndsWithoutALineEnd",
                   {{"a.log", Lines(100, 37)}, {"b.log", Lines(90, 41, 100) + "tail"}},
                   {{"c.log", Lines(50, 29, 500)}}},
        AppendCase{"OldTextIsWholeBlocksWithACheckpointAtTheCut",
                   {{"a.log", Lines(16, 256)}, {"b.log", Lines(16, 256, 16)}},
                   {{"c.log", Lines(3, 10, 32)}}},
        AppendCase{"OldTextIsWholeBlocksWithoutALineEnd",
                   {{"a.log", Lines(15, 256) + std::string(256, 'y')}},
                   {{"c.log", Lines(3, 10, 32)}}},
        AppendCase{"EmptyAndCrLfFiles",
                   {{"a.log", Lines(200, 21)}},
                   {{"empty.log", ""}, {"crlf.log", "one\r\ntwo\r\n"}, {"last.log", "x"}}},
        AppendCase{"ManyBlocksOfNewText",
                   {{"a.log", Lines(300, 50)}},
                   {{"big.log", Lines(3000, 77, 300)}, {"small.log", "s\n"}}}),
                       ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<AppendCase, bool>>& info) {
      // Case and lock mode together keep the names unique, which the test framework requires.
      return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "BesideAReader" : "InPlace");
    });

// The old text is 200 * 40 = 8000 bytes, more than one block, so a refusal comes from the input
// under test and not from the container being too short.
class MergedAppendDeclines : public ::testing::Test {
 protected:
  MergedAppendDeclines() {
    f_.Write("a.log", Lines(200, 40));
    Build({"a.log"}, "spec");
    before_ = ScratchDir::Read(f_.Dir() / kIndex);
  }
  // Declined before anything was moved: the container is as it was.
  void ExpectUntouched() {
    EXPECT_TRUE(ScratchDir::Read(f_.Dir() / kIndex) == before_) << "the container changed";
    }
  InFolder f_;
  std::string before_;
};

TEST_F(MergedAppendDeclines, InputsThatAFreshBuildWouldConvert) {
  f_.Write("n.log.gz", Gzip("gz\n"));
  f_.Write("n.sjis", ShiftJis("日本語の行です\n"));
  f_.Write("n.utf16", Utf16Le("wide\n"));
  f_.Write("n.bom", "\xEF\xBB\xBFmarked\n");
  f_.Write("n.cr", "one\rtwo\rthree\r");
  // The length is explicit because the text contains NUL bytes. It starts with the same two bytes
  // as a UTF-16 mark, and what follows makes it UTF-32.
  f_.Write("n.utf32", std::string("\xFF\xFE\0\0a\0\0\0", 8));
  f_.Write("fake.gz", "text under a gzip name\n");
  WriteDocx(f_.Dir() / "n.docx", {"doc"});
  // Appended one at a time, so that one refused file cannot hide another that would wrongly be
  // accepted. Even fake.gz, plain text inside, is declined.
  for (const char* name : {"n.log.gz", "n.sjis", "n.utf16", "n.bom", "n.cr", "n.utf32", "fake.gz", "n.docx"}) {
    EXPECT_FALSE(AppendUnderLock(kIndex, {name}, "spec")) << name;
    ExpectUntouched();
  }
  // With no files to add there is nothing to append, and the answer is false rather than a success
  // without effect.
  EXPECT_FALSE(AppendUnderLock(kIndex, {}, "spec"));
  ExpectUntouched();
}

TEST_F(MergedAppendDeclines, AContainerShorterThanOneBlockOrHoldingTranscodedText) {
  // A plain text file that could be appended, so both refusals below are due to the container.
  f_.Write("new.log", "new\n");
  f_.Write("tiny.log", "tiny\n");
  // Five bytes of text, far below the 4096 of one block.
  Build({"tiny.log"}, "spec", "tiny.tnkz");
  EXPECT_FALSE(AppendUnderLock("tiny.tnkz", {"new.log"}, "spec"));
  EXPECT_TRUE(std::filesystem::exists("tiny.tnkz"));

  std::string japanese;
  // 400 lines come to more than one block, so the length rule cannot be what declines this
  // container; its converted text is.
  for (int i = 0; i < 400; ++i) japanese += "日本語の行 " + std::to_string(i) + "\n";
  f_.Write("s.log", ShiftJis(japanese));
  Build({"s.log"}, "spec", "sjis.tnkz");
  const std::string sjis_before = ScratchDir::Read(f_.Dir() / "sjis.tnkz");
  EXPECT_FALSE(AppendUnderLock("sjis.tnkz", {"new.log"}, "spec"));
  EXPECT_TRUE(ScratchDir::Read(f_.Dir() / "sjis.tnkz") == sjis_before);
}

TEST_F(MergedAppendDeclines, WhenTheLineIndexFailsItsChecksum) {
  f_.Write("new.log", "new\n");
  // The second checkpoint of the tail: a layout read alone would take it.
  const std::optional<TnkzLayout> layout = TnkzLayout::Read(kIndex);
  ASSERT_TRUE(layout && layout->Checkpoints.size() > 2);
  std::string bytes = before_;
  // Searches for the checkpoint as it lies in memory, which relies on the file storing it in the
  // machine's byte order; the assertion below fails if it does not. The search runs from the end
  // because the tail holds the table.
  const std::string needle(reinterpret_cast<const char*>(&layout->Checkpoints[1]), 8);
  const size_t at = bytes.rfind(needle);
  ASSERT_NE(at, std::string::npos);
  bytes[at] ^= 0x01;
  f_.Write(kIndex, bytes);
  // The damaged bytes become the expected state: the refusal must leave the container as found,
  // not repair it.
  before_ = bytes;
  EXPECT_FALSE(AppendUnderLock(kIndex, {"new.log"}, "spec"));
  ExpectUntouched();
}

// A failure half way through an append in place (cut, with new blocks on
// the way) puts back what was cut, header last; one beside a reader drops
// the file it was writing.
TEST(MergedAppendFailure, LeavesTheContainerAsItWas) {
  for (const bool read : {false, true}) {
    SCOPED_TRACE(read ? "beside a reader" : "in place");
    InFolder f;
    f.Write("a.log", Lines(200, 40));
    f.Write("new.log", Lines(20, 40));
    Build({"a.log"}, "spec");
    // What follows the tail (here bytes standing for sections, and the
    // metadata again after them, as a section store leaves it) is put back too.
    const std::optional<SidecarMetadata> metadata = SidecarMetadata::Read(kIndex);
    ASSERT_TRUE(metadata);
    {
      std::ofstream out(f.Dir() / kIndex, std::ios::binary | std::ios::app);
      out << "sections and their directory";
    }
    // The metadata is found from the end of the file, so it has to follow the added bytes;
    // otherwise the container would have no readable record.
    metadata->AppendTo(kIndex);
    const std::string before = ScratchDir::Read(f.Dir() / kIndex);
    const std::set<std::string> files_before = Names(f.Dir().Path());
    const ino_t inode = InodeOf(kIndex);
    ContainerLock reader;
    // Declared after the folder, so the lock is released at the end of each round before the
    // folder goes away.
    if (read) reader = ContainerLock::Read(kIndex);
    CancellationSource cancelled;
    // Cancelled before the call, so no timing is involved. Unlike an input that is declined, which
    // gives false, a cancellation has to reach the caller as an exception, after the container has
    // been restored.
    cancelled.Cancel();
    AppendWait wait;
    wait.Attempts = 1;
    EXPECT_THROW(AppendUnderLock(kIndex, {"new.log"}, "spec", cancelled.Token(), wait), CancelledError);
    EXPECT_TRUE(ScratchDir::Read(f.Dir() / kIndex) == before) << "the container changed";
    // Beside a reader the unfinished file must not have taken over the name, and in place the
    // restoring must not have replaced the file.
    EXPECT_EQ(InodeOf(kIndex), inode);
    EXPECT_EQ(Names(f.Dir().Path()), files_before);
  }
}

TEST(MergedAppendFailure, AFileThatIsLongerThanMeasuredLeavesTheContainerAsItWas) {
  // A file whose reported size (0) is not what reading it gives: as if it
  // grew after it was measured.
  const std::string growing = "/proc/self/stat";
  // The proc file system belongs to Linux; elsewhere there is no such file to test with.
  if (!std::filesystem::exists(growing)) GTEST_SKIP() << "no " << growing;
  InFolder f;
  f.Write("a.log", Lines(200, 40));
  Build({"a.log"}, "spec");
  const std::string before = ScratchDir::Read(f.Dir() / kIndex);
  // The mismatch gives false like any other refusal, not an exception, and the bytes must again be
  // as before.
  EXPECT_FALSE(AppendUnderLock(kIndex, {growing}, "spec"));
  EXPECT_TRUE(ScratchDir::Read(f.Dir() / kIndex) == before) << "the container changed";
}

// Another process may be reading the container while files are appended to
// it: what it has open stays whole, and it reads every block of the old
// text; the next open finds the extended container with its metadata.
TEST(MergedAppendWhileRead, AReaderOfTheOldContainerReadsItToTheEnd) {
  InFolder f;
  f.Write("a.log", Lines(300, 40));
  f.Write("new.log", Lines(100, 40, 300));
  Build({"a.log"}, "spec");
  const std::string old_text = TextOf(kIndex);
  const ContainerLock reading = ContainerLock::Read(kIndex);
  // Opened before the append, so the reader holds the old file and its tables while the name moves
  // on to another one.
  std::unique_ptr<CompressedByteSource> reader = CompressedByteSource::TryOpen(kIndex);
  ASSERT_NE(reader, nullptr);
  // The wait for the reader is said once, after a second.
  int notes = 0;
  AppendWait wait;
  // Two attempts past the silent ones: the first lets the notice through, the second shows that it
  // is not repeated.
  wait.Attempts = ContainerLock::kSilentAttempts + 2;
  wait.Waiting = [&notes] { ++notes; };
  ASSERT_TRUE(AppendUnderLock(kIndex, {"new.log"}, "spec", {}, wait));
  EXPECT_EQ(notes, 1);
  // The lock is still held but its file is no longer the one under this name, which shows that the
  // container was replaced and not written into.
  EXPECT_FALSE(reading.Names(kIndex)) << "written in place under a reader";
  std::string read(static_cast<size_t>(reader->Length()), '\0');
  // One read of the full length after the append crosses every old block, so a block overwritten
  // or cut off would show here.
  ASSERT_EQ(reader->Read(0, std::as_writable_bytes(std::span(read))), static_cast<int32_t>(read.size()));
  EXPECT_EQ(read, old_text);
  reader->Dispose();
  EXPECT_EQ(TextOf(kIndex), old_text + ScratchDir::Read(f.Dir() / "new.log"));
  ASSERT_TRUE(SidecarMetadata::Read(kIndex));
  EXPECT_EQ(SidecarMetadata::Read(kIndex)->Sources().size(), 2u);
}

TEST(MergedReadRange, ReadsExactlyOrFails) {
  core::MemoryByteSource source("0123456789");
  // The arguments are offset and length: 5 bytes from offset 2 are "23456". A length of 0 gives an
  // empty result rather than an error.
  std::vector<std::byte> got = MergedSidecar::ReadRange(source, 2, 5);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.data()), got.size()), "23456");
  EXPECT_TRUE(MergedSidecar::ReadRange(source, 3, 0).empty());
  try {
    // Asks for bytes 8 to 13 of a 10-byte source. Two can be read, and the message names offset
    // 10, where the data ended, instead of a short result being returned.
    MergedSidecar::ReadRange(source, 8, 5);
    FAIL();
  } catch (const InvalidDataError& e) {
    EXPECT_STREQ(e.what(), "tnkz ended early at 10");
  }
}

TEST(MergedLastByte, TheByteBeforeTheLength) {
  InFolder f;
  f.Write("x", "abc");
  // The second argument is a length, and the byte returned is at length - 1. Length 0 has no such
  // byte and 9 lies past the 3-byte file; both give 0, so 0 can also mean that there was nothing
  // to read.
  EXPECT_EQ(MergedSidecar::LastByte("x", 3), 'c');
  EXPECT_EQ(MergedSidecar::LastByte("x", 1), 'a');
  EXPECT_EQ(MergedSidecar::LastByte("x", 0), 0);
  EXPECT_EQ(MergedSidecar::LastByte("x", 9), 0);
}

}  // namespace
}  // namespace tarnik::qor
