// A scriptable administration server for the console's tests: it answers only what the real
// engine cannot be made to (silence, a bad status, broken documents, commands the engine does
// not answer yet). Replies are built from the protocol's catalogue, and a script naming a type
// or field the catalogue lacks is refused, so the fake never invents protocol.
#pragma once

#include <QTcpServer>

#include <map>
#include <string>
#include <utility>
#include <vector>

class QTcpSocket;

namespace zv::test {

class FakeEngine : public QObject {
  Q_OBJECT
 public:
  FakeEngine();
  int Port() const;

  // The reply to a request type: a record of `replyType` with these field values. False (and
  // nothing scripted) when the catalogue lacks the type or a field.
  bool Answer(const std::string& requestType, const std::string& replyType,
              const std::vector<std::pair<std::string, std::string>>& fields);
  // The raw answer to a request type: an HTTP status and a body as given.
  void AnswerRaw(const std::string& requestType, int status, const std::string& body);
  // No answer at all to a request type (the connection stays open).
  void Silence(const std::string& requestType);
  // The scripted answer to a request type goes out this many milliseconds after the request
  // (set after Answer, which scripts the type anew).
  void Delay(const std::string& requestType, int milliseconds);

  // Request types received, in order.
  std::vector<std::string> Received;
  // The request documents received, in the same order.
  std::vector<std::string> Bodies;

 private:
  struct Script {
    int Status = 200;
    std::string Body;
    bool Silent = false;
    int DelayMs = 0;
  };
  void OnData(QTcpSocket* socket);

  // Before the server: its sockets report their end while it is destroyed.
  std::map<std::string, Script> FScripts;
  std::map<QTcpSocket*, std::string> FBuffers;
  QTcpServer FServer;
};

}  // namespace zv::test
