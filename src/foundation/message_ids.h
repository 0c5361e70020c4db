// message_ids -- the names of the program's message numbers: one constant
// kMsgNAME for each message of data/messages/*.msg, generated at build time.
#pragma once

#include "foundation/message_names.h"

// A message's name is given beside its text in the message source and turned
// into kMsgNAME by the message compiler, so a number has one name and a
// message the source lacks does not compile. The parameter count a caller
// passes must match the text's (the .req lists beside the sources check the
// counts the program uses); a text used with two counts has a number for
// each, e.g. kMsgCatalogueNameMissing (none) and kMsgCatalogueNameTwice (the
// product name), kMsgVersionUnknown (none) and kMsgVersionListEmpty (the
// version key and the version text passed in).

// Update-library message n is program message kMsgUpdateLibBase + n.
constexpr unsigned long kMsgUpdateLibBase = 10000;
