// config_mapping -- generic copies between BasicConfig and Configuration.
#include "management/config_mapping.h"

#include "platform/code_set.h"

void ConfigurationWriter::Write(const BasicConfig& store) {
  // The section list is created only when missing, so a second Write to the same target appends
  // after the sections already there instead of replacing them.
  if (target_.sections == nullptr) target_.sections = soap_new_std__vectorTemplateOfSection(soap_);
  // One snapshot, so a concurrent change never splits a section.
  for (const BasicConfig::Section& from : store.get_sections()) {
    const std::string name = ToUtf8(from.name);
    Section section(name, name);
    // Every section gets its own parameter list, even one with no keys. It then sends an empty
    // list rather than none, which ReadSoapConfiguration skips either way.
    section.parameters = soap_new_std__vectorTemplateOfParameter(soap_);
    for (const auto& [key, value] : from.values) {
      Parameter parameter;
      parameter.name = ToUtf8(key);
      parameter.label = parameter.name;
      parameter.id = 0;
      // Every parameter goes out with id 0 and READ_WRITE, whatever the key.
      parameter.flags = READ_WRITE;
      parameter.value = ToUtf8(value);
      section.parameters->push_back(parameter);
    }
    target_.sections->push_back(section);
  }
}

void ReadSoapConfiguration(const Configuration* config, BasicConfig& store,
                           const ParameterFilter& keep) {
  // With nothing to read, `store` is left exactly as it was.
  if (config == nullptr || config->sections == nullptr) return;
  for (const Section& section : *config->sections) {
    if (section.parameters == nullptr) continue;
    const std::string name = FromUtf8(section.name);
    for (const Parameter& parameter : *section.parameters) {
      const std::string key = FromUtf8(parameter.name);
      const std::string value = FromUtf8(parameter.value);
      // An empty `keep` (the default) sets every parameter. If `keep` throws, the parameters
      // before it stay set in `store`.
      if (!keep || keep(name, key, value)) store.manual_set(name, key, value);
    }
  }
}
