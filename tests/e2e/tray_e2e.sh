#!/usr/bin/env bash
# The tray icon on a real X server with an XEmbed tray host (trayer), clicked with xdotool as a
# person would: started with --minimized the window stays hidden, a right click opens the menu
# without showing the window, a left click shows it, and the menu's "Exit" ends the process
# with code 0. Skipped (exit 0 with a note) when Xvfb, trayer or xdotool is missing.
# usage: tray_e2e.sh <quenby> <screenshot folder>
set -uo pipefail
app=$1
shots=$2
for tool in Xvfb trayer xdotool import; do
  command -v "$tool" >/dev/null || { echo "skip: $tool is missing"; exit 0; }
done
mkdir -p "$shots"
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; rm -rf "$work"; }
trap cleanup EXIT
fail=0
check() { if eval "$1"; then echo "ok   $2"; else echo "FAIL $2"; fail=1; fi; }
wait_for() { for _ in $(seq 1 100); do eval "$1" && return 0; sleep 0.2; done; return 1; }

export DISPLAY=":$((50 + $$ % 40))"
Xvfb "$DISPLAY" -screen 0 800x700x24 -nolisten tcp >/dev/null 2>&1 & pids+=($!)
wait_for '[ -S /tmp/.X11-unix/X${DISPLAY#:} ]' || { echo "FAIL Xvfb did not start"; exit 1; }
trayer --edge bottom --align right --widthtype pixel --width 120 --heighttype pixel --height 32 \
  --transparent false >/dev/null 2>&1 & pids+=($!)
sleep 1

mkdir -p "$work/home" "$work/run" && chmod 700 "$work/run"
HOME="$work/home" XDG_RUNTIME_DIR="$work/run" XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" \
  QT_QPA_PLATFORM=xcb "$app" --minimized >"$work/app.log" 2>&1 &
app_pid=$!
pids+=($app_pid)

# The icon: the application's small window that the tray host embedded.
icon=""
find_icon() {
  for id in $(xdotool search --name '' 2>/dev/null); do
    [ "$(xdotool getwindowname "$id" 2>/dev/null)" = Quenby ] || continue
    geometry=$(xdotool getwindowgeometry "$id")
    read -r x y < <(sed -n 's/.*Position: \([0-9]*\),\([0-9]*\).*/\1 \2/p' <<<"$geometry")
    read -r w h < <(sed -n 's/.*Geometry: \([0-9]*\)x\([0-9]*\).*/\1 \2/p' <<<"$geometry")
    if [ "${w:-0}" -ge 8 ] && [ "${w:-0}" -lt 64 ] && [ "${h:-0}" -ge 8 ]; then
      icon="$((x + w / 2)) $((y + h / 2))"
      return 0
    fi
  done
  return 1
}
check 'wait_for find_icon' "the tray icon is shown by the tray host"
[ -n "$icon" ] || { xdotool search --name "" 2>/dev/null | while read -r id; do echo "$id [$(xdotool getwindowname "$id")] $(xdotool getwindowgeometry "$id" | tr "\n" " ")"; done | grep -v "Geometry: 1x1"; exit 1; }
visible() { [ "$(xdotool search --onlyvisible --name '^Quenby$' 2>/dev/null | wc -l)" -ge 1 ]; }
check '! visible' "started with --minimized the window stays hidden"

xdotool mousemove $icon click 3
sleep 1
import -window root "$shots/xvfb-tray-menu.png"
check '! visible' "a right click opens the menu and does not show the window"
xdotool key Escape
sleep 0.5

xdotool mousemove $icon click 1
check 'wait_for visible' "a left click on the tray icon shows the window"

xdotool mousemove $icon click 3
sleep 1
xdotool key Down Down Return
code=124
for _ in $(seq 1 300); do
  if ! kill -0 "$app_pid" 2>/dev/null; then wait "$app_pid"; code=$?; break; fi
  sleep 0.2
done
check '[ "$code" -eq 0 ]' "the tray's \"Exit\" ends the process with code 0 (got $code)"
[ "$fail" -eq 0 ] && echo "all checks passed"
exit "$fail"
