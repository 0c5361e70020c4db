// week_days.cc -- serializer of the weekday mask, which travels as a day name or a number.
//
// The generated enumeration readers refuse any number outside the
// enumeration, but a schedule holds an OR of day bits (127 is every day), so
// the mask has its own rules: a single day goes out by name, any other value
// as its decimal number; on input a name or any number is taken, and only in
// strict mode must the number lie in 0..64.
#include "soapH.h"

namespace {

const struct soap_code_map kWeekDayCodes[] = {
    {WEEKDAY_SUNDAY, "WEEKDAY-SUNDAY"},       {WEEKDAY_MONDAY, "WEEKDAY-MONDAY"},
    {WEEKDAY_TUESDAY, "WEEKDAY-TUESDAY"},     {WEEKDAY_WEDNESDAY, "WEEKDAY-WEDNESDAY"},
    {WEEKDAY_THURSDAY, "WEEKDAY-THURSDAY"},   {WEEKDAY_FRIDAY, "WEEKDAY-FRIDAY"},
    {WEEKDAY_SATURDAY, "WEEKDAY-SATURDAY"},   {0, nullptr},
};

constexpr long kStrictMin = 0;
constexpr long kStrictMax = 64;

}  // namespace

SOAP_FMAC1 void SOAP_FMAC2 soap_default_WeekDays(struct soap*, int* a) { *a = 0; }

SOAP_FMAC3S const char* SOAP_FMAC4S soap_WeekDays2s(struct soap* soap, int n) {
  const char* s = soap_code_str(kWeekDayCodes, n);
  return s ? s : soap_long2s(soap, n);
}

SOAP_FMAC1 int SOAP_FMAC2 soap_out_WeekDays(struct soap* soap, const char* tag, int id,
                                            const int* a, const char* type) {
  if (soap_element_begin_out(soap, tag, soap_embedded_id(soap, id, a, SOAP_TYPE_WeekDays), type) ||
      soap_send(soap, soap_WeekDays2s(soap, *a)))
    return soap->error;
  return soap_element_end_out(soap, tag);
}

SOAP_FMAC3S int SOAP_FMAC4S soap_s2WeekDays(struct soap* soap, const char* s, int* a) {
  if (!s) return soap->error;
  if (const struct soap_code_map* map = soap_code(kWeekDayCodes, s)) {
    *a = static_cast<int>(map->code);
    return SOAP_OK;
  }
  long n = 0;
  if (soap_s2long(soap, s, &n) || n < INT32_MIN || n > INT32_MAX) return soap->error = SOAP_TYPE;
  if ((soap->mode & SOAP_XML_STRICT) && (n < kStrictMin || n > kStrictMax))
    return soap->error = SOAP_TYPE;
  *a = static_cast<int>(n);
  return SOAP_OK;
}

SOAP_FMAC1 int* SOAP_FMAC2 soap_in_WeekDays(struct soap* soap, const char* tag, int* a,
                                            const char* type) {
  if (soap_element_begin_in(soap, tag, 0, type)) return nullptr;
  a = static_cast<int*>(soap_id_enter(soap, soap->id, a, SOAP_TYPE_WeekDays, sizeof(int), nullptr,
                                      nullptr, nullptr, nullptr));
  if (!a) return nullptr;
  if (soap->body && *soap->href != '#') {
    int err = soap_s2WeekDays(soap, soap_value(soap), a);
    if (soap_element_end_in(soap, tag) || err) return nullptr;
    return a;
  }
  // A self-closing element keeps the enclosing object's default; an href is
  // filled when the referenced element is read.
  a = static_cast<int*>(soap_id_forward(soap, soap->href, a, 0, SOAP_TYPE_WeekDays,
                                        SOAP_TYPE_WeekDays, sizeof(int), 0, nullptr, nullptr));
  if (soap->body && soap_element_end_in(soap, tag)) return nullptr;
  return a;
}
