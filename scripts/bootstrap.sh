#!/usr/bin/env bash
# Installs what Quenby needs to build and test, then builds pjproject into a cache
# outside the checkout. Safe to run again: a complete cache is reused as it is.
#
# Prints, as its last line, the pkg-config folder of the pjproject build, which the
# callers hand to CMake.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/.." && pwd)

log() { printf 'bootstrap: %s\n' "$*" >&2; }

# ---------------------------------------------------------------- packages
packages=(
  build-essential cmake pkg-config ca-certificates xz-utils debian-archive-keyring
  libgtest-dev libgmock-dev nlohmann-json3-dev
  libssl-dev libasound2-dev uuid-dev
  libopus-dev libspeex-dev libspeexdsp-dev libgsm1-dev
  sip-tester stunnel4 openssl iproute2 util-linux patch
  libsodium-dev minisign libcurl4-openssl-dev
  libsecret-1-dev gnome-keyring dbus libsecret-tools
  python3 openssl
  gdb  # a test's watchdog prints the stacks of a process that hangs
  qt6-base-dev qt6-base-dev-tools qt6-webengine-dev qt6-webchannel-dev libqt6webenginecore6-bin libgl-dev
  xvfb xauth x11-apps imagemagick libx11-dev trayer xdotool
  xdg-utils file  # started at run time: xdg-open opens the recordings folder (file tells it a folder)
  # The test sandbox's sound server, reached through ALSA's pulse plugin.
  pulseaudio pulseaudio-utils libasound2-plugins
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  log "installing: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  if ! "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}" >&2; then
    "${sudo_cmd[@]}" apt-get update >&2
    "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}" >&2
  fi
fi

# ---------------------------------------------------------------- page packages
# The page's npm packages, exactly as the lock file names them; installed again only when
# the lock file changed.
command -v npm >/dev/null || { log "Node.js 20 with npm is needed to build the page"; exit 1; }
lock_hash=$(sha256sum "$top/ui/package-lock.json" | cut -c1-16)
if [ "$(cat "$top/ui/node_modules/.quenby-lock" 2>/dev/null)" != "$lock_hash" ]; then
  log "installing the page's npm packages"
  (cd "$top/ui" && npm ci --no-audit --no-fund --loglevel=error >&2)
  echo "$lock_hash" > "$top/ui/node_modules/.quenby-lock"
fi

# ---------------------------------------------------------------- pjproject
pj_version=2.12.1
pj_source_package=jami
config_site="$here/pjproject/config_site.h"
# SRTP comes from pjproject's own copy of libsrtp, built over OpenSSL. Debian's libsrtp2 is
# built over NSS and starts and shuts NSS down once for each of its start-up self-tests:
# about 70 ms at every start, and NSS's libraries in memory for as long as the process runs.
configure_flags=(
  --disable-video --disable-v4l2 --disable-sdl --disable-ffmpeg --disable-openh264
  --disable-libyuv --with-external-speex --with-external-gsm
  --disable-ilbc-codec --disable-g7221-codec --enable-epoll
)
# NDEBUG: a bad id from a caller must come back as PJ_EINVAL, not abort in an assert.
pj_cflags="-O2 -g -fPIC -DNDEBUG"
# Our own fixes to the pjproject tree, applied in the order of their names. Each one starts
# with a line giving its reason.
mapfile -t pj_patches < <(find "$here/pjproject" -maxdepth 1 -name '*.patch' -printf '%p\n' | LC_ALL=C sort)

# The cache key covers everything that changes the result of the build.
settings_hash=$( {
  echo "$pj_version $pj_source_package"
  echo "${configure_flags[*]}"
  echo "$pj_cflags"
  cat "$config_site"
  for patch_file in "${pj_patches[@]}"; do
    basename "$patch_file"
    cat "$patch_file"
  done
  sed -n '/^build_pjproject()/,/^}/p' "${BASH_SOURCE[0]}"
} | sha256sum | cut -c1-16)

cache_root=${QUENBY_DEPS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/quenby-deps}
prefix="$cache_root/pjproject-$pj_version-$settings_hash"
mkdir -p "$cache_root"

# Reads the URI of the Debian archive from the machine's own apt sources.
debian_mirror() {
  local uri=""
  if compgen -G '/etc/apt/sources.list.d/*.sources' >/dev/null; then
    uri=$(awk '
      /^[[:space:]]*$/ { types=""; uris=""; next }
      /^Types:/ { types=$0 }
      /^URIs:/  { uris=$2 }
      /^Suites:/ { if ($0 ~ /bookworm([[:space:]]|$)/ && types ~ /deb/ && uris != "") { print uris; exit } }
    ' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n1)
    # URIs may come after Suites in a stanza: a second, order-free pass.
    if [ -z "$uri" ]; then
      uri=$(awk 'BEGIN{RS=""} /Suites:[^\n]*bookworm([ \n]|$)/ && !/security/ {
              if (match($0, /URIs:[ \t]*[^ \t\n]+/)) { s=substr($0, RSTART, RLENGTH); sub(/URIs:[ \t]*/, "", s); print s; exit } }' \
              /etc/apt/sources.list.d/*.sources 2>/dev/null | head -n1)
    fi
  fi
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri=$(awk '$1=="deb" && $0 ~ / bookworm / && $0 !~ /security/ {
            for (i=2;i<=NF;i++) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }' /etc/apt/sources.list | head -n1)
  fi
  [ -n "$uri" ] || { log "no Debian bookworm mirror found in the apt sources"; return 1; }
  printf '%s\n' "$uri"
}

build_pjproject() {
  local work="$1" mirror aptdir srcdir tree
  mirror=$(debian_mirror)
  aptdir="$work/apt"
  mkdir -p "$aptdir/lists/partial" "$aptdir/cache/archives/partial" "$work/download"
  printf 'deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] %s bookworm main\n' \
    "$mirror" > "$aptdir/sources.list"
  local aptopts=(
    -o "Dir::Etc::SourceList=$aptdir/sources.list" -o "Dir::Etc::SourceParts=/dev/null"
    -o "Dir::State::Lists=$aptdir/lists" -o "Dir::Cache=$aptdir/cache"
    -o "APT::Sandbox::User=root"
  )
  log "fetching the $pj_source_package source package from $mirror"
  apt-get "${aptopts[@]}" update >&2
  (cd "$work/download" && apt-get "${aptopts[@]}" source --download-only "$pj_source_package" >&2)

  srcdir="$work/src"
  mkdir -p "$srcdir"
  local orig
  orig=$(ls "$work"/download/*.orig.tar.* | head -n1)
  tar -xf "$orig" -C "$srcdir" --wildcards '*/daemon/contrib/tarballs-unpacked/pjproject-*'
  tree=$(find "$srcdir" -mindepth 5 -maxdepth 6 -type d -name 'pjproject-*' ! -name '*.tar.gz' | head -n1)
  [ -n "$tree" ] && [ -f "$tree/version.mak" ] || { log "no pjproject tree in the source package"; return 1; }
  grep -q "PJ_VERSION_MINOR  := 12" "$tree/version.mak" && grep -q "PJ_VERSION_REV    := 1" "$tree/version.mak" \
    || { log "the source package does not carry pjproject $pj_version"; return 1; }

  local patch_file
  for patch_file in "${pj_patches[@]}"; do
    log "applying $(basename "$patch_file")"
    patch -d "$tree" -p1 --forward --batch --fuzz=0 -i "$patch_file" >&2 \
      || { log "$(basename "$patch_file") does not apply"; return 1; }
  done
  cp "$config_site" "$tree/pjlib/include/pj/config_site.h"
  # A second copy of the patched tree for the libraries built with ThreadSanitizer, below.
  cp -a "$tree" "$work/tsan-tree"
  log "building pjproject $pj_version (about a minute on 8 cores)"
  (
    cd "$tree"
    CFLAGS="$pj_cflags" CXXFLAGS="$pj_cflags" ./configure --prefix="$prefix" "${configure_flags[@]}" >"$work/configure.log" 2>&1
    make dep >"$work/dep.log" 2>&1
    make -j"$(nproc)" >"$work/make.log" 2>&1
    make install DESTDIR="$work/stage" >"$work/install.log" 2>&1
    # The sample user agent, used by tests as a second SIP phone.
    install -D -m 0755 pjsip-apps/bin/pjsua-* "$work/stage$prefix/bin/pjsua"
    # The SDP parser and negotiator as patched, which the negotiator test builds itself with
    # the sanitizers.
    install -D -m 0644 -t "$work/stage$prefix/share/quenby/pjmedia-sdp" \
      pjmedia/src/pjmedia/sdp.c pjmedia/src/pjmedia/sdp_cmp.c pjmedia/src/pjmedia/sdp_neg.c
  ) || { log "pjproject build failed; logs in $work"; return 1; }
  # The libraries once more, built with ThreadSanitizer, in tsan/ under the prefix: the
  # lock-order tests link them, so that the sanitizer sees every lock pjsip takes with the
  # code that takes it, and can tell the orders apart.
  log "building pjproject's libraries with ThreadSanitizer"
  (
    cd "$work/tsan-tree"
    local tsan_flags="-O1 -g -fPIC -DNDEBUG -fsanitize=thread"
    CFLAGS="$tsan_flags" CXXFLAGS="$tsan_flags" LDFLAGS="-fsanitize=thread" \
      ./configure --prefix="$prefix/tsan" "${configure_flags[@]}" >"$work/tsan-configure.log" 2>&1
    make dep >"$work/tsan-dep.log" 2>&1
    make -j"$(nproc)" lib >"$work/tsan-make.log" 2>&1
    make install DESTDIR="$work/stage" >"$work/tsan-install.log" 2>&1
  ) || { log "pjproject build with ThreadSanitizer failed; logs in $work"; return 1; }
  echo "$pj_version $settings_hash" > "$work/stage$prefix/.complete"
}

if [ -f "$prefix/.complete" ]; then
  log "pjproject $pj_version reused from $prefix"
else
  exec 9>"$cache_root/.lock"
  flock 9
  if [ ! -f "$prefix/.complete" ]; then
    # Work folders of runs that were killed: nobody else builds while we hold the lock.
    rm -rf "$cache_root"/.build.*
    started=$(date +%s)
    work=$(mktemp -d "$cache_root/.build.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    # A half-made cache from an interrupted run never counts: it has no stamp and is replaced.
    rm -rf "$prefix"
    build_pjproject "$work"
    mv "$work/stage$prefix" "$prefix"
    rm -rf "$work"
    trap - EXIT
    log "pjproject built in $(( $(date +%s) - started )) s into $prefix"
  fi
  flock -u 9
fi

echo "$prefix/lib/pkgconfig"
