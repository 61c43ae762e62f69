/*
 * Lets a caller fetch the rest of a limited answer while the server stores nothing, because the
 * next call itself travels in the cursor. Attach merges new values into the call's arguments and
 * puts the encoded text into the answer. Follow later decodes that text and passes the tool name
 * and arguments to the given function.
 */
#include "mcp/mcp_cursor.h"

#include <memory>

#include "core/text/text_encoding.h"
#include "runtime/base64.h"

namespace tarnik::qor::mcp {

McpTool McpCursor::Tool(const std::string& name, const std::string& envelope_key) {
  Json cursor = Json::object();
  cursor["type"] = "string";
  cursor["description"] = "前の応答の nextCursor（そのまま渡す）";
  Json properties = Json::object();
  properties["cursor"] = std::move(cursor);
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = JsonStrings({"cursor"});
  schema["additionalProperties"] = false;
  std::string description = "前の応答の nextCursor を渡すと、その続きを返す（" + envelope_key +
                            " の、返す量に上限のあるツール共通）。応答の形は元のツールと同じ。"
                            "使うとき: 応答に nextCursor があり、続きが要るとき。nextCursor が無くなれば最後まで取り終わっている。"
                            "使わないとき: 最初の 1 回（元のツールを呼ぶ）・条件を変えたいとき（元のツールを呼び直す）。読むだけ。";
  return McpTool{name, "続きを取る", description, std::make_shared<const Json>(std::move(schema)), true};
}

// Tool s with arguments {"n":5} is encoded from {"t":"s","a":{"n":5}}.
std::string McpCursor::Encode(const std::string& tool, const Json& args) {
  Json cursor = Json::object();
  cursor["t"] = tool;
  cursor["a"] = args;
  return Base64UrlEncode(SerializeJson(cursor));
}

std::optional<McpCursor::Decoded> McpCursor::Decode(const std::string& text) {
  // The length is checked before decoding, so oversized text costs no further work.
  if (text.empty() || text.size() > kMaxLength) return std::nullopt;
  std::optional<std::string> bytes = Base64UrlDecode(text);
  if (!bytes) return std::nullopt;
  std::string utf8;
  core::utf8::Sanitize(*bytes, utf8);
  std::optional<Json> parsed = ParseJson(utf8);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto t = parsed->find("t");
  auto a = parsed->find("a");
  // The arguments must be an object here, although Encode takes any value; Attach keeps to this by
  // replacing other arguments with an empty object.
  if (t == parsed->end() || !t->is_string() || a == parsed->end() || !a->is_object()) return std::nullopt;
  return Decoded{t->get<std::string>(), *a};
}

void McpCursor::Attach(Json& answer, const std::string& tool, const Json& args,
                       const std::vector<std::pair<std::string, int64_t>>& values) {
  Json copy = args.is_object() ? args : Json::object();
  // Existing members are overwritten in the copy: {"q":"x","offset":0} with offset 50 becomes
  // {"q":"x","offset":50}, while the caller's args stay as they were.
  for (const auto& [name, value] : values) copy[name] = value;
  answer["nextCursor"] = Encode(tool, copy);
}

std::optional<Json> McpCursor::Follow(const Json& args, const std::vector<std::string>& allowed,
                                      const std::function<Json(const std::string&, const Json&)>& call) {
  if (!args.is_object()) return std::nullopt;
  auto cursor = args.find("cursor");
  if (cursor == args.end() || !cursor->is_string()) return std::nullopt;
  std::optional<Decoded> decoded = Decode(cursor->get<std::string>());
  if (!decoded) return std::nullopt;
  // Only an exact name match reaches call; an unlisted tool gives the same empty result as an
  // unreadable cursor.
  for (const std::string& tool : allowed) {
    if (tool == decoded->Tool) return call(decoded->Tool, decoded->Args);
  }
  return std::nullopt;
}

}  // namespace tarnik::qor::mcp
