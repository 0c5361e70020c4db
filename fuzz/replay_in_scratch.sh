#!/bin/sh
# replay_in_scratch.sh -- runs a fuzz target's replay (the program and its
# arguments) with a temporary folder of its own (TMPDIR), and fails when the
# replay fails or leaves anything behind in that folder.
scratch=$(mktemp -d) || exit 1
TMPDIR=$scratch "$@"
status=$?
left=$(ls -A "$scratch")
rm -rf "$scratch"
if [ -n "$left" ]; then
  echo "replay_in_scratch.sh: left in the temporary folder: $left" >&2
  exit 1
fi
exit $status
