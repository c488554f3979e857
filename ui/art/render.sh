#!/bin/sh
# Turns the SVG drawings into the PNGs the interface ships (needs rsvg-convert,
# Debian package librsvg2-bin; only for redrawing, the build uses the PNGs).
set -eu
cd "$(dirname "$0")"
node generate.mjs
mkdir -p ../public/bolli/poses
for svg in poses/*.svg; do
  name=$(basename "$svg" .svg)
  rsvg-convert -w 760 -h 760 "$svg" -o "../public/bolli/poses/$name.png"
done
rsvg-convert -w 760 -h 760 bolli-character.svg -o ../public/bolli-character.png
rsvg-convert -w 512 -h 512 app-icon.svg -o ../public/app-icon.png
