#!/usr/bin/env bash
# Draws icon 128 (qm462.ico): a radio mast sending two waves, on a blue tile,
# drawn separately at 16, 32 and 48 pixels so that each size stays crisp.
# Needs ImageMagick. Writes qm462.ico beside this script.
set -euo pipefail
out=$(cd "$(dirname "$0")" && pwd)/qm462.ico
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Wave of radius r (in the 48-pixel design) around the mast's top, scaled by
# f: short lines, since ImageMagick 6 closes or fills stroked arcs and
# polylines.
wave() { awk -v r="$1" -v f="$2" 'BEGIN {
  cx = 24; cy = 25
  for (i = 0; i <= 24; ++i) {
    a = 3.14159265 * (7 + 4 * i / 24) / 6
    x = (cx + r * cos(a)) * f; y = (cy + r * sin(a)) * f
    if (i > 0) printf "line %.2f,%.2f %.2f,%.2f ", px, py, x, y
    px = x; py = y
  } }'; }

for s in 16 32 48; do
  f=$(awk -v s="$s" 'BEGIN { printf "%.4f", s / 48 }')
  p() { awk -v v="$1" -v f="$f" 'BEGIN { printf "%.2f", v * f }'; }
  w=$(awk -v s="$s" 'BEGIN { printf "%.2f", s < 32 ? 1 : 3.2 * s / 48 }')
  # At 16 pixels smoothing only blurs the thin waves.
  aa=$([ "$s" -lt 32 ] && echo +antialias || echo -antialias)
  convert -size "${s}x${s}" xc:none "$aa" \
    -fill '#1f5fa8' -stroke '#0d2f5c' -strokewidth 1 \
    -draw "roundrectangle 0.5,0.5 $((s - 1)).5,$((s - 1)).5 $(p 8),$(p 8)" \
    -fill none -stroke white -strokewidth "$w" -draw "stroke-linecap round" \
    -draw "$(wave 9 "$f")" -draw "$(wave 17 "$f")" \
    -stroke none -fill white \
    -draw "circle $(p 24),$(p 25) $(p 24),$(p 28.5)" \
    -draw "polygon $(p 24),$(p 26) $(p 16),$(p 42) $(p 32),$(p 42)" \
    -fill '#ffcc33' -draw "rectangle $(p 12),$(p 40) $(p 36),$(p 43)" \
    "PNG32:$tmp/icon$s.png"
done
convert "$tmp/icon16.png" "$tmp/icon32.png" "$tmp/icon48.png" "$out"
