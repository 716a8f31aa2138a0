// The depth-bounded reader: rapidjson's iterative parser feeding the
// document through a handler that counts the nesting and stops the parse
// when it goes too deep.
#include "Json/JsonReader.h"

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

namespace Agent::detail {
namespace {

// Forwards the parser's events to the document, refusing too deep a nest.
class DepthBoundHandler {
 public:
  explicit DepthBoundHandler(JsonDocument& document) : document_(document) {}

  bool Null() { return document_.Null(); }
  bool Bool(bool value) { return document_.Bool(value); }
  bool Int(int value) { return document_.Int(value); }
  bool Uint(unsigned value) { return document_.Uint(value); }
  bool Int64(int64_t value) { return document_.Int64(value); }
  bool Uint64(uint64_t value) { return document_.Uint64(value); }
  bool Double(double value) { return document_.Double(value); }
  bool RawNumber(const char* text, rapidjson::SizeType length, bool copy) {
    return document_.RawNumber(text, length, copy);
  }
  bool String(const char* text, rapidjson::SizeType length, bool copy) { return document_.String(text, length, copy); }
  bool Key(const char* text, rapidjson::SizeType length, bool copy) { return document_.Key(text, length, copy); }
  bool StartObject() { return Enter() && document_.StartObject(); }
  bool EndObject(rapidjson::SizeType count) {
    --depth_;
    return document_.EndObject(count);
  }
  bool StartArray() { return Enter() && document_.StartArray(); }
  bool EndArray(rapidjson::SizeType count) {
    --depth_;
    return document_.EndArray(count);
  }

 private:
  bool Enter() { return ++depth_ <= kMaxJsonDepth; }

  JsonDocument& document_;
  int depth_ = 0;
};

// Runs the parse as the document's generator (`Populate`): the document
// takes the parsed value only when the whole text was one value.
struct Parse {
  std::string_view text;
  bool succeeded = false;

  bool operator()(JsonDocument& document) {
    rapidjson::MemoryStream stream(text.data(), text.size());
    DepthBoundHandler handler(document);
    rapidjson::Reader reader;
    // Numbers at rapidjson's normal precision: its full-precision path of
    // version 1.1 counts the leading zeros of 0 on some long numbers.
    succeeded = !reader.Parse<rapidjson::kParseIterativeFlag>(stream, handler).IsError();
    return succeeded;
  }
};

}  // namespace

bool ParseJsonObject(std::string_view text, JsonDocument& document) {
  JsonDocument parsed;
  Parse parse{text};
  parsed.Populate(parse);
  if (!parse.succeeded || !parsed.IsObject()) {
    JsonDocument empty(rapidjson::kObjectType);
    document.Swap(empty);
    return false;
  }
  document.Swap(parsed);
  return true;
}

}  // namespace Agent::detail
