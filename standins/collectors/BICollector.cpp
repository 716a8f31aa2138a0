// tw_bi_collector — the stand-in BI collector: takes the setup program's
// messages at "/submit/VANT_APP" and journals each one decoded by the type
// its "irrh-x-proto-message-type" header names, with the same generated
// classes the program sends with. See Collector.h for the interface.
#include "Collector.h"

#include "bootstrappererror.pb.h"
#include "bootstrappersession.pb.h"
#include "installreport.pb.h"
#include "selfPatch.pb.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>

#include <memory>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// Names the types so that their descriptors are linked in and registered.
void RegisterMessageTypes() {
  VANT::BI::BootstrapperSelfPatch::descriptor();
  VANT::BI::BootstrapperInstallReport::descriptor();
  VANT::BI::BootstrapperSession::descriptor();
  VANT::BI::BootstrapperError::descriptor();
}

void Decode(Standin::Collectors::Record& record) {
  const std::string type = record.request.Header("irrh-x-proto-message-type");
  record.messageType = type.empty() ? "-" : type;
  const Descriptor* descriptor = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(type);
  const Message* prototype =
      descriptor ? google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor) : nullptr;
  if (!prototype) {
    record.messageStatus = "unknown";
    return;
  }
  std::unique_ptr<Message> message(prototype->New());
  if (!message->ParseFromString(record.request.body)) {
    record.messageStatus = "undecodable";
    return;
  }
  record.messageStatus = "decoded";
  std::vector<const FieldDescriptor*> fields;
  message->GetReflection()->ListFields(*message, &fields);
  for (const FieldDescriptor* field : fields) {
    std::string value;
    google::protobuf::TextFormat::PrintFieldValueToString(*message, field, -1, &value);
    record.fields.emplace_back(field->name(), value);
  }
}

}  // namespace

int main(int argc, char** argv) {
  RegisterMessageTypes();
  Standin::Httpd::Reply accepted;
  accepted.headers = {{"Content-Type", "text/plain"}};
  accepted.body = "accepted\n";
  return Standin::Collectors::RunCollector(argc, argv, {"tw_bi_collector", "/submit/VANT_APP", accepted, Decode});
}
