// QemServ -- creation of the service object and its configuration.
#include "service/qem_serv.h"

#include "foundation/install_paths.h"
#include "foundation/qem_config.h"
#include "platform/path_string.h"

QemServ& QemServ::Instance() {
  // A function-local object: created once even when threads race, and a
  // creation that throws is retried by the next call.
  static QemServ service;
  return service;
}

QemServ::QemServ()
    : config_(std::make_unique<QemConfig>(CPathString(GetConfigDir()).getExtend("qem.conf"))) {}

QemServ::~QemServ() = default;
