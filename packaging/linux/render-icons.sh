#!/usr/bin/env bash
# Renders the PNG icon sizes from the SVG. Run after changing the SVG and commit the result;
# installing needs no SVG renderer. Needs rsvg-convert (librsvg2-bin, in scripts/setup.sh).
set -euo pipefail
cd "$(dirname "$0")/icons/hicolor"
svg=scalable/apps/org.corvane.Corvane.svg
for size in 16 24 32 48 64 128 256 512; do
    mkdir -p "${size}x${size}/apps"
    rsvg-convert -w "$size" -h "$size" "$svg" -o "${size}x${size}/apps/org.corvane.Corvane.png"
done
