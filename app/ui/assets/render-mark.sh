#!/usr/bin/env bash
# Renders the brand mark's two assets from its source, mark.svg (needs rsvg-convert, Debian
# librsvg2-bin). Run after changing the SVG and keep all three files.
set -euo pipefail
cd "$(dirname "$0")"
for edge in 64 256; do
  rsvg-convert -w "$edge" -h "$edge" mark.svg -o "mark-$edge.png"
done
