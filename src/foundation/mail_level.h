// MailLevel -- the levels of a status mail, numbered as the configured mail
// level ("smtp_level", QemConfig::GetSmtpLevel) counts them.
#pragma once

#include <cstdint>

// A mail goes out when the configured level is at least the mail's level.
enum class MailLevel : int32_t {
  kError = 2,
  kWarning = 3,
  kInformation = 4,
};
