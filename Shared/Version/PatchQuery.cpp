// The request document, the posting callback and the reply reader of the
// patch-service query.
#include "Version/PatchQuery.h"

#include "Version/XmlText.h"

#include <expat.h>

#include <algorithm>
#include <climits>
#include <utility>

namespace Version {

// Builds the request document, gathers the posted reply's bytes and matches the reply's records to
// the requested components. ParseHttpPostResponse drives expat, which calls back the three static
// handlers: a record's attributes choose a result entry, character data collects beside it, and
// the closing tag stores the trimmed text. The handlers share m_currentProgram, m_currentEntry and
// m_currentText, which describe one record at a time. A callback used for several attempts needs
// BeginAttempt before each one, and ResetHTTPData if the earlier reply must not stay in front of
// the next.
Tarnwick::string FormRequestXml(const char* program, const std::vector<Component>& components) {
  using Tarnwick::String::QuickFormat;
  Tarnwick::string document(QuickFormat<1024>("<version program=\"%s\">", program ? program : ""));
  for (const Component& component : components) {
    document += QuickFormat<1024>("<record program=\"%s\" component=\"%s\" version=\"%s\" />",
                                  component.product.AsString().c_str(), component.name.AsString().c_str(),
                                  component.version.c_str())
                    .c_str();
  }
  document += "</version>";
  return document;
}

// ---- HttpPostCallback ---------------------------------------------------------

HttpPostCallback::HttpPostCallback(Tarnwick::string postData, size_t replyCapacity)
    : m_postData(std::move(postData)) {
  m_reply.reserve(replyCapacity);
}

void HttpPostCallback::WaitForever() {
  // A blocking download completes before it gets here; without a completion
  // there is no signal to wait for.
  if (m_completed) Tarnwick::Lock::EventWaitForever(m_completion.event);
}

bool HttpPostCallback::ReceivedData(const void* data, int64_t length) {
  // A negative length would turn into a huge size_t in the append below.
  if (length < 1) return true;
  m_reply.append(static_cast<const char*>(data), static_cast<size_t>(length));
  // The sum is taken in 64 bits and clamped, so 2147483000 plus 1000 gives 2147483647 and not a
  // negative count; the reply text itself keeps growing.
  m_received = static_cast<int32_t>(std::min<int64_t>(INT32_MAX, int64_t{m_received} + length));
  return true;
}

void HttpPostCallback::Completed(Status status) {
  // Status and flag are written before the event is set, so whoever it wakes finds both in place.
  m_status = status;
  m_completed = true;
  Tarnwick::Lock::EventSet(m_completion.event);
}

void HttpPostCallback::ResetHTTPData() {
  m_reply.clear();
  m_received = 0;
}

void HttpPostCallback::BeginAttempt() {
  // With the flag down, WaitForever returns at once if this attempt never completes.
  m_completed = false;
  m_status = Failed;
}

// ---- VersionHttpReport --------------------------------------------------------

namespace {

// The code as a comparison with a text reads it: its characters up to the
// first NUL.
uint32_t ComparedPart(const FourCC& code) {
  uint32_t value = code.AsInt();
  for (uint32_t mask = 0xFF000000; mask; mask >>= 8) {
    // The first zero byte clears itself and everything below it: 0x4D006163 stops at mask
    // 0x00FF0000 and becomes 0x4D000000.
    if (!(value & mask)) return value & ~(mask | (mask - 1));
  }
  return value;
}

// The product is widened before the shift, because shifting a 32-bit value by 32 is undefined.
uint64_t PendingKey(uint32_t product, uint32_t name) { return (uint64_t{product} << 32) | name; }

}  // namespace

VersionHttpReport::VersionHttpReport(const std::vector<Component>& requested) : m_requested(requested) {
  m_pending.reserve(m_requested.size());
  for (size_t i = 0; i < m_requested.size(); ++i) {
    m_pending.emplace_back(PendingKey(m_requested[i].product.AsInt(), ComparedPart(m_requested[i].name)), i);
  }
  // Pairs sort by key and then by index, so requests with equal keys stay in request order.
  // TakePending relies on this.
  std::sort(m_pending.begin(), m_pending.end());
  m_nextPending.resize(m_pending.size());
  for (size_t i = 0; i < m_pending.size(); ++i) m_nextPending[i] = i;
}

bool VersionHttpReport::TakePending(const FourCC& program, const char* component, size_t& index) {
  // A name equals the text when the text has at most four characters and
  // begins with the name's characters: the names that can answer are the
  // text's first 0 to 4 characters.
  const size_t length = Tarnwick::String::Length(component);
  if (length > 4) return false;
  size_t* best = nullptr;
  // For "Mac" the candidates are the empty name, "M", "Ma" and "Mac".
  for (size_t k = 0; k <= length; ++k) {
    char prefix[5] = {};
    Tarnwick::String::MemCopy(prefix, component, k);
    const uint64_t key = PendingKey(program.AsInt(), FourCC(prefix).AsInt());
    // Index 0 is the smallest possible, so the search lands on the first entry of the key's group,
    // whose slot in m_nextPending is the group's cursor.
    const auto group = std::lower_bound(m_pending.begin(), m_pending.end(), std::make_pair(key, size_t{0}));
    if (group == m_pending.end() || group->first != key) continue;
    size_t& next = m_nextPending[static_cast<size_t>(group - m_pending.begin())];
    if (next >= m_pending.size() || m_pending[next].first != key) continue;  // all answered
    // When several prefixes have open requests, the one requested earliest wins.
    if (!best || m_pending[next].second < m_pending[*best].second) best = &next;
  }
  if (!best) return false;
  // Moving the cursor on marks the request as answered, so the next matching record takes the
  // following one.
  index = m_pending[(*best)++].second;
  return true;
}

bool VersionHttpReport::HandleAttributePair(const char* name, const char* value) {
  if (Tarnwick::String::Equal(name, "program")) {
    m_currentProgram = value;
    return true;
  }
  if (!Tarnwick::String::Equal(name, "component")) return false;
  if (m_currentProgram.empty()) return false;
  size_t index = 0;
  if (TakePending(FourCC(m_currentProgram), value, index)) {
    // Map entries do not move on later insertions, so the pointer kept below stays valid while the
    // record is read.
    const auto [entry, inserted] = m_results.try_emplace(m_requested[index]);
    // A component asked for twice keeps its first answer.
    m_currentEntry = inserted ? &*entry : nullptr;
    m_currentText.clear();
  }
  return true;
}

bool VersionHttpReport::ReadRecordAttributes(const char** attributes) {
  bool all = true;
  for (size_t i = 0; attributes && attributes[i] && attributes[i + 1]; i += 2) {
    // The call stands before the &&, so later pairs are still handled after one has returned
    // false.
    all = HandleAttributePair(attributes[i], attributes[i + 1]) && all;
  }
  return all;
}

bool VersionHttpReport::ParsePatchInfo(const Tarnwick::string& text) {
  // Needs a current entry; ProcessPatchInformation checks for it.
  m_currentEntry->second = text;
  return true;
}

bool VersionHttpReport::ProcessPatchInformation(const Tarnwick::string& text) {
  return m_currentEntry ? ParsePatchInfo(text) : false;
}

void VersionHttpReport::HandleStartElement(void* data, const char* element, const char** attributes) {
  auto& report = *static_cast<VersionHttpReport*>(data);
  if (Tarnwick::String::Equal(element, "record")) report.ReadRecordAttributes(attributes);
}

void VersionHttpReport::HandleEndElement(void* data, const char* element) {
  auto& report = *static_cast<VersionHttpReport*>(data);
  if (!Tarnwick::String::Equal(element, "record")) return;
  // Trimming waits for the end of the record because expat may deliver the text in pieces, and
  // trimming each would lose blanks inside it.
  report.ProcessPatchInformation(detail::TrimXmlText(report.m_currentText));
  report.m_currentProgram.clear();
  report.m_currentEntry = nullptr;
  report.m_currentText.clear();
}

void VersionHttpReport::HandleCharacterData(void* data, const char* text, int length) {
  auto& report = *static_cast<VersionHttpReport*>(data);
  if (report.m_currentEntry && length > 0) report.m_currentText.append(text, static_cast<size_t>(length));
}

bool VersionHttpReport::ParseHttpPostResponse(const Tarnwick::string& text) {
  // XML_Parse takes its length as an int.
  if (text.size() > INT_MAX) return false;
  XML_Parser parser = XML_ParserCreate(nullptr);
  if (!parser) return false;
  XML_SetUserData(parser, this);
  XML_SetElementHandler(parser, HandleStartElement, HandleEndElement);
  XML_SetCharacterDataHandler(parser, HandleCharacterData);
  // Only the per-record state starts afresh; results and answered requests carry over from an
  // earlier parse.
  m_currentProgram.clear();
  m_currentEntry = nullptr;
  m_currentText.clear();
  // The final 1 marks the last piece of input, which makes expat report unclosed elements as an
  // error.
  const bool parsed = XML_Parse(parser, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(parser);
  // A record cut off by an error answers nothing further.
  m_currentEntry = nullptr;
  return parsed;
}

}  // namespace Version
