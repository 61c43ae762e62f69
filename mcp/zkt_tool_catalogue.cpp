// The four tools as the agent sees them: titles, descriptions and complete
// input schemas.
#include <memory>

#include "mcp/mcp_cursor.h"
#include "mcp/zkt_tools.h"
#include "runtime/number_format.h"

namespace tarnik::qor::mcp {
namespace {

Json StringPiece(const std::string& description) {
  Json p = Json::object();
  p["type"] = "string";
  p["description"] = description;
  return p;
}

Json BooleanPiece(const std::string& description) {
  Json p = Json::object();
  p["type"] = "boolean";
  p["description"] = description;
  return p;
}

// The minimum has to agree with the bound the parser checks. For head, tail and maxLines it is 1
// both here and in ZktTools::ParseStages. An upper limit has no member of its own and is told in
// the description.
Json IntegerPiece(int minimum, const std::string& description) {
  Json p = Json::object();
  p["type"] = "integer";
  p["minimum"] = minimum;
  p["description"] = description;
  return p;
}

Json StringListPiece(const std::string& description) {
  Json items = Json::object();
  items["type"] = "string";
  Json p = Json::object();
  p["type"] = "array";
  p["items"] = std::move(items);
  p["description"] = description;
  return p;
}

// The names in the required list have to be members of properties. With additionalProperties set
// to false, a misspelt argument breaks the schema instead of being passed over.
Json ObjectPiece(Json properties, const std::vector<std::string>& required) {
  Json p = Json::object();
  p["type"] = "object";
  p["properties"] = std::move(properties);
  p["required"] = JsonStrings(required);
  p["additionalProperties"] = false;
  return p;
}

// The members of all kinds of stage sit side by side in one flat object. That exactly one of grep,
// seq, head and tail may be given is said only in the description, and ZktTools::ParseStages
// enforces it. The member names are listed there a second time, so a new one has to be added in
// both places.
Json StageObject() {
  Json properties = Json::object();
  properties["grep"] = StringPiece("探す語（regex: true なら正規表現）。2 段目以降は前の段の結果の中から探す");
  properties["regex"] = BooleanPiece("grep を正規表現として扱う");
  properties["ignoreCase"] = BooleanPiece("grep の大文字・小文字を区別しない");
  properties["invert"] = BooleanPiece("grep に当たらない行を残す");
  properties["word"] = BooleanPiece("grep を語として探す（語の一部には当てない）");
  properties["seq"] = StringListPiece(R"(この順に現れる語（2 つ以上）。例 ["job start", "job end"])");
  properties["range"] = BooleanPiece("seq の最初の語の行から最後の語の行までを 1 つのブロックとして取り出す");
  // The default in this text is written by hand, while the parser uses
  // RangeStage::kDefaultMaxLines, so the two have to be changed together.
  properties["maxLines"] = IntegerPiece(1, "range のブロックの長さの上限（行。既定 100000）");
  properties["head"] = IntegerPiece(1, "先頭 N 件");
  properties["tail"] = IntegerPiece(1, "末尾 N 件");
  Json p = Json::object();
  p["type"] = "object";
  p["description"] = "段を 1 つ。grep・seq・head・tail のどれか 1 つだけを書く";
  p["properties"] = std::move(properties);
  p["additionalProperties"] = false;
  return p;
}

Json StageListPiece(const std::string& description) {
  Json p = Json::object();
  p["type"] = "array";
  // ZktTools::ParseStages refuses an empty list as well, so the schema and the server agree.
  p["minItems"] = 1;
  p["description"] = description;
  p["items"] = StageObject();
  return p;
}

// An entry of the list has one of two shapes, the name of a ready-made mask or an object with a
// pattern of its own, and anyOf lets both appear in the same list.
Json MaskListPiece() {
  Json preset = Json::object();
  preset["type"] = "string";
  // These names are looked up in kMaskPresets in zkt_tools.cpp. A name offered here without an
  // entry there would be refused when the agent uses it.
  preset["enum"] = JsonStrings({"ipv4", "ipv6", "email"});
  Json properties = Json::object();
  properties["pattern"] = StringPiece("伏せる所の正規表現");
  // ZktTools::ParseMaskStages fills in the same *** when replace is left out.
  properties["replace"] = StringPiece("置き換える文字（既定 ***。$1 で式の ( ) を使える）");
  Json custom = Json::object();
  custom["type"] = "object";
  custom["properties"] = std::move(properties);
  custom["required"] = JsonStrings({"pattern"});
  custom["additionalProperties"] = false;
  Json any_of = Json::array();
  any_of.push_back(std::move(preset));
  any_of.push_back(std::move(custom));
  Json items = Json::object();
  items["anyOf"] = std::move(any_of);
  Json p = Json::object();
  p["type"] = "array";
  p["description"] =
      R"(返す文字の中で伏せるもの。名前（"ipv4"・"ipv6"・"email"）か、{ "pattern": 正規表現, "replace": 置き換える文字 }。検索の判定は伏せる前の文字で行う)";
  p["items"] = std::move(items);
  return p;
}

// zkt_search and zkt_count share these two texts, so the same argument is described in the same
// words in both tools.
const char* const kSourceText = ".tnkz のパス（zkt_sources の path。許可フォルダの中か同梱のサンプル）";
const char* const kFilesText = "収録ファイルの絞り込み（zkt_sources の files の name。省くと全部）";

// The schema is moved into a shared constant object, so it is not copied here and cannot be
// changed through the tool.
McpTool Make(const std::string& name, const std::string& title, const std::string& description, Json schema) {
  return McpTool{name, title, description, std::make_shared<const Json>(std::move(schema)), true};
}

McpTool SourcesTool() {
  Json properties = Json::object();
  properties["folder"] = StringPiece("探すフォルダ（許可フォルダの中。省くと許可フォルダ全部）");
  // The page size is taken from the constant, so the text the agent reads follows a change of the
  // limit.
  properties["offset"] = IntegerPiece(0, "何個目の .tnkz から返すか（0 始まり。1 回に " +
                                             std::to_string(ZktTools::kSourcesPerPage) +
                                             " 個まで。続きは nextCursor を zkt_next に）");
  // The two offsets work on different levels: offset chooses the .tnkz to start from, and
  // fileOffset the file inside that one.
  properties["fileOffset"] =
      IntegerPiece(0, "offset 個目の .tnkz の、何本目の収録ファイルから返すか（0 始まり。前の応答の nextFileOffset）");
  std::string description =
      std::string("許可フォルダの中（と同梱のサンプル）にある .tnkz を一覧する。.tnkz ごとに、パス・収録ファイル（名前・大きさ・行数）・"
                  "作成日時・stale（元ファイルの方が新しい。元ファイルが許可フォルダの外なら null＝調べていない）・"
                  "sample（同梱のサンプル）を返す。使うとき: 最初に、何を調べられるかを知るため／zkt_search・zkt_count に渡す "
                  "source を決めるため。使わないとき: 行の中身を見たいとき（zkt_search）。読むだけ") +
      "。" + "収録ファイル（files）は 1 回に " + FormatN0(ZktTools::kFilesPerPage) +
      " 本・バイト数の上限（既定 64 KiB）まで。fileCount・fileBytes・fileLines は全部の収録ファイルの値で、" +
      "filesTruncated: true なら返したのは一部（filesReturned 本）。続きは nextCursor を zkt_next に渡す。";
  // Nothing is required, so the agent can call this tool first, without knowing any path.
  return Make("zkt_sources", "調べられる .tnkz の一覧", description, ObjectPiece(std::move(properties), {}));
}

McpTool SearchTool() {
  Json properties = Json::object();
  properties["source"] = StringPiece(kSourceText);
  properties["files"] = StringListPiece(kFilesText);
  properties["stages"] = StageListPiece(
      R"(順に当てる段。例 [{"grep":" 503 "},{"grep":"retry","ignoreCase":true},{"head":20}])");
  properties["context"] = IntegerPiece(0, "当たった行の前後 N 行も返す（0〜" + std::to_string(ZktTools::kMaxContext) +
                                              "。range のブロックには付かない）");
  properties["mask"] = MaskListPiece();
  // The minimum is 0 and not 1, because 0 is a request of its own: it asks for the total without
  // any lines. ZktTools::Summarize words such an answer differently.
  properties["limit"] = IntegerPiece(
      0, "返す件数の上限（ブロックのときは行数）。0 なら行を返さず件数（total）だけ。省くとサーバーの上限（既定 10,000。"
         "バイト数の上限でも切れる）。それより上げることはできない");
  properties["maxBytes"] =
      IntegerPiece(1024, "返す本文のバイト数の上限。省くとサーバーの上限（既定 65536）。それより上げることはできない");
  properties["offset"] = IntegerPiece(0, "何件目から返すか（0 始まり。前の応答の nextOffset）");
  std::string description =
      ".tnkz の中から行を探して返す。stages を書いた順に当てる（grep で絞る → さらに grep で絞る → head で先頭だけ、など）。"
      "seq と range: true で「開始の語の行から終了の語の行まで」をブロックとして取り出せる。context で前後の行も返す。"
      "使うとき: エラーの行を見たい・ある処理の開始から終了までを見たい・ある語を含む行の前後を見たいとき。"
      "使わないとき: 値ごとの件数の上位を知りたいとき（zkt_count）。ある語を含む行の件数だけが要るときは、limit: 0 で呼んで "
      "total を使う（行を返さない。速く、行の中身が渡らない）。total は当たった全部の件数。返す量には上限があり、続きがあれば "
      "nextCursor が付く（zkt_next に渡す。nextOffset を offset に入れても同じ）。読むだけ。";
  // The stages are required, so a search without any condition does not fit the schema.
  return Make("zkt_search", "行を探す・範囲を取り出す", description,
              ObjectPiece(std::move(properties), {"source", "stages"}));
}

McpTool CountTool() {
  Json properties = Json::object();
  properties["source"] = StringPiece(kSourceText);
  properties["files"] = StringListPiece(kFilesText);
  properties["stages"] =
      StageListPiece(R"(数える前に絞る段（zkt_search と同じ書き方。1 つ以上）。例 [{"grep":" 503 "}])");
  // In a raw string the backslashes reach the agent as they stand here. The text ends at the first
  // closing parenthesis followed by a quote, so an example containing that pair would cut it
  // short.
  properties["key"] = StringPiece(R"(数える値を取り出す正規表現。例 path=(\S+)・job=(\w+)・(ERROR|WARN|INFO))");
  properties["top"] = IntegerPiece(1, "返す上位の件数（既定 20。サーバーの上限より上げられない）");
  properties["offset"] = IntegerPiece(0, "順位の何番目から返すか（0 始まり。前の応答の nextOffset）");
  Json sort = Json::object();
  sort["type"] = "string";
  // Leaving sort out means "count", as the description says, since the schema itself states no
  // default.
  sort["enum"] = JsonStrings({"count", "value"});
  sort["description"] = "並び。count＝件数の多い順（既定）・value＝値の順";
  properties["sort"] = std::move(sort);
  properties["mask"] = MaskListPiece();
  std::string description =
      "stages で絞った行に key（正規表現）を当て、最初の ( ) の中身（( ) が無ければ当たった所全体）ごとに行数を数えて、上位を返す。"
      "1 行に同じ値が何回出ても 1 回と数える。値ごとに、最初に出た所（file・line）も返す。"
      "使うとき: 「503 を出した処理の上位 5 件」「どの IP が多いか」「レベルごとの件数」など、件数・順位・最初の発生箇所を知りたいとき。"
      "使わないとき: 行そのものを読みたいとき（zkt_search）。数える語が決まっているとき（ERROR・WARN・INFO の件数など）は、"
      "語ごとに zkt_search を呼んで total を使う方が速い（limit: 0 で件数だけ）。件数は AI が数えずツールの値を使う。"
      "distinct は値の種類の数・matches は値が取れた行数（どちらも全部の数）。上位の続きがあれば nextCursor が付く（zkt_next に渡す）。読むだけ。";
  return Make("zkt_count", "値ごとの件数（上位）", description,
              ObjectPiece(std::move(properties), {"source", "stages", "key"}));
}

}  // namespace

// ZktTools::Call compares against these same names, so a tool added here also needs a branch
// there, or its calls are answered as an unknown tool. If its answers carry a cursor, it belongs
// in CursorTools too.
std::vector<McpTool> ZktTools::BuildTools() {
  return {SourcesTool(), SearchTool(), CountTool(), McpCursor::Tool("zkt_next", kEnvelopeKey)};
}

}  // namespace tarnik::qor::mcp
