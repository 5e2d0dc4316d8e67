#!/usr/bin/env bash
# Runs a command in a private network namespace with only loopback up, with HOME, TMPDIR
# and the XDG folders in a fresh temporary folder that is removed afterwards, inside a D-Bus
# session of its own that offers a Secret Service: gnome-keyring with a fresh login keyring,
# unlocked, so the credential store works as on a desktop and nothing reaches the user's.
#
# It runs a PulseAudio server of its own, a desktop's sound on the server's clock: a null sink
# as the speaker, and as the microphone a voice of 440 Hz that speaks 300 ms and pauses 200 ms
# (a steady tone would be taken for background noise and suppressed, as a voice never is). Its
# address is in QUENBY_SOUND_SERVER: a test that wants it gives it to its process as
# PULSE_SERVER, with ALSA's "default" device going to it through ALSA's pulse plugin (the
# end-to-end tests' users do). Every other process keeps ALSA as it was: no sound server is
# found at the usual places. Its socket, configuration and log live in the sandbox folder; it
# ends with the command.
set -euo pipefail

if [ "${QUENBY_IN_SANDBOX:-}" != 1 ]; then
  sandbox=$(mktemp -d /tmp/quenby-test.XXXXXX)
  trap 'rm -rf "$sandbox"' EXIT
  mkdir -p "$sandbox/home" "$sandbox/tmp" "$sandbox/data" "$sandbox/config" "$sandbox/cache" \
           "$sandbox/state" "$sandbox/runtime" "$sandbox/sound"
  chmod 700 "$sandbox/runtime" "$sandbox/sound"
  export QUENBY_IN_SANDBOX=1 QUENBY_SANDBOX_SOUND="$sandbox/sound" HOME="$sandbox/home" TMPDIR="$sandbox/tmp" \
         XDG_DATA_HOME="$sandbox/data" XDG_CONFIG_HOME="$sandbox/config" XDG_CACHE_HOME="$sandbox/cache" \
         XDG_STATE_HOME="$sandbox/state" XDG_RUNTIME_DIR="$sandbox/runtime"
  if [ "$(id -u)" -eq 0 ]; then
    unshare --net -- "$0" "$@"
  else
    unshare --map-root-user --net -- "$0" "$@"
  fi
  exit $?
fi

if [ "${QUENBY_IN_SESSION:-}" != 1 ]; then
  ip link set lo up
  export QUENBY_IN_SESSION=1
  # The session's bus ends with the command; the keyring daemon ends with the bus.
  exec dbus-run-session -- "$0" "$@" 2> >(grep --line-buffered -v 'Failed to set fd limit' >&2)
fi

# Creates the login keyring on first use with this password and unlocks it.
printf '%s' quenby-test-keyring | gnome-keyring-daemon --daemonize --unlock --components=secrets >/dev/null

# The sound server. No client starts one of its own (autospawn), and none uses shared memory:
# the audio goes through the socket and nothing is left in /dev/shm.
sound=$QUENBY_SANDBOX_SOUND
cat > "$sound/default.pa" <<EOF
load-module module-native-protocol-unix socket=$sound/native auth-anonymous=1 auth-cookie-enabled=0
load-module module-null-sink sink_name=speaker rate=48000 sink_properties=device.description=Speaker
load-module module-null-sink sink_name=voice rate=48000 channels=1 sink_properties=device.description=Voice
set-default-sink speaker
set-default-source voice.monitor
EOF
printf '%s\n' 'autospawn = no' 'enable-shm = no' > "$sound/client.conf"
export PULSE_CLIENTCONFIG="$sound/client.conf" QUENBY_SOUND_SERVER="unix:$sound/native"
# The server ends with this shell at the latest (its parent-death signal), whatever ends it.
PULSE_RUNTIME_PATH="$sound/runtime" PULSE_STATE_PATH="$sound/state" \
  setpriv --pdeathsig KILL -- pulseaudio -n -F "$sound/default.pa" --daemonize=no --use-pid-file=no \
  --exit-idle-time=-1 --disallow-exit --system=no --high-priority=no --realtime=no --disable-shm \
  --log-target="file:$sound/server.log" --log-level=warn &
sound_server=$!
trap 'kill "$sound_server" 2>/dev/null; wait "$sound_server" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
  [ -S "$sound/native" ] && break
  kill -0 "$sound_server" 2>/dev/null || break
  sleep 0.1
done
if [ ! -S "$sound/native" ]; then
  cat "$sound/server.log" >&2 2>/dev/null || true
  echo "test-sandbox: the sound server did not start" >&2
  exit 1
fi
# The voice, played into the sink whose monitor is the microphone at the pace the server takes
# it. Both processes end with this shell too.
setpriv --pdeathsig KILL -- python3 -c '
import math, struct, sys
rate, hz = 16000, 440
ramp = int(rate * 0.005)
def level(i, n):
    return min(1.0, i / ramp, (n - 1 - i) / ramp)
on = int(rate * 0.3)
frames = [int(12000 * level(i, on) * math.sin(2 * math.pi * hz * i / rate)) for i in range(on)]
frames += [0] * int(rate * 0.2)
block = struct.pack("<%dh" % len(frames), *frames) * 10
try:
    while True:
        sys.stdout.buffer.write(block)
except (BrokenPipeError, KeyboardInterrupt):
    pass
' 2>/dev/null | PULSE_SERVER="$QUENBY_SOUND_SERVER" setpriv --pdeathsig KILL -- pacat --playback --device=voice --raw --format=s16le --rate=16000 \
  --channels=1 --client-name=voice 2>>"$sound/server.log" &
voice=$!
trap 'kill "$voice" "$sound_server" 2>/dev/null; wait "$sound_server" 2>/dev/null || true' EXIT

set +e
"$@"
status=$?
set -e
exit "$status"
