#!/usr/bin/env bash
# Draws Quenby's icon (a white handset on a blue rounded square) with ImageMagick and writes
# the window and tray sizes under config/icons and the page's brand mark under ui/static.
# The PNGs are committed; run this only to change the icon.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

convert -size 1024x1024 xc:none \
  -fill '#2f6fed' -draw 'roundrectangle 48,48 975,975 220,220' \
  -draw "fill none stroke white stroke-width 96 stroke-linecap round stroke-linejoin round path 'M 330,330 Q 320,700 700,700'" \
  -stroke none -fill white \
  -draw "translate 330,300 rotate -4 roundrectangle -100,-78 100,78 46,46" \
  -draw "translate 730,690 rotate -86 roundrectangle -100,-78 100,78 46,46" \
  "$work/master.png"

for size in 16 24 32 48 64 256; do
  convert "$work/master.png" -filter Lanczos -resize "${size}x${size}" -strip "PNG32:$top/config/icons/quenby-$size.png"
done
convert "$work/master.png" -filter Lanczos -resize 512x512 -strip "PNG32:$top/ui/static/favicon.png"
cp "$top/ui/static/favicon.png" "$top/ui/static/brand/mark.png"
