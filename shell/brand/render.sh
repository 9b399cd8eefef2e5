#!/usr/bin/env bash
# Renders the product's mark into the PNGs built into the shell (shell/resources): the window
# icon and the tray's idle and connected icons. Needs python3-gi and the librsvg pixbuf loader.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
/usr/bin/python3 - "$here" <<'PY'
import sys
import gi
gi.require_version('GdkPixbuf', '2.0')
from gi.repository import GdkPixbuf
here = sys.argv[1]
for svg, png, size in [('mark', 'icon.png', 32), ('mark', 'tray-idle.png', 64),
                       ('mark-connected', 'tray-connected.png', 64)]:
    pixbuf = GdkPixbuf.Pixbuf.new_from_file_at_size(f'{here}/{svg}.svg', size, size)
    pixbuf.savev(f'{here}/../resources/{png}', 'png', [], [])
PY
