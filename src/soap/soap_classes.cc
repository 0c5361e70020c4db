// soap_classes.cc -- the declared constructors of the SOAP data classes.
//
// These classes declare their own constructors, whose values differ from the
// schema defaults that soap_default() sets; the generated code never calls
// them for objects it reads (those get soap_default()).
#include <ctime>

#include "soapH.h"

StringArray::StringArray() : array(nullptr) {}

Parameter::Parameter()
    : id(0), type(MP_STRING), flags(READ_WRITE), position(), min_val(0), max_val(0) {}

Section::Section() : parameters(nullptr) {}

Section::Section(const std::string& name_, const std::string& label_)
    : parameters(nullptr), name(name_), label(label_) {}

Configuration::Configuration() : sections(nullptr), flags(configuration_na) {}

VersionInfoArray::VersionInfoArray() : array(nullptr) {}

Task::Task()
    : id(0),
      periodicity(ONE_TIME),
      state(TASK_EXEC_NOT_TIME),
      start(static_cast<xsd__dateTime>(std::time(nullptr))),
      lastRun(0),
      entity_id(0),
      userdefinedInterval(0),
      userdefinedIntervalSeconds(0),
      weekDays(127),
      creationTime(0),
      doCatchUp(true),
      clienttimezoneoffset(-1) {}

TaskArray::TaskArray() : array(nullptr) {}

int TaskArray::add(Task& task) {
  // The list belongs to whoever allocated it; add never creates one.
  array->push_back(task);
  return static_cast<int>(array->size());
}

xsd__base64Binary::xsd__base64Binary()
    : __ptr(nullptr), __size(0), id(nullptr), type(nullptr), options(nullptr) {}

LogFileArray::LogFileArray() : array(nullptr) {}
