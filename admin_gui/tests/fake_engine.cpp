/*
 * An HTTP server on the loopback address that answers from a table of scripts keyed by request
 * type. Tests fill the table first; OnData then gathers bytes per socket until one request is
 * whole, notes its type and body, and writes the scripted reply or a stock error document.
 * Everything runs on Qt signals, so nothing is answered unless the event loop turns. A new script
 * replaces the former one whole, its delay included.
 */
#include "admin_gui/tests/fake_engine.h"

#include <QTcpSocket>
#include <QTimer>

#include "platform/xml/xml_document.h"
#include "protocol/qb_type_list.h"

namespace zv::test {

FakeEngine::FakeEngine() {
  // Port 0 lets the system pick a free port, which Port() then reports.
  FServer.listen(QHostAddress::LocalHost, 0);
  connect(&FServer, &QTcpServer::newConnection, this, [this] {
    // One signal may stand for several waiting connections, hence the loop.
    while (QTcpSocket* socket = FServer.nextPendingConnection()) {
      connect(socket, &QTcpSocket::readyRead, this, [this, socket] { OnData(socket); });
      connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
        // The map is keyed by address, so a later socket at the same address would otherwise
        // inherit stale bytes.
        FBuffers.erase(socket);
        socket->deleteLater();
      });
    }
  });
}

int FakeEngine::Port() const { return FServer.serverPort(); }

bool FakeEngine::Answer(const std::string& requestType, const std::string& replyType,
                        const std::vector<std::pair<std::string, std::string>>& fields) {
  if (QBTypes == nullptr || QBTypes->FindRequestType(requestType)->name.empty()) return false;
  const QBType* type = QBTypes->FindResponseType(replyType);
  if (type->name.empty() && !replyType.empty()) return false;
  platform::XmlDocument doc;
  platform::XmlElement root = doc.CreateRoot("message");
  root.AppendChild("type").SetText("response");
  root.AppendChild("responseType").SetText(type->name);
  platform::XmlElement data = root.AppendChild("data");
  for (const auto& [name, value] : fields) {
    bool known = false;
    for (const std::string& field : type->fieldNames) known = known || field == name;
    // Returning before the table is written leaves an earlier script for this type in force.
    if (!known) return false;
    data.AppendChild(name).SetText(value);
  }
  FScripts[requestType] = Script{200, doc.Save(), false};
  return true;
}

void FakeEngine::AnswerRaw(const std::string& requestType, int status, const std::string& body) {
  FScripts[requestType] = Script{status, body, false};
}

void FakeEngine::Silence(const std::string& requestType) {
  FScripts[requestType] = Script{200, "", true};
}

void FakeEngine::Delay(const std::string& requestType, int milliseconds) {
  // With no script yet, this creates one that answers 200 with an empty body.
  FScripts[requestType].DelayMs = milliseconds;
}

void FakeEngine::OnData(QTcpSocket* socket) {
  std::string& buffer = FBuffers[socket];
  buffer += socket->readAll().toStdString();
  const size_t end = buffer.find("\r\n\r\n");
  if (end == std::string::npos) return;
  size_t length = 0;
  const size_t header = buffer.find("Content-Length: ");
  if (header != std::string::npos && header < end) length = std::stoul(buffer.substr(header + 16));
  // With the blank line found at 100 and a length of 50, the request is whole at 154 bytes; until
  // then the next readyRead continues it.
  if (buffer.size() < end + 4 + length) return;
  const std::string body = buffer.substr(end + 4, length);
  buffer.erase(0, end + 4 + length);

  platform::XmlDocument doc;
  std::string type;
  if (doc.Load(body) == platform::XmlLoadStatus::Ok) {
    type = doc.Root().Child("requestType").Text().value_or("");
  }
  // Noted before the silence check, so unanswered requests count too; an unreadable body is listed
  // under an empty type.
  Received.push_back(type);
  Bodies.push_back(body);
  const auto it = FScripts.find(type);
  if (it != FScripts.end() && it->second.Silent) return;
  const Script script = it != FScripts.end()
                            ? it->second
                            : Script{200,
                                     "<message><type>response</type><responseType>ERROR"
                                     "</responseType><data><errorMessage>Unsupported Command"
                                     "</errorMessage></data></message>",
                                     false};
  std::string answer = "HTTP/1.1 " + std::to_string(script.Status) +
                             " Scripted\r\nContent-Type: application/xml\r\nContent-Length: " +
                             std::to_string(script.Body.size()) + "\r\n\r\n" + script.Body;
  if (script.DelayMs > 0) {
    // With the socket as context, Qt drops the call if the socket is deleted before the delay
    // ends.
    QTimer::singleShot(script.DelayMs, socket, [socket, answer = std::move(answer)] {
      socket->write(answer.data(), static_cast<qint64>(answer.size()));
    });
    return;
  }
  socket->write(answer.data(), static_cast<qint64>(answer.size()));
}

}  // namespace zv::test
