// name_argument_check -- the one check of a management argument that names a
// file, a folder or a program, made before anything is opened or made.
#pragma once

#include <string>

// Refuses `value` (as received, UTF-8), the argument `argument` of the
// operation `operation`, when it holds a control character: a byte below
// 0x20 or DEL, the rule of every text the daemon takes from outside. A NUL
// never reaches a handler: the request check refuses it first, since the
// SOAP runtime would cut the text at it. Throws Exception (message 3199,
// code -1) naming the argument and the operation and showing the value's
// head as ShownConfigText shows it; returns otherwise.
void CheckNameArgument(const char* operation, const char* argument, const std::string& value);
