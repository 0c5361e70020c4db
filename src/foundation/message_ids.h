// message_ids -- names for the message numbers whose use is easy to get wrong.
#pragma once

// Two uses of one message number with different parameter counts cannot both
// give a text (the reader refuses a count other than the text's), so each
// such use has its own number. The message source data/messages/qem.msg
// holds the texts.

// Product catalogue: an entry without a name (no parameter).
constexpr unsigned long kMsgCatalogueNameMissing = 3055;
// Product catalogue: two entries whose names differ only in case (one
// parameter: the product name).
constexpr unsigned long kMsgCatalogueNameTwice = 3174;

// Product-file version lookup: no version found for the module (no parameter).
constexpr unsigned long kMsgVersionUnknown = 3088;
// Product-file version lookup: the file list is empty (two parameters: the
// version key and the version text passed in).
constexpr unsigned long kMsgVersionListEmpty = 3175;

// Update-library message n is program message kMsgUpdateLibBase + n.
constexpr unsigned long kMsgUpdateLibBase = 10000;
