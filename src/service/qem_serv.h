// QemServ -- the one service object of the process: it owns the service's
// parts and is how every other part reaches them.
#pragma once

#include <memory>

#include "platform/noncopyable.h"

class QemConfig;

class QemServ : private noncopyable {
 public:
  // The one service object, created on the first call (which loads the
  // configuration "qem.conf" of the configuration directory) and kept until
  // the process ends. A creation that throws (a configuration file that
  // cannot be loaded, say) leaves no object, and the next call tries again.
  // Takes no lock of its own beyond the one-time creation.
  static QemServ& Instance();

  // The service's configuration object; lives as long as the service.
  QemConfig& GetQemConfig() { return *config_; }

  ~QemServ();

 private:
  QemServ();

  std::unique_ptr<QemConfig> config_;
};
