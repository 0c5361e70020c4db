// QemCommandCommunicator -- the daemon's command receiver.
#include "service/qem_command_communicator.h"

#include "foundation/install_paths.h"
#include "service/qem_serv.h"

// The same channel key and configuration directory that the command line's CommandProducer opens,
// so an invocation finds this daemon's receiver.
QemCommandCommunicator::QemCommandCommunicator()
    : CommandConsumer(kCommandChannelKey, GetConfigDir()) {}

QemCommandCommunicator::~QemCommandCommunicator() { Stop(-1); }

void QemCommandCommunicator::HandleCommand(const std::string& line) {
  QemServ::Instance().OnCommand(line);
}

// The handling thread is passed on so that only the update run that thread began is cancelled.
void QemCommandCommunicator::CancelCommand(const std::string& line, std::thread::id handler) {
  QemServ::Instance().OnCancelCommand(line, handler);
}
