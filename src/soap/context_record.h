// context_record.h -- an object of ours owned by a plugin record of one SOAP
// context, so that it lives exactly as long as the context.
#pragma once

#include <memory>

#include "soapH.h"

// The records of kind `Id` (a name of static storage, one per kind), each
// owning one T of one context. The runtime deletes the T when the context is
// freed. A copy of the context gets a record of its own: holding a fresh T
// when `FreshOnCopy`, nothing otherwise. (A record needs a copy function
// even then: the runtime deletes the records of a copied context only when
// they have one.) Only the thread serving a context may use its record.
template <typename T, const char* Id, bool FreshOnCopy = false>
class ContextRecord {
 public:
  // Hands `object` to a new record of `soap`. False when the runtime refuses
  // the record; `object` is deleted then.
  static bool Attach(struct soap* soap, std::unique_ptr<T> object) {
    if (soap_register_plugin_arg(soap, Create, object.get()) != SOAP_OK) return false;
    object.release();  // the record owns it now
    return true;
  }

  // The object that the record of `soap` holds; null when there is none.
  static T* Of(struct soap* soap) { return static_cast<T*>(soap_lookup_plugin(soap, Id)); }

 private:
  static int Create(struct soap*, struct soap_plugin* p, void* object) {
    p->id = Id;
    p->data = object;
    p->fcopy = Copy;
    p->fdelete = Delete;
    return SOAP_OK;
  }
  static int Copy(struct soap*, struct soap_plugin* dst, struct soap_plugin*) {
    if constexpr (FreshOnCopy) {
      dst->data = new T;
    } else {
      dst->data = nullptr;
    }
    return SOAP_OK;
  }
  static void Delete(struct soap*, struct soap_plugin* p) { delete static_cast<T*>(p->data); }
};
