// config_mapping -- the configuration store as the SOAP Configuration and
// back: every section and key, whatever their names.
#pragma once

#include <functional>
#include <string>

#include "platform/basic_config.h"
#include "soapH.h"

// Fills one Configuration from a store.
class ConfigurationWriter {
 public:
  // `target` (an answer object of the request in `soap`) must outlive the
  // writer; lists are allocated in the request's context.
  ConfigurationWriter(struct soap* soap, Configuration& target) : soap_(soap), target_(target) {}

  // Appends every section of `store` (taken at one moment), in the store's
  // order, to the target's section list (created when absent). Each section
  // has name and label = its name and one parameter per key: name and label
  // = the key, value = the text, id 0, flags READ_WRITE, type MP_STRING.
  // The target's name and flags are left alone.
  void Write(const BasicConfig& store);

 private:
  struct soap* soap_;
  Configuration& target_;
};

// Decides for one received parameter (section name, key and value, in the
// local code set) whether it is set; may throw to refuse the configuration.
using ParameterFilter = std::function<bool(const std::string& section, const std::string& key,
                                           const std::string& value)>;

// Sets every parameter of every section of `config` into `store`
// (manual_set with the section's name, the parameter's name and value), in
// list order; everything else of the classes is ignored. Null `config`, or
// no section list, or a section without parameters: nothing. With `keep`,
// only the parameters for which it answers true are set.
void ReadSoapConfiguration(const Configuration* config, BasicConfig& store,
                           const ParameterFilter& keep = {});
