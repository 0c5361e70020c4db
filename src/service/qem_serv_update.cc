// QemServ -- the one place where the service starts an update run.
#include "mirror/mirror_mgr.h"
#include "service/qem_serv.h"

void QemServ::RunUpdate() {
  bool changed = false;  // not looked at: the run reports for itself
  GetMirrorMgr().Update(changed, "", false);
}
