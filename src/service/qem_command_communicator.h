// QemCommandCommunicator -- the daemon's command receiver: the consumer of
// the command channel that hands every command to the service object.
#pragma once

#include <string>

#include "service/command_communicator.h"

// The consumer on kCommandChannelKey and the configuration directory.
class QemCommandCommunicator : public CommandConsumer {
 public:
  // Makes the channel exist (see CommandConsumer); the thread is started by
  // the service's start-up sequence.
  QemCommandCommunicator();
  ~QemCommandCommunicator() override;

 protected:
  // QemServ::OnCommand with the line.
  void HandleCommand(const std::string& line) override;
  // QemServ::OnCancelCommand with the line and the handling thread.
  void CancelCommand(const std::string& line, std::thread::id handler) override;
};
