// QemServ -- the one place where the service starts an update run.
#include "platform/exception.h"
#include "service/qem_serv.h"

void QemServ::RunUpdate() {
  // SEAM: the update run (MirrorMgr::Update) is not part of the engine yet.
  // Once it is, this becomes:
  //   bool changed = false;
  //   GetMirrorMgr().Update(changed, "", false);
  throw Exception("The update run is not available in this build", -1);
}
