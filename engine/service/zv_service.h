// ZvEngine's service module: builds the engine on start and tears it down on stop, in the one
// order every other part relies on. Everything here runs on the service (main) thread.
#pragma once

#include <memory>

#include "engine/service/engine_parts.h"
#include "engine/service/engine_startup.h"
#include "platform/os/service_host.h"
#include "protocol/qb_type_list.h"

namespace zv {

class TZvService : public platform::TService {
 public:
  // Sets the module's properties (name "ZvService", display name, wait hint, dependencies) and
  // binds the three handlers. `parts` are the engine objects of later features.
  explicit TZvService(EngineParts parts = {});

  // Creates the engine's start-up set-up (number format, settings-file lock, a program folder
  // cleared of stale temporaries and damaged settings files), the vocabulary, the container,
  // the administration server; Started = the administration HTTP listener listens; only then are
  // the queued proxies started and the timer switched on.
  void ServiceStart(platform::TService* sender, bool& started);
  // Stopped := true, then ServiceShutdown.
  void ServiceStop(platform::TService* sender, bool& stopped);
  // Stops and saves every proxy and the engine-wide settings, destroys the administration
  // server, the container and last the vocabulary.
  void ServiceShutdown(platform::TService* sender);

 private:
  EngineParts FParts;
  std::unique_ptr<EngineStartup> FStartup;    // from ServiceStart to the end of ServiceShutdown
  std::unique_ptr<QBTypeList> FVocabulary;    // the global QBTypes meanwhile
};

// The process's entry: runs the service application with TZvService (or the install switch)
// and returns the exit code.
int ZvEngineMain(int argc, char** argv, EngineParts parts = {});

}  // namespace zv
