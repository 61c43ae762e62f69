// The wording of the usage text and the two help topics. "zkh " in the
// file-specification topic stands for the command name and is replaced when
// the topic is shown.
#include "app/cli_help_topics.h"

namespace tarnik::qor::app {
namespace {

// Usage hands this text out unchanged, so zkt is spelled out here, unlike the files topic, where
// Find puts in the command name. The raw literal keeps backslashes and quotes as typed, as in
// code=(\d+), and it ends at the first closing parenthesis directly followed by a double quote, so
// new wording must not contain that pair. The text begins right behind the opening parenthesis
// because the test expects "Usage:" at position 0. The same test looks for the English exit-code
// line word for word. No line break follows that last line.
constexpr std::string_view kUsageEn = R"(Usage:
  zkt FILE TERM [stages] [options]             search; stages follow as separate words
  zkt FILE 'TERM | stage ... | stage ...'      the same pipeline as one quoted string
  zkt convert FILE [-out NAME.tnkz]            only build the indexed container (.tnkz)
  zkt cat FILE [-out OUT]                      print the whole text as UTF-8
  zkt FILE.tnkz -extract [FORMAT] [-out OUT]   restore the original file(s) from a container
      FORMAT: txt gz bz2 xz lzma zst lz4 br zip (default: the form the original had)
      The container holds the text as UTF-8. Shift_JIS, EUC-JP and UTF-16 inputs are
      written back in their own encoding; vendor-extended characters may come back with
      another code, and JIS X 0212 supplementary kanji are not restored.
  zkt FILE TERM -replace NEW [-out OUT]        write the text with every TERM replaced by NEW
  zkt -open FILE [TERM ...]                    run in the RuvEzad app instead of printing
  zkt FILE TERM ... -open                      print, then also open the result in the app

Files: the first argument may name several files with wildcards and braces; see zkt --help files.

Several files (searched as one, bundled into one container):
  zkt 'logs/*.log' ERROR                 every .log file in logs/
  zkt 'a.log b.log' ERROR                spaces separate names ...
  zkt 'a.log,my file.log' ERROR          ... and with a comma only commas do
  zkt 'logs/*.log,logs/*.gz' ERROR       .gz files mix with plain ones
  zkt logs.zip ERROR                     every text member of a zip file
  zkt 'logs.zip!app/*.log' ERROR         only the members that match after "!"
  Hits print as file:line<TAB>text. Members that are not text are skipped with a note.
  The bundle container goes into the current folder, named zq- plus the file names, with
  characters a file name cannot hold written as %-codes (logs/*.log gives
  zq-logs%s%a.log.tnkz); names over 24 characters are shortened to a heading and a hash.
  zkt SPEC --info shows what a bundle holds. When files are added, a later run appends
  only the new ones. tar.gz is not supported (unpack it first).
  Wildcards honour .ignore and .gitignore; zkt SPEC --files lists what is covered.

Stages (applied in the order written):
  TERM  or  -grep TERM     keep the lines holding TERM (a literal; -grep for a term starting with -)
    -i  ignore case       -E  TERM is a regular expression (zkt --help regex)
    -w  whole words       -v  keep the lines that do not match
    -C N  also look at N lines around each hit (shown, and searched by later terms)
  -uniq KEY                count the distinct values the regex KEY captures (ranking)
  -sort KEY                order lines by what KEY captures; after -uniq: count or value
  -seq A,B,...             find the words occurring in this order
  -head N / -tail N        keep the first / last N results
  -range                   turn sequences into line blocks from first to last word
                           (at most 100,000 lines each; change with --range-max N)
  -mask REGEX REPLACEMENT  hide what REGEX matches in the output ($1 refers to a group)
  -format TEMPLATE         print each hit as a record built from the groups of the
  -format-all TEMPLATE     previous -E search ($1, ${name}); -format-all: every match
      --csv  CSV columns      --csv-header a,b,c  header line      --no-bom  no BOM in .csv
  Examples:
    zkt app.log 'ERROR | uniq -c code=(\d+) | sort count | head 10'
    zkt app.log '(\w+)=(\d+)' -E -format '$1,$2' --csv --csv-header key,value -out r.csv

Options:
  -out FILE          write to FILE; .gz .zip .bz2 .xz .lzma .zst .lz4 .br compress it
  -limit N           stop after N hits (no limit by default; 0 or none = no limit). Reaching
                     the limit cuts the result off and exits with 2; use -head N for the first N
  -replace NEW       replace the search term (with -out and --force only)
  --force            overwrite an existing output file
  --rebuild          build the container anew from the input even when it is current
                     (a file, a compressed file or document too; a bundle is rebuilt
                     instead of extended, its old container moved aside as .bak-TIME)
  --raw              spreadsheet cells as stored values instead of displayed text
  --no-extra         do not build the extra search sections (line shapes, block marks)
  --build-extra      build the extra sections of FILE's container now
  --extra-status     show the extra sections of FILE's container
  --no-line-number   print hits without line numbers
  -H / -h            always / never put the file name before each hit
  --ignore-file F, --no-ignore, --no-ignore-files   ignore rules of wildcards (zkt --help files)
  --csv              CSV output (rankings and -format records)
  --json             JSON lines output
  -open              first: run in the app; last: print, then open the result in the app

Inputs: text in UTF-8, UTF-16, Shift_JIS or EUC-JP with LF, CRLF or CR line ends;
  gzip, bzip2, xz, lzma, zstd, lz4 and brotli files; zip archives and members;
  Word (.docx), Excel (.xlsx) and PDF documents; OpenStreetMap .osm.pbf extracts.
  The first search builds FILE.tnkz beside FILE; later searches read it while FILE is unchanged.

Other commands:
  zkt --tune [FILE] [--apply]   measure the best thread count for this machine
  zkt --version                 show the version
  zkt --help                    this text; zkt --help files, zkt --help regex
  zkt mcp [--allow DIR ...]     serve AI agents as a Model Context Protocol tool server

Exit codes: 0=found 1=not found 2=error)";

// Japanese counterpart of kUsageEn. Nothing compares the two, so a stage, option or limit changed
// in one has to be changed in the other by hand, for example the 100,000 lines of -range or the 24
// characters of a bundle name. The size of the view counts bytes and not characters: in UTF-8 a
// kana or kanji takes three, so the view must not be cut at an arbitrary position. Columns are
// padded for full-width characters and therefore use other blank counts than the English text. The
// test expects the heading at position 0.
constexpr std::string_view kUsageJa = R"(使い方:
  zkt ファイル 検索語 [段] [オプション]          検索。段は別々の語で後ろに並べる
  zkt ファイル '検索語 | 段 ... | 段 ...'        同じパイプラインを引用符で1つに書く
  zkt convert ファイル [-out 名前.tnkz]          索引付きの入れ物（.tnkz）だけを作る
  zkt cat ファイル [-out 出力]                   本文全体を UTF-8 で出す
  zkt ファイル.tnkz -extract [形式] [-out 出力]  入れ物から元のファイルに戻す
      形式: txt gz bz2 xz lzma zst lz4 br zip（省略時は元の形）
      .tnkz の中身は UTF-8 です。Shift_JIS・EUC-JP・UTF-16 の入力は元の文字コードで
      書き戻します。機種依存文字は別のコードで戻ることがあり、JIS X 0212 の補助漢字は
      元に戻りません。
  zkt ファイル 検索語 -replace 置換後 [-out 出力]  検索語をすべて置き換えた本文を書く
  zkt -open ファイル [検索語 ...]                 表示せずにアプリ RuvEzad で実行する
  zkt ファイル 検索語 ... -open                   表示したうえで結果をアプリでも開く

ファイルの指定: 第1引数には複数のファイル・ワイルドカード・{a,b} を書けます。zkt --help files を参照。

複数のファイル（1つにまとめて検索し、1つの入れ物に束ねます）:
  zkt 'logs/*.log' ERROR                 logs/ の .log すべて
  zkt 'a.log b.log' ERROR                空白で区切る……
  zkt 'a.log,my file.log' ERROR          ……カンマがあればカンマだけで区切る
  zkt 'logs/*.log,logs/*.gz' ERROR       .gz も混ぜられる
  zkt logs.zip ERROR                     zip の中のテキストすべて
  zkt 'logs.zip!app/*.log' ERROR         "!" の後に合う中身だけ
  当たりは ファイル:行番号<TAB>本文 の形で出ます。テキストでない中身は断って飛ばします。
  束ねた入れ物はいまのフォルダに zq- と指定から作った名前で置きます。ファイル名に使えない
  文字は % の符号にします（logs/*.log なら zq-logs%s%a.log.tnkz）。24 文字を超える名前は
  頭の部分とハッシュに縮めます。
  zkt 指定 --info で中身を確かめられます。ファイルが増えたら次の実行で新しい分だけ
  足します。tar.gz は扱いません（先に展開してください）。
  ワイルドカードは .ignore と .gitignore に従います。zkt 指定 --files で対象を一覧できます。

段（書いた順に適用）:
  検索語  または  -grep 検索語   検索語を含む行を残す（文字どおり。- で始まる語は -grep で）
    -i  大文字小文字を区別しない    -E  正規表現として扱う（zkt --help regex）
    -w  単語単位                    -v  当たらない行を残す
    -C N  当たりの前後 N 行も見る（表示し、後の検索語もそこを探す）
  -uniq キー              正規表現キーが取り出す値ごとに数える（ランキング）
  -sort キー              キーが取り出す値で並べる。-uniq の後は count か value
  -seq A,B,...            語がこの順に現れる並びを探す
  -head N / -tail N       先頭 / 末尾の N 件
  -range                  並びを最初の語から最後の語までの行のまとまりにする
                          （1つあたり最大 100,000 行。--range-max N で変更）
  -mask 正規表現 置換後    出力のうち正規表現に合う部分を伏せる（$1 でグループ）
  -format 形              直前の -E 検索のグループ（$1、${名前}）で1件ずつ組み立てる
  -format-all 形          -format-all は行の中の当たりすべて
      --csv  CSV の列    --csv-header a,b,c  見出し行    --no-bom  .csv に BOM を付けない
  例:
    zkt app.log 'ERROR | uniq -c code=(\d+) | sort count | head 10'
    zkt app.log '(\w+)=(\d+)' -E -format '$1,$2' --csv --csv-header key,value -out r.csv

オプション:
  -out ファイル       ファイルに書く。.gz .zip .bz2 .xz .lzma .zst .lz4 .br なら圧縮
  -limit N            N 件で検索を止める（既定は無制限。0 か none で無制限）。上限に
                      達すると結果は途中までで終了コードは 2。先頭 N 件なら -head N
  -replace 置換後     検索語を置き換える（一緒に使えるのは -out と --force だけ）
  --force             出力ファイルがあっても上書きする
  --rebuild           入れ物を入力から作り直す。今のままで使えるときも作り直す
                      （ファイル・圧縮ファイル・文書も同じ。束ねた入れ物は
                      新しいファイルを足さずに作り直し、前のものは .bak-日時 に退避）
  --raw               表計算のセルを表示の形でなく保存された値で出す
  --no-extra          追加の節（行の骨格・ブロックの印）を作らない
  --build-extra       ファイルの入れ物に追加の節をいま作る
  --extra-status      ファイルの入れ物の追加の節を表示する
  --no-line-number    行番号を付けずに出す
  -H / -h             当たりの前にファイル名を必ず付ける / 付けない
  --ignore-file F、--no-ignore、--no-ignore-files   ワイルドカードの除外（zkt --help files）
  --csv               CSV で出す（ランキングと -format の結果）
  --json              JSON Lines で出す
  -open               先頭: アプリで実行。末尾: 表示してからアプリでも開く

入力: UTF-8・UTF-16・Shift_JIS・EUC-JP のテキスト（改行は LF・CRLF・CR）。
  gzip・bzip2・xz・lzma・zstd・lz4・brotli の圧縮ファイル。zip とその中身。
  Word（.docx）・Excel（.xlsx）・PDF。OpenStreetMap の .osm.pbf。
  最初の検索でファイルの隣に ファイル.tnkz を作り、ファイルが変わらない間はそれを読みます。

ほかのコマンド:
  zkt --tune [ファイル] [--apply]   この機械に合うスレッド数を測る
  zkt --version                     版を表示する
  zkt --help                        この説明。zkt --help files、zkt --help regex
  zkt mcp [--allow フォルダ ...]    AI エージェント向けの MCP ツールサーバーとして動く

終了コード: 0=見つかった 1=見つからない 2=エラー)";

constexpr std::string_view kFilesEn = R"(Specifying files (the first argument)

Quoting
  Put the file names in quotes: zkh expands it itself, the same on every shell.
    zkh 'logs/*.log' ERROR

Separators
  Names are separated by spaces or by commas. When the text holds a comma, only commas
  separate, so names with spaces work: 'a.log,my file.log'. Nothing separates inside braces.

Wildcards
  *        any characters within one folder name          logs/*.log
  ?        one character                                   app-?.log
  **       any number of folders                           logs/**/*.log
  {a,b}    alternatives, nested and with empty choices     app{,-old}.{log,txt}
           (at most 1,000 combinations per item)
  [ ]      taken literally, not as a character class

Examples
  zkh 'a.log b.log' ERROR
  zkh 'logs/**/*.{log,gz}' ERROR
  zkh 'logs.zip!app/*.log' ERROR

Rules
  - Items are used in the order written; within one item names come in name order;
    each file is used once.
  - Hidden files and folders (names starting with ".") are skipped by wildcards.
  - Upper and lower case are told apart as the file system does.
  {{extra-rules}}
  - An item that matches nothing is reported by name.
  - Unclosed braces or braces without a comma are taken literally; an existing file of
    exactly the written name is used as it is.
  - A folder name alone is refused; write it as folder/** to take everything below it.
  - Symbolic links to folders are not followed.
  - On Windows both "/" and "\" separate folders.

Exclusion by .ignore and .gitignore
  Wildcards leave out what .ignore files exclude, and what .gitignore files exclude
  inside a git repository. Files named directly are never excluded.
    --ignore-file F     also use the rules in F (may be repeated)
    --no-ignore         use no rule files found in folders
    --no-ignore-files   do not use the --ignore-file files either
  zkh 'SPEC' --files lists the files a specification covers, without searching.)";

// Has to carry the same two placeholders as the English template. The blank after zkh must be an
// ASCII one even in the middle of a Japanese sentence, because a full-width blank or a kana
// directly behind the name would not match and the placeholder would be shown. The marker is
// likewise indented with two ASCII blanks, and each registered rule brings its own "・" in its
// Japanese half. The test expects the title at position 0 and finds the .tnkz rule behind exactly
// this indentation, so changing it means changing the test.
constexpr std::string_view kFilesJa = R"(ファイルの指定（第1引数）

引用符
  指定は引用符で囲んでください。展開は zkh 自身がするので、どのシェルでも同じ結果です。
    zkh 'logs/*.log' ERROR

区切り
  名前は空白かカンマで区切ります。カンマがあるときはカンマだけで区切るので、
  空白を含む名前も書けます: 'a.log,my file.log'。{ } の中では区切りません。

ワイルドカード
  *        1つのフォルダ名の中の任意の文字                logs/*.log
  ?        任意の1文字                                      app-?.log
  **       任意の数のフォルダ                               logs/**/*.log
  {a,b}    選択肢。入れ子や空の選択肢も可                   app{,-old}.{log,txt}
           （1項目あたり最大 1,000 通り）
  [ ]      文字どおり。文字クラスにはなりません

例
  zkh 'a.log b.log' ERROR
  zkh 'logs/**/*.{log,gz}' ERROR
  zkh 'logs.zip!app/*.log' ERROR

決まり
  ・項目は書いた順に使い、1つの項目の中では名前の順に並べます。同じファイルは1回だけです。
  ・隠しファイルと隠しフォルダ（. で始まる名前）はワイルドカードでは拾いません。
  ・大文字と小文字の区別はファイルシステムに従います。
  {{extra-rules}}
  ・何にも当たらない項目は名前を挙げて知らせます。
  ・閉じていない { } やカンマのない { } は文字どおりに扱います。書いたとおりの名前の
    ファイルがあればそれを使います。
  ・フォルダ名だけの指定は受け付けません。下のすべてなら フォルダ/** と書いてください。
  ・フォルダへのシンボリックリンクはたどりません。
  ・Windows では "/" も "\" もフォルダの区切りです。

.ignore と .gitignore による除外
  ワイルドカードは .ignore が除外するものと、git リポジトリの中で .gitignore が除外する
  ものを拾いません。名前を直接書いたファイルは除外しません。
    --ignore-file F     F の決まりも使う（くり返し可）
    --no-ignore         フォルダにある除外ファイルを使わない
    --no-ignore-files   --ignore-file のファイルも使わない
  zkh '指定' --files で、検索せずに対象のファイルを一覧できます。)";

// Find returns this topic as it stands: neither the command name nor the extra rules are put in,
// so a "zkh " or a marker added here would reach the user literally. The test searches for two
// passages of the last rule, the 65,536-byte window (64 times 1,024) and the options that run as
// expressions. The second passage spans a line break and the four blanks after it, so wrapping
// that paragraph differently breaks the test even when the words stay the same. The backslashes
// need no doubling in a raw literal.
constexpr std::string_view kRegexEn = R"(Regular expressions (with -E)

Without -E the term is a plain string: every character means itself.

Common syntax
  .  any character      \d \w \s  digit, word character, blank    [a-z] [^0-9]  classes
  *  +  ?  {n,m}  repetition (add ? for the shortest)             ^  $  line start and end
  (...) group   (?:...) group without capture   (?<name>...) named group   a|b  either
  \b word boundary   (?i) ignore case from here   \p{L} letters   \p{IsHiragana} a block

Available
  Lookahead (?=...) (?!...), lookbehind (?<=...) (?<!...) and backreferences \1 \k<name>.

Not available, and what to write instead
  [[:alpha:]] and other POSIX classes     write ranges: [a-zA-Z], [0-9], [ \t]
  \p{Han}                                 \p{IsCJKUnifiedIdeographs}
  \p{Hiragana}                            \p{IsHiragana}
  \p{Katakana}                            \p{IsKatakana}
  Named groups written (?P<name>...) work as they are.

Rules
  - Each line is matched on its own; an expression never spans two lines.
  - A single match that takes more than 5 seconds is stopped.
  - Text is matched as characters, whatever the file's encoding.
  - An expression sees the first 65,536 bytes (64 KiB) of a line: a match further on is not found,
    and -v prints such a line as not matching. -w, and -i with a term that is not plain ASCII, run
    as expressions too; a plain term searches whole lines, and -replace holds long lines whole.
    A run that met longer lines ends with a note saying how many.)";

// The limits are written out again here, so the 65,536 bytes and the 5 seconds must be changed
// together with kRegexEn. The test looks for the sentence about the window and the one about -w
// and -i as unbroken strings, which means neither may be wrapped onto a second line. The
// full-width parentheses in the title and the rules are other characters than the ASCII one and
// cannot end the raw literal, even next to a quote. The test also expects the title at position 0.
constexpr std::string_view kRegexJa = R"(正規表現（-E を付けたとき）

-E がなければ検索語は文字どおりの文字列です。どの文字もその文字自身を表します。

よく使う書き方
  .  任意の1文字      \d \w \s  数字・単語の文字・空白      [a-z] [^0-9]  文字クラス
  *  +  ?  {n,m}  くり返し（? を付けると最短）              ^  $  行頭と行末
  (...) グループ   (?:...) 取り出さないグループ   (?<名前>...) 名前付き   a|b  どちらか
  \b 単語の境目   (?i) ここから大文字小文字を区別しない   \p{L} 文字   \p{IsHiragana} ブロック

使えるもの
  先読み (?=...) (?!...)、後読み (?<=...) (?<!...)、後方参照 \1 \k<名前>。

使えないものと書き換え
  [[:alpha:]] などの POSIX クラス     範囲で書く: [a-zA-Z]、[0-9]、[ \t]
  \p{Han}                             \p{IsCJKUnifiedIdeographs}
  \p{Hiragana}                        \p{IsHiragana}
  \p{Katakana}                        \p{IsKatakana}
  (?P<名前>...) と書いた名前付きグループはそのまま使えます。

決まり
  ・1行ずつ照合します。1つの式が2行にまたがることはありません。
  ・1回の照合に 5 秒を超えると止めます。
  ・ファイルの文字コードにかかわらず、文字として照合します。
  ・式が照合するのは行の先頭 65,536 バイト（64 KiB）までです。その先にある一致は見つからず、
    -v ではその行を一致しない行として出します。-w と、ASCII だけでない語の -i も式として照合します。
    ふつうの検索語は行全体を探し、-replace は長い行も丸ごと扱います。
    これより長い行を探したときは、最後にその行数を知らせます。)";

}  // namespace

// The view refers to a literal with static storage, so it stays valid for the whole run and
// nothing is copied. English is the answer for every language other than Japanese, because the
// choice arrives as a single flag. The text bypasses Find, so registered rules do not appear in it
// and it needs no lock.
std::string_view CliHelpTopics::Usage(bool japanese) { return japanese ? kUsageJa : kUsageEn; }
// Returns the raw template with its placeholders still inside, which is why it is private and Find
// is the way to the finished topic. The view itself is never changed: replacing the name and
// expanding the marker each build a new string, so repeated calls with different command names all
// start from the same text.
std::string_view CliHelpTopics::FilesText(bool japanese) { return japanese ? kFilesJa : kFilesEn; }
// Find copies this view into a string of its own, so both topics come back as the same type
// although this one needs no replacement.
std::string_view CliHelpTopics::RegexText(bool japanese) { return japanese ? kRegexJa : kRegexEn; }

}  // namespace tarnik::qor::app
