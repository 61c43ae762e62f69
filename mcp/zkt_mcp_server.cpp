/*
 * Starts the tool server from the command line and keeps it running until its input ends. Run
 * parses the options, gathers the allowed folders from options and list files, builds the sandbox,
 * and only then takes over standard output and hands the tools to the stdio server. Whatever can
 * refuse a start because of options or folders comes before the takeover, so such a refusal is
 * reported on the error stream with exit code 2 and leaves standard output alone. Exceptions from
 * any of these steps end in the same exit code.
 */
#include "mcp/zkt_mcp_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "app/cli_settings.h"
#include "mcp/mcp_allow_file.h"
#include "mcp/mcp_stdio_server.h"
#include "mcp/zkt_limits.h"
#include "mcp/zkt_sandbox.h"
#include "mcp/zkt_tools.h"
#include "runtime/errors.h"
#include "runtime/posix_file.h"

namespace tarnik::qor::mcp {
namespace {

const char* const kPrefix = "zkt mcp: ";

struct Options {
  std::vector<std::string> allow;
  std::vector<std::string> allow_files;
  std::optional<int32_t> max_lines;
  std::optional<int32_t> max_bytes;
  std::optional<int32_t> max_hits;
  bool help = false;
  std::optional<std::string> bad;  // the first argument that was refused
};

// Plain decimal digits that fit in 32 bits.
std::optional<int32_t> ParseCount(const std::string& text) {
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Checked after every digit, so value is at most 2147483647 before the next multiplication and
    // the 64-bit arithmetic cannot overflow, however long the text is. "2147483648" is refused at
    // its last digit.
    if (value > 2147483647) return std::nullopt;
  }
  return static_cast<int32_t>(value);
}

bool IsHelp(const std::string& arg) { return arg == "-h" || arg == "--help"; }

// Reads strictly left to right and stops at the first help word or refused argument, so at most
// one of help and bad is set. "-h bogus" shows the help, while "bogus -h" reports bogus.
Options ParseOptions(const std::vector<std::string>& args) {
  Options o;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (IsHelp(arg)) {
      o.help = true;
      return o;
    }
    if (arg == "--allow") {
      if (i + 1 >= args.size()) {
        o.bad = arg;
        return o;
      }
      ++i;
      // The folders run up to the next option word; the help words end them
      // too, so that a help asked for after the folders is shown.
      while (i < args.size() && !(args[i].size() > 1 && args[i].compare(0, 2, "--") == 0) && !IsHelp(args[i])) {
        o.allow.push_back(args[i++]);
      }
      // The index already stands on the word that ended the folders, so it must not be advanced
      // again.
      continue;
    }
    if (arg == "--allow-file") {
      if (i + 1 >= args.size()) {
        o.bad = arg;
        return o;
      }
      o.allow_files.push_back(args[i + 1]);
      i += 2;
      continue;
    }
    struct Numeric {
      const char* name;
      int32_t min;
      int32_t max;
      std::optional<int32_t>* target;
    };
    // Each row holds an option, its inclusive range and the field it fills. The targets point into
    // the local o, so the table is rebuilt on each pass and must not outlive this function.
    const Numeric numerics[] = {{"--max-lines", 1, 10000, &o.max_lines},
                                {"--max-bytes", 1024, 268435456, &o.max_bytes},
                                {"--max-hits", 1, 2147483647, &o.max_hits}};
    const Numeric* numeric = nullptr;
    for (const Numeric& n : numerics) {
      if (arg == n.name) numeric = &n;
    }
    if (numeric == nullptr) {
      o.bad = arg;
      return o;
    }
    std::optional<int32_t> value = i + 1 < args.size() ? ParseCount(args[i + 1]) : std::nullopt;
    if (!value || *value < numeric->min || *value > numeric->max) {
      o.bad = arg;
      return o;
    }
    *numeric->target = *value;
    i += 2;
  }
  return o;
}

// While it lives, answers go to a duplicate of descriptor 1 and descriptor 1
// itself (with the C streams and iostreams printing through it) goes to
// /dev/null. Only taken when the protocol is given the process's standard
// output.
class ConsoleTakeover {
 public:
  // For any descriptor other than standard output the answers go straight to it, owned_ stays
  // closed and the destructor has nothing to restore.
  explicit ConsoleTakeover(int output_fd) : fd_(output_fd) {
    if (output_fd != STDOUT_FILENO) return;
    // Text buffered before the takeover must leave now, while descriptor 1 still is the real
    // output; flushed later it would end up in /dev/null.
    std::cout.flush();
    std::fflush(stdout);
    // The minimum of 3 keeps the duplicate off the standard descriptors even if one of them is
    // closed, and the close-on-exec flag keeps it from programs started later.
    PosixFile protocol(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
    if (!protocol.IsOpen()) throw IoError(std::string("cannot keep the standard output: ") + std::strerror(errno));
    const PosixFile null = PosixFile::Open("/dev/null", O_WRONLY | O_CLOEXEC);
    // After dup2, descriptor 1 holds its own reference to /dev/null, so null may close at the end
    // of the constructor.
    if (!null.IsOpen() || ::dup2(null.Fd(), STDOUT_FILENO) < 0) {
      throw IoError(std::string("cannot silence the standard output: ") + std::strerror(errno));
    }
    fd_ = protocol.Fd();
    owned_ = std::move(protocol);
  }
  // Standard output is itself again before the duplicate closes.
  ~ConsoleTakeover() {
    if (!owned_.IsOpen()) return;
    // Flushed while descriptor 1 still points at /dev/null, so that stray text left in the buffers
    // is dropped and does not appear on the restored output.
    std::cout.flush();
    std::fflush(stdout);
    ::dup2(owned_.Fd(), STDOUT_FILENO);
  }
  ConsoleTakeover(const ConsoleTakeover&) = delete;
  ConsoleTakeover& operator=(const ConsoleTakeover&) = delete;

  int Fd() const { return fd_; }

 private:
  int fd_;
  // The duplicate of standard output the answers go to, when taken over.
  PosixFile owned_;
};

// The user's "SearchMaxHits" setting; 0 (the default) when there is none.
int32_t SettingsHitsPerSearch() {
  try {
    // Only an IoError falls back to 0. Other exceptions pass through to the handler in Run and end
    // the start.
    return app::CliSettings::ReadSearchMaxHitsFrom(app::CliSettings::PathFor("TarnikQor"));
  } catch (const IoError&) {
    return 0;  // no per-user folder: no settings either
  }
}

std::optional<std::string> ExistingFolder(const std::filesystem::path& path) {
  std::error_code ec;
  // The error_code overload reports a missing or unreadable path as false without throwing. The
  // returned path is normalised as text only, so links in it are not resolved.
  if (std::filesystem::is_directory(path, ec)) return path.lexically_normal().string();
  return std::nullopt;
}

}  // namespace

bool ZktMcpServer::IsMcp(const std::vector<std::string>& args) { return !args.empty() && args[0] == "mcp"; }

std::string ZktMcpServer::Instructions() {
  static const char* const kLines[] = {
      "RuvEzad（zkt）で、大きなログ・テキストを索引（.tnkz）から調べるツールです。調べるのは利用者の PC の中で、返した抜粋だけが AI に渡ります。",
      "どのツールを使うか:",
      "- どの .tnkz があるか・中に何のファイルが入っているか → zkt_sources（最初に呼ぶ。同梱のサンプルも出る。",
      "  収録ファイルが多い .tnkz は files を一部だけ返す。fileCount・fileBytes・fileLines は全部の値）",
      "- **決まった語の件数**（「ERROR は何件・WARN は何件」のように、数える語が分かっている）→ 語ごとに zkt_search を呼び、total を使う",
      "  （limit: 0 にすると行を返さず件数だけが返る。行の中身〔メールアドレスなど〕が AI に渡らず、速い）。zkt_count より速い。zkt_count は、値を取り出して種類ごとに数えるとき（どんな値があるか分からないとき）に使う",
      "- 行を探す・前後を見る・「開始〜終了」の範囲を取り出す → zkt_search",
      "- 「どの値が何件か」「上位 N 件」「最初に出た所」 → zkt_count（件数は AI が数えず、このツールの値を使う）",
      "決まり:",
      "- 読めるのは許可フォルダの中の .tnkz と同梱のサンプルだけです。.tnkz を作る・更新する・消す・ファイルに書くことはしません",
      "  （.tnkz が無い・古いときは、利用者に RuvEzad の画面か zkt convert で作ってもらってください。stale: true は元ファイルの方が新しい印）。",
      "- 返す量には上限があります（既定 1 万行・64 KiB。ふつうはバイト数の方で先に切れます）。続きがあるときは応答に nextCursor が付きます。それをそのまま zkt_next に渡すと続きが返ります",
      "  （nextCursor が無くなれば最後まで取り終わっています。zkt_search は nextOffset を offset に入れて呼び直しても同じです）。",
      "  検索・集計の結果はサーバーが覚えているので、続きは検索をやり直さずに返ります（cached: true）。",
      "  total・distinct・matches と、zkt_sources の fileCount・fileBytes・fileLines は、全部の件数・合計です（返した分だけの数ではありません）。",
      "  resultStatus が searchTruncated のときは検索そのものが途中で打ち切られているので、件数を「全部」と言わないでください。",
      "- 行番号（line）は収録ファイル（file）の中の 1 始まりの行番号です。",
      "- IP アドレスやメールアドレスなどを AI に渡したくないときは mask を付けてください（返す文字にだけ効く。検索の判定は元の文字で行う）。",
      // The dialect: .NET-style syntax (named groups, lookaround, \p{IsBlock}).
      "- 正規表現は .NET 互換 の書き方です。1 行の一致に 2 秒より長くかかる式は打ち切ります。",
  };
  // The newlines stand between the lines, with none after the last: 19 lines give 18 newlines.
  // HelpText adds a final one.
  std::string text;
  for (const char* line : kLines) {
    if (!text.empty()) text += "\n";
    text += line;
  }
  return text;
}

std::string ZktMcpServer::HelpText() {
  static const char* const kLines[] = {
      "zkt mcp — AI（MCP クライアント）から .tnkz を調べるためのサーバー（標準入出力で話す）",
      "",
      "  zkt mcp --allow <フォルダ> [--allow <フォルダ>…] [--allow-file <ファイル>] [--max-lines N] [--max-bytes N] [--max-hits N]",
      "",
      "  --allow <フォルダ>   読んでよいフォルダ（複数可。--allow か --allow-file のどちらかが要る）。その外は読まない・一覧しない（リンクで外へ出るものも断る）",
      "  --allow-file <ファイル>",
      "                       読んでよいフォルダの一覧（1 行 1 フォルダ・# で始まる行は読まない）。起動のたびに読む。",
      "                       設定の「MCP」タブが書く物（~/.config/ruvezad/zkt-mcp-allow）。今は無いフォルダは飛ばし、",
      "                       1 つも無ければ空のフォルダを許可する（同梱のサンプルだけ調べられる）",
      "  --max-lines N        1 回に返す行数の上限（既定・最大とも 10000）。バイト数の上限（--max-bytes）が別に効き、ふつうはそちらで先に切れる",
      "  --max-bytes N        1 回に返す本文のバイト数の上限（既定 65536。zkt_sources の収録ファイルの一覧にも効く）",
      "  --max-hits N         1 回の検索で覚えておく当たりの数の上限（既定 16,000,000。設定の「検索の最大ヒット数」があればそれ。",
      "                       zkt の CLI と同じ考え方で、ここまでを取る）。覚えた分は続き（nextCursor → zkt_next）で全部取れる。",
      "                       当たり 1 件につき 16 バイトほどメモリを使う。直近 2 つの結果を覚えている",
      "",
      "ツール: zkt_sources（.tnkz の一覧）・zkt_search（行を探す・範囲を取り出す）・zkt_count（値ごとの件数）",
      "調べるのはこの PC の中で、返した抜粋だけが AI に渡ります。.tnkz を作る・書く・消すことはしません。",
  };
  std::string text;
  for (size_t i = 0; i < std::size(kLines); ++i) {
    if (i > 0) text += "\n";
    text += kLines[i];
  }
  return text + "\n";
}

std::optional<std::string> ZktMcpServer::FindSamples(const std::string& configured) {
  // A configured folder is decisive: when it does not exist the result is nullopt, with no search
  // beside the executable.
  if (!configured.empty()) return ExistingFolder(configured);
  std::error_code ec;
  // This link names the running binary itself, so the search does not depend on the working
  // directory or on how the program was called.
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  std::filesystem::path base = exe.parent_path();
  if (base.empty()) return std::nullopt;
  if (auto found = ExistingFolder(base / "samples")) return found;
  // An executable in /opt/x/bin without a samples folder beside it leads to
  // /opt/x/Resources/samples.
  return ExistingFolder(base / ".." / "Resources" / "samples");
}

int ZktMcpServer::Run(const std::vector<std::string>& args, int input_fd, int output_fd, std::ostream& errors,
                      const std::string& version, const std::optional<std::string>& samples,
                      const app::RunConfiguration& configuration) {
  // A client that goes away must end the server through a failed write,
  // not through a signal.
  ::signal(SIGPIPE, SIG_IGN);
  auto say = [&](const std::string& text) { errors << kPrefix << text << "\n" << std::flush; };
  try {
    Options options = ParseOptions(args);
    if (options.bad) {
      say("知らない引数か、値が正しくありません: " + *options.bad +
          "（zkt mcp --allow <フォルダ> [--allow-file <ファイル>] [--max-lines N] [--max-bytes N] [--max-hits N]）");
      return 2;
    }
    if (options.help) {
      // The help is written directly to output_fd, before any folder is read or checked, so it
      // works even after a folder that does not exist.
      McpStdioServer::WriteAll(output_fd, HelpText());
      return 0;
    }
    std::vector<std::string> folders = options.allow;
    // Folders from files are appended after those given by --allow, in the order of the files. A
    // listed folder that is gone is only reported and skipped, whereas a missing --allow folder
    // refuses the start.
    for (const std::string& file : options.allow_files) {
      for (std::string& folder : McpAllowFile::Read(
               file, [&](const std::string& missing) { say("許可フォルダが見つからないので飛ばします: " + missing); })) {
        folders.push_back(std::move(folder));
      }
    }
    bool any_folder = false;
    // Empty strings do not count as folders, so --allow "" together with an empty list file still
    // gets the replacement folder below.
    for (const std::string& f : folders) any_folder = any_folder || !f.empty();
    if (!options.allow_files.empty() && !any_folder) {
      // With a list file named but no folder found, an empty folder stands in. Without it the
      // sandbox would have no folder and the check below would refuse the start, although the
      // samples can still be served.
      folders.push_back(McpAllowFile::EmptyFolder(
          "ruvezad", {configuration.RuntimeFolder, configuration.CacheHome, configuration.Home}));
      say("許可フォルダがありません（同梱のサンプルだけ調べられます）。RuvEzad の設定の「MCP」タブで足してください");
    }
    ZktSandbox sandbox;
    try {
      sandbox = ZktSandbox::Create(folders);
    } catch (const ArgumentError& e) {
      say(e.what());
      return 2;
    }
    // Reached when no list file was given and --allow brought no usable folder, as with no
    // arguments at all or with --allow "".
    if (sandbox.Folders().empty()) {
      say("許可フォルダがありません。読んでよいフォルダを --allow <フォルダ> で渡してください");
      return 2;
    }
    // Declared before the tools and the server, so it is destroyed after them and standard output
    // comes back only when serving is over.
    ConsoleTakeover console(output_fd);
    // A --max-hits value is at least 1, so a 0 passed on to the tools can only come from the
    // settings.
    int32_t hits = options.max_hits ? *options.max_hits : SettingsHitsPerSearch();
    ZktLimits limits{options.max_lines.value_or(ZktLimits::kDefaultMaxLines),
                     options.max_bytes.value_or(ZktLimits::kDefaultMaxBytes)};
    // A folder given by the caller goes to the tools unchecked here; FindSamples runs only when
    // there is none.
    std::optional<std::string> sample_folder = samples ? samples : FindSamples(configuration.SamplesFolder);
    auto tools = std::make_shared<ZktTools>(std::move(sandbox), limits, sample_folder, hits, configuration);
    McpServerSettings settings;
    settings.Name = "zkt";
    settings.Title = "RuvEzad（zkt）";
    settings.Version = version;
    settings.Instructions = Instructions();
    settings.EnvelopeKey = ZktTools::kEnvelopeKey;
    settings.Tools = tools->Tools();
    // The lambda holds its own shared pointer, which keeps the tools alive for as long as the
    // server can call them.
    settings.Call = [tools](const std::string& name, const Json& arguments) { return tools->Call(name, arguments); };
    settings.Summarize = &ZktTools::Summarize;
    McpStdioServer server(std::move(settings));
    return server.Run(input_fd, console.Fd());
  } catch (const std::exception& e) {
    // A closed or failing output, an unreadable input or a start-up folder
    // that cannot be made ends the server.
    say(e.what());
    return 2;
  }
}

}  // namespace tarnik::qor::mcp
