/*
 * Serves JSON-RPC requests line by line until the input ends. Run takes lines from the reader,
 * HandleLine parses them and splits batches, and Handle picks the method, turns exceptions into
 * error answers and sends at most one reply per message. The initialize, tools/list and tools/call
 * answers are built from the settings, which the serving methods only read, so no state passes
 * from one message to the next. Replies go through Send to WriteAll, whose IoError ends the
 * serving.
 */
#include "mcp/mcp_stdio_server.h"

#include <cxxabi.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <typeinfo>

#include "core/text/text_encoding.h"
#include "mcp/request_line_reader.h"
#include "runtime/posix_file.h"

namespace tarnik::qor::mcp {
namespace {

// Error codes that JSON-RPC 2.0 reserves. An unknown tool name is reported as kInvalidParams;
// kMethodNotFound is for an unknown protocol method.
constexpr int32_t kParseError = -32700;
constexpr int32_t kInvalidRequest = -32600;
constexpr int32_t kMethodNotFound = -32601;
constexpr int32_t kInvalidParams = -32602;
constexpr int32_t kInternalError = -32603;

bool IsWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Steps by whole characters, so a three-byte U+3000 counts as one blank. Bytes that do not decode
// make the line non-blank, which sends it on to the parser instead of dropping it silently.
bool IsBlank(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    int n = core::utf8::DecodeOne(text, i, cp);
    if (n <= 0) return false;
    if (!IsWhiteSpace(cp)) return false;
    i += static_cast<size_t>(n);
  }
  return true;
}

// The pointer leads into the object itself and holds only while that object lives and is not
// changed.
const Json* Member(const Json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

const std::vector<std::string>& McpStdioServer::ProtocolVersions() {
  static const std::vector<std::string> versions = {"2026-07-28", "2025-11-25", "2025-06-18", "2025-03-26",
                                                    "2024-11-05"};
  return versions;
}

std::string McpStdioServer::ShortTypeName(const std::exception& failure) {
  const char* mangled = typeid(failure).name();
  int status = 0;
  // __cxa_demangle allocates its result with malloc, so it has to be released with free and not
  // delete. When it fails, the mangled name is used instead.
  std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                        &std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  // Strip the namespaces, but not inside template arguments.
  size_t cut = std::string::npos;
  int angle = 0;
  // Remembers the position after the last :: outside angle brackets: a::b<c::D> becomes b<c::D>.
  // The bound i + 1 keeps the look at the next character inside the string.
  for (size_t i = 0; i + 1 < name.size(); ++i) {
    if (name[i] == '<') ++angle;
    else if (name[i] == '>') --angle;
    else if (angle == 0 && name[i] == ':' && name[i + 1] == ':') cut = i + 2;
  }
  return cut == std::string::npos ? name : name.substr(cut);
}

std::string McpStdioServer::MessageOf(const std::exception& failure) {
  if (const auto* own = dynamic_cast<const ZktError*>(&failure)) return own->Message();
  return failure.what();
}

void McpStdioServer::WriteAll(int output_fd, std::string_view bytes) {
  const FileHandle output(output_fd);
  size_t done = 0;
  while (done < bytes.size()) {
    int error;
    // The written count is added before the error is examined, so a partial write is never
    // repeated after a wait.
    done += output.WriteFull(bytes.data() + done, bytes.size() - done, error);
    if (error == 0) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      pollfd p{output_fd, POLLOUT, 0};
      // Any poll result leads back to the write, even one that signals a broken descriptor,
      // because the write then reports the actual error.
      if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
      error = errno;
    }
    throw IoError(std::string("cannot write the answer: ") + std::strerror(error));
  }
}

// JSON escapes line feeds inside strings, so the one added here is the only one in the message and
// marks its end.
void McpStdioServer::Send(int output_fd, const Json& message) {
  std::string line = Serialize(message);
  line.push_back('\n');
  WriteAll(output_fd, line);
}

// A null pointer becomes a JSON null id, used when the request's own id could not be determined.
Json McpStdioServer::Error(const Json* id, int32_t code, const std::string& message) {
  Json error = Json::object();
  error["jsonrpc"] = "2.0";
  error["id"] = id != nullptr ? *id : Json(nullptr);
  Json body = Json::object();
  body["code"] = code;
  body["message"] = message;
  error["error"] = std::move(body);
  return error;
}

int McpStdioServer::Run(int input_fd, int output_fd) const {
  RequestLineReader reader(input_fd);
  while (std::optional<RequestLineReader::Line> line = reader.Next()) {
    // An overlong line gets the same answer as unreadable JSON, and serving goes on with the next
    // line.
    if (line->TooLong) {
      Send(output_fd, Error(nullptr, kParseError, "JSON として読めません"));
      continue;
    }
    HandleLine(line->Text, output_fd);
  }
  return 0;
}

void McpStdioServer::HandleLine(const std::string& line, int output_fd) const {
  if (IsBlank(line)) return;
  std::optional<Json> parsed = ParseJson(line);
  if (!parsed) {
    Send(output_fd, Error(nullptr, kParseError, "JSON として読めません"));
    return;
  }
  const Json& value = *parsed;
  if (value.is_array()) {
    // Batch elements are handled in order and answered as separate lines, not as one array. An
    // empty array therefore gets no answer.
    for (const Json& element : value) Handle(element.is_object() ? &element : nullptr, output_fd);
    return;
  }
  Handle(value.is_object() ? &value : nullptr, output_fd);
}

void McpStdioServer::Handle(const Json* message, int output_fd) const {
  if (message == nullptr) {
    Send(output_fd, Error(nullptr, kInvalidRequest, "要求の形が違います"));
    return;
  }
  const Json* id = Member(*message, "id");
  // A null id counts as no id, so such a message is treated as a notification.
  if (id != nullptr && id->is_null()) id = nullptr;
  const Json* method_node = Member(*message, "method");
  // Messages without a method name are dropped without an answer, even when they carry an id.
  if (method_node == nullptr || !method_node->is_string()) return;
  const std::string& method = method_node->get_ref<const std::string&>();

  // At most one of these two is filled. Both stay empty for a notifications/ method, which
  // therefore gets no answer even if an id was sent.
  std::optional<Json> result;
  std::optional<Json> error;
  try {
    const Json* params = Member(*message, "params");
    const Json* object_params = params != nullptr && params->is_object() ? params : nullptr;
    if (method == "initialize") {
      result = Initialize(object_params);
    } else if (method == "ping") {
      result = Json::object();
    } else if (method == "tools/list") {
      Json list = Json::object();
      list["tools"] = ToolList();
      result = std::move(list);
    } else if (method == "tools/call") {
      result = CallTool(object_params);
    } else if (method.size() >= 14 && method.compare(0, 14, "notifications/") == 0) {
      // Notifications are taken and never answered.
    } else {
      throw RpcException(kMethodNotFound, "知らないメソッドです: " + method);
    }
  } catch (const RpcException& failure) {
    // An RpcException keeps the code it was raised with; the handlers below report other failures
    // as kInternalError.
    error = Error(id, failure.Code(), failure.Message());
  } catch (const std::exception& failure) {
    error = Error(id, kInternalError, ShortTypeName(failure) + ": " + MessageOf(failure));
  } catch (...) {
    error = Error(id, kInternalError, "UnknownException: a failure without a message");
  }
  // Checked only after the dispatch: a tools/call without an id still runs its tool, and its
  // result or error is discarded. Sending happens outside the try block, so a failed write leaves
  // this method instead of being turned into another answer.
  if (id == nullptr) return;
  if (error) Send(output_fd, *error);
  else if (result) {
    Json answer = Json::object();
    answer["jsonrpc"] = "2.0";
    answer["id"] = *id;
    answer["result"] = std::move(*result);
    Send(output_fd, answer);
  }
}

// A listed version is echoed, and anything else falls back to the default: 2025-03-26 is returned
// as asked, while 2020-01-01 or a missing value gives 2025-06-18.
Json McpStdioServer::Initialize(const Json* params) const {
  std::string version(kDefaultProtocolVersion);
  if (params != nullptr) {
    const Json* asked = Member(*params, "protocolVersion");
    if (asked != nullptr && asked->is_string()) {
      for (const std::string& v : ProtocolVersions()) {
        if (v == asked->get_ref<const std::string&>()) version = v;
      }
    }
  }
  Json result = Json::object();
  result["protocolVersion"] = version;
  Json tools = Json::object();
  tools["listChanged"] = false;
  Json capabilities = Json::object();
  capabilities["tools"] = std::move(tools);
  result["capabilities"] = std::move(capabilities);
  Json info = Json::object();
  info["name"] = settings_.Name;
  info["title"] = settings_.Title;
  info["version"] = settings_.Version;
  result["serverInfo"] = std::move(info);
  result["instructions"] = settings_.Instructions;
  return result;
}

// Only the members common to the answers are described. Further members stay permitted because
// additionalProperties is not set to false.
Json McpStdioServer::OutputSchema() const {
  Json string_type = Json::object();
  string_type["type"] = "string";
  Json status = Json::object();
  status["type"] = "string";
  status["description"] = "ok 成功・missing_parameters 足りない引数・invalid_input 引数の誤り・failed 失敗";
  Json properties = Json::object();
  properties[settings_.EnvelopeKey] = string_type;
  properties["tool"] = string_type;
  properties["status"] = std::move(status);
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = Strings({settings_.EnvelopeKey, "tool", "status"});
  return schema;
}

Json McpStdioServer::ToolList() const {
  Json list = Json::array();
  for (const McpTool& tool : settings_.Tools) {
    Json item = Json::object();
    item["name"] = tool.Name;
    item["title"] = tool.Title;
    item["description"] = tool.Description;
    // A tool without an input schema is listed with an empty object, so the member is present for
    // each tool.
    item["inputSchema"] = tool.InputSchema ? *tool.InputSchema : Json::object();
    item["outputSchema"] = OutputSchema();
    Json annotations = Json::object();
    annotations["title"] = tool.Title;
    annotations["readOnlyHint"] = tool.ReadOnly;
    annotations["destructiveHint"] = false;
    annotations["idempotentHint"] = true;
    annotations["openWorldHint"] = false;
    item["annotations"] = std::move(annotations);
    list.push_back(std::move(item));
  }
  return list;
}

// Wrong parameters raise RpcException and become protocol errors, whereas a tool's own failure is
// a normal result with isError set. A missing or non-string name stays empty and is then looked up
// like any other name.
Json McpStdioServer::CallTool(const Json* params) const {
  std::string name;
  const Json* arguments = nullptr;
  if (params != nullptr) {
    const Json* name_node = Member(*params, "name");
    if (name_node != nullptr && name_node->is_string()) name = name_node->get<std::string>();
    arguments = Member(*params, "arguments");
  }
  bool known = false;
  for (const McpTool& tool : settings_.Tools) known = known || tool.Name == name;
  if (!known) throw RpcException(kInvalidParams, "知らないツールです: " + name);
  Json args = Json::object();
  // Null arguments count as absent and give the tool an empty object; other values that are not
  // objects are refused.
  if (arguments != nullptr && !arguments->is_null()) {
    if (!arguments->is_object()) throw RpcException(kInvalidParams, "arguments はオブジェクトで渡してください");
    args = *arguments;
  }
  Json answer = settings_.Call(name, args);
  const Json* status_node = answer.is_object() ? Member(answer, "status") : nullptr;
  // An answer without a readable status counts as failed, so isError becomes true.
  std::string status = status_node != nullptr && status_node->is_string() ? status_node->get<std::string>() : "failed";
  Json first = Json::object();
  first["type"] = "text";
  // The summary and the serialized text must be made before answer is moved into structuredContent
  // below, since the move leaves it without its content.
  first["text"] = settings_.Summarize(answer);
  Json second = Json::object();
  second["type"] = "text";
  second["text"] = Serialize(answer);
  Json content = Json::array();
  content.push_back(std::move(first));
  content.push_back(std::move(second));
  Json result = Json::object();
  result["content"] = std::move(content);
  result["structuredContent"] = std::move(answer);
  result["isError"] = status != "ok";
  return result;
}

}  // namespace tarnik::qor::mcp
