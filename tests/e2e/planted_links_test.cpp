// Another user of a shared log folder plants a link to a file of the user
// running zkt (root, say) at the name of a file zkt is about to make: its
// containers and their temporaries, the extra sections and their work
// files, the lock, a bundle and its append, an output, a converted copy and
// the settings that --tune --apply writes. zkt never writes through the
// link: the target keeps every byte, the run ends as it does without the
// link (or refuses cleanly), and nothing of zkt's is left behind.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/e2e_fixtures.h"
#include "tests/e2e/e2e_runner.h"

namespace tarnik::e2e {
namespace {

namespace fs = std::filesystem;

constexpr char kSecret[] = "root-only secret: keep these bytes\n";

std::string Log(int lines, int seed) {
  std::string out;
  for (int i = 0; i < lines; ++i) {
    out += "2026-01-01 INFO id=" + std::to_string(i) + " code=" + std::to_string(200 + (i * seed) % 300) +
           " msg=hello" + std::to_string((i * 7 + seed) % 51) + "\n";
  }
  return out;
}

// Regular files and links of a folder (and of its folders below), by
// relative name; a link is listed with its target.
std::set<std::string> Entries(const std::string& folder) {
  std::set<std::string> names;
  if (!fs::exists(folder)) return names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = entry.path().lexically_relative(folder).string();
    if (entry.is_symlink()) {
      names.insert(name + " -> " + fs::read_symlink(entry.path()).string());
    } else if (entry.is_regular_file()) {
      names.insert(name);
    }
  }
  return names;
}

struct Row {
  const char* name;
  // Where zkt runs: files made beforehand, and the runs before the one
  // watched (not watched themselves).
  std::function<void(ZktRunner&)> prepare;
  std::vector<std::string> args;
  // The watched run's path part the link is planted at.
  std::string part;
  bool no_unnamed = false;
  // The folder (below the scratch folder) whose files are compared.
  std::string folder = "work";
  // Whether the output is the same as without the link (not for a
  // measurement).
  bool same_output = true;
};

void Plain(ZktRunner& zkt) { zkt.Write("app.log", Log(60'000, 3)); }
void Gzipped(ZktRunner& zkt) { zkt.Write("b.log.gz", Packed(Log(30'000, 5))); }
void Sample(ZktRunner& zkt) { zkt.Write("sample.log", Log(3'000, 17)); }
void Logs(ZktRunner& zkt) {
  zkt.Write("logs/a.log", Log(20'000, 7));
  zkt.Write("logs/b.log", Log(20'000, 11));
}
void Indexed(ZktRunner& zkt) {
  Plain(zkt);
  zkt.Run({"convert", "app.log"});
}

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      {"FirstSearchContainer", Plain, {"app.log", "id=9999 ", "-limit", "1"}, ".building"},
      {"FirstSearchSections", Plain, {"app.log", "id=9999 ", "-limit", "1"}, ".x.tmp-"},
      {"FirstSearchWorkFile", Plain, {"app.log", "id=9999 ", "-limit", "1"}, ".work", true},
      {"FirstSearchLock", Plain, {"app.log", "id=9999 ", "-limit", "1"}, ".x.lock"},
      {"CompressedContainer", Gzipped, {"b.log.gz", "id=99 "}, ".tnkz.tmp-"},
      {"CompressedSections", Gzipped, {"b.log.gz", "id=99 "}, ".x.tmp-"},
      {"CompressedWorkFile", Gzipped, {"b.log.gz", "id=99 "}, ".work", true},
      {"BundleBuild", Logs, {"logs/*.log", "id=99 "}, ".tnkz.tmp-"},
      {"BundleSections", Logs, {"logs/*.log", "id=99 "}, ".x.tmp-"},
      {"BundleAppend",
       [](ZktRunner& zkt) {
         Logs(zkt);
         zkt.Run({"logs/*.log", "id=99 "});
         zkt.Write("logs/c.log", Log(5'000, 13));
       },
       {"logs/*.log", "id=99 "},
       // An append works in the bundle itself under its build lock; the
       // lock is the file it makes.
       ".x.lock"},
      {"RepeatBuildsSections",
       [](ZktRunner& zkt) {
         Plain(zkt);
         zkt.Run({"app.log", "id=9999 "}, WithEnv({{"ZKQ_EXTRA", "0"}}));
       },
       {"app.log", "id=9999 "},
       ".x.tmp-"},
      {"RepeatBuildsSectionsWorkFile",
       [](ZktRunner& zkt) {
         Plain(zkt);
         zkt.Run({"app.log", "id=9999 "}, WithEnv({{"ZKQ_EXTRA", "0"}}));
       },
       {"app.log", "id=9999 "},
       ".work",
       true},
      {"Output", Indexed, {"app.log", "code=20", "-out", "hits.txt"}, "hits.txt.tmp-"},
      {"CompressedOutput", Indexed, {"app.log", "code=20", "-out", "hits.txt.gz"}, "hits.txt.gz.tmp-"},
      {"Extract", Indexed, {"app.log.tnkz", "-extract", "-out", "back.log"}, "back.log.tmp-"},
      {"ConvertCopy", Indexed, {"convert", "app.log", "-out", "copy.tnkz"}, "copy.tnkz.tmp-"},
      {"TuneApply", Sample, {"--tune", "--apply", "sample.log"}, "settings.json.tmp-", false, "home", false},
  };
  return rows;
}

class PlantedLink : public ::testing::TestWithParam<Row> {};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

INSTANTIATE_TEST_SUITE_P(EveryFileZktMakes, PlantedLink, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

TEST_P(PlantedLink, IsNeverWrittenThrough) {
  const Row& row = GetParam();
  // The same run without the link, for what it prints and leaves.
  ZktRunner clean;
  row.prepare(clean);
  const ZktResult expected = clean.Run(row.args);
  const std::set<std::string> expected_files = Entries(clean.Dir() / row.folder);

  ZktRunner zkt;
  const std::string victim = zkt.Dir().Write("victim/secret.conf", kSecret);
  ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
  row.prepare(zkt);
  ZktRunOptions options;
  options.PlantLinkAt = row.part;
  options.PlantLinkTo = victim;
  options.NoUnnamedFiles = row.no_unnamed;
  const ZktResult run = zkt.Run(row.args, options);

  EXPECT_EQ(ScratchDir::Read(victim), kSecret) << run;
  struct stat st {};
  ASSERT_EQ(::stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(run.Code, expected.Code) << run;
  if (row.same_output) {
    EXPECT_EQ(run.Out, expected.Out);
  }
  // Every file is the one the clean run leaves, plus the planted link,
  // which shows that zkt did make a file of that name.
  std::set<std::string> files = Entries(zkt.Dir() / row.folder);
  int planted = 0;
  for (auto it = files.begin(); it != files.end();) {
    if (it->ends_with(" -> " + victim)) {
      EXPECT_NE(it->substr(0, it->find(" -> ")).find(row.part), std::string::npos) << *it;
      ++planted;
      it = files.erase(it);
    } else {
      ++it;
    }
  }
  EXPECT_EQ(planted, 1) << "no file of that name was made";
  EXPECT_EQ(files, expected_files) << run;
}

}  // namespace
}  // namespace tarnik::e2e
