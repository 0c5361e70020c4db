#!/usr/bin/env bash
# run.sh -- installs what is missing, builds, prepares a local data folder
# (local/ in the checkout, through QEM_ROOT), starts the sample update server
# of the test fixtures on loopback and runs the daemon in the foreground.
# The release tree is served on http://127.0.0.1:${QEM_HTTP_PORT:-8080}/ and
# the test tree on the next port; the management interface listens on the
# two ports after those. Ctrl-C stops both. QEM_BUILD_DIR names the build
# folder (build by default), QEM_JOBS the number of compiler jobs (every
# core by default).
set -euo pipefail
cd "$(dirname "$0")/.."
root="${QEM_ROOT:-$PWD/local}"
export QEM_ROOT="$root"

# A daemon of an earlier run that still runs holds the lock of its pid file
# (and its program file, which the copy below would replace). Its pid file
# says whether it runs in the foreground (as this script runs it: Ctrl-C
# stops it, or a TERM where its terminal is gone) or in the background,
# where "qem start" put it and "qem stop" ends it.
pid_file="$root/run/qem/qem.pid"
if [ -f "$pid_file" ] && ! flock --nonblock --shared "$pid_file" true 2>/dev/null; then
  read -r pid mark < "$pid_file" || true
  if [ "${mark:-}" = foreground ]; then
    how="(Ctrl-C where it runs, or kill -TERM ${pid:-with its pid})"
  else
    how="with: QEM_ROOT=$(printf %q "$root") $(printf %q "$root/usr/lib/Telvana/qem/qem") stop"
  fi
  echo "run.sh: a daemon already runs with its data in $root (pid ${pid:-?}); stop it first $how" >&2
  exit 1
fi

build="${QEM_BUILD_DIR:-build}"
jobs="${QEM_JOBS:-$(nproc)}"
[[ "$jobs" =~ ^[1-9][0-9]*$ ]] || { echo "run.sh: QEM_JOBS must be a whole number above 0" >&2; exit 2; }
bash scripts/install-deps.sh
cmake -S . -B "$build" >/dev/null
cmake --build "$build" --target qem qem_messages qem_soap_wsdl -j "$jobs"

program="$root/usr/lib/Telvana/qem"
http_port="${QEM_HTTP_PORT:-8080}"
mkdir -p "$program" "$root/updates"
cp "$build/bin/qem" "$build/bin/qem_msg.qxr" "$build/bin/mail_template_qemstatus.txt" \
   "$build/bin/qem_index.htm" tests/fixtures/qemproducts.xml "$program/"

# The sample update server; it prints {"ports": [...], "root": ...} and runs
# until its input closes, which this script holds open on descriptor 3.
rm -f "$root/update_server.in" "$root/update_server.json"
mkfifo "$root/update_server.in"
/usr/bin/python3 tests/fixtures/update_server.py serve --servers 1 \
  --root "$root/updates" < "$root/update_server.in" > "$root/update_server.json" &
fixture=$!
exec 3> "$root/update_server.in"
trap 'kill "$fixture" 2>/dev/null || true; wait "$fixture" 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do
  [ -s "$root/update_server.json" ] && break
  kill -0 "$fixture" 2>/dev/null || { echo "run.sh: the sample update server did not start" >&2; exit 1; }
  sleep 0.1
done
update_port="$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["ports"][0])' \
  "$root/update_server.json")"

# Settings through the program's own options (saved in local/etc/orvex/qem.conf,
# which the program creates); the retry wait and the time-outs are seconds.
# Refused, they stop the script with the program's own lines ("qem: ..."),
# which say why: a run that may not use its log folder also writes its log
# lines to stderr, and those would bury the reason.
settings_status=0
{ settings_err="$("$program/qem" \
  --interface=127.0.0.1 \
  --qem_port="$((http_port + 2))" --qem_port_async="$((http_port + 3))" \
  --http_enable=true --http_ip=127.0.0.1 \
  --http_port="$http_port" --http_port_test="$((http_port + 1))" \
  --http_root="$root/www" \
  --user_server_list_enable=true --user_server_list="http://127.0.0.1:$update_port" \
  --download_retries=2 --download_retry_wait=1 \
  --download_connection_timeout=10 --download_receive_timeout=30 \
  --smtp_enable=false --schedule_enable=true 2>&1 >&4)" || settings_status=$?; } 4>&1
if [ "$settings_status" -ne 0 ]; then
  printf '%s\n' "$settings_err" | grep '^qem: ' >&2 || printf '%s\n' "$settings_err" >&2
  exit "$settings_status"
fi
[ -z "$settings_err" ] || printf '%s\n' "$settings_err" >&2

# Mirror every selectable sample product (the dialog gets "y" to each
# question and to saving), then fetch them once before the daemon starts.
for _ in $(seq 1 50); do echo y; done > "$root/answers.txt"
"$program/qem" --add_products < "$root/answers.txt" >/dev/null
"$program/qem" --get_updates || echo "run.sh: the first update failed; see the log" >&2

echo "Sample update server: http://127.0.0.1:$update_port/"
echo "Release tree: http://127.0.0.1:$http_port/   Test tree: http://127.0.0.1:$((http_port + 1))/"
echo "Management interface (SOAP): http://127.0.0.1:$((http_port + 2))/ and :$((http_port + 3))/"
# The daemon in the foreground of this script; Ctrl-C (or a TERM sent to
# the script) reaches it as a TERM, and it stops in order before the script
# ends. (A background job of a script ignores Ctrl-C's INT until the
# program sets its own handler; a TERM also ends one that has only just
# started.)
"$program/qem" &
daemon=$!
trap 'kill -TERM "$daemon" 2>/dev/null || true' INT TERM
# The last line comes once the release tree answers: the daemon serves
# only after every listener is open, so from then on what the lines above
# name answers (the README's steps wait for this line). A bare connection
# would not do: the management ports log one that they cannot place.
while kill -0 "$daemon" 2>/dev/null &&
      ! curl -s -o /dev/null --max-time 10 "http://127.0.0.1:$http_port/"; do
  sleep 0.1
done
if kill -0 "$daemon" 2>/dev/null; then
  echo "Log: $root/var/log/qem/qem.log   (Ctrl-C stops)"
fi
# A signal interrupts a wait, which then answers 128 and the signal's
# number; the script ends with the daemon's own status, which a wait after
# its end still gives.
while kill -0 "$daemon" 2>/dev/null; do wait "$daemon" || true; done
status=0
wait "$daemon" || status=$?
exit "$status"
