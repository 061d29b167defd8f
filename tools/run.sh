#!/usr/bin/env bash
# Builds and starts the program. Without a display it runs under a private
# Xvfb with a private session bus.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${QDX_BUILD_DIR:-$root/build}
bash "$root/tools/build.sh"
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec "$build/torvik-mail" "$@"
fi
echo "Keine Anzeige gefunden: Quendarimox.app läuft unter Xvfb." >&2
exec bash "$root/tests/peers/with-display.sh" "$build/torvik-mail" "$@"
