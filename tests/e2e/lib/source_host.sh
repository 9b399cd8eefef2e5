# A source build finds its native host under the checkout's .local/; tests put theirs there and
# put back whatever was there before.
# Usage: use_source_host <root> <tmp> <program>; restore_source_host <root> <tmp> (in cleanup,
# where it does nothing unless use_source_host ran).

source_host_path() { echo "$1/.local/resources/source/QuenlarkNativeHost"; }

use_source_host() {
  local host
  host=$(source_host_path "$1")
  mkdir -p "$(dirname "$host")"
  [ ! -e "$host" ] || mv "$host" "$2/QuenlarkNativeHost.saved"
  SOURCE_HOST_SWAPPED=1
  cp "$3" "$host"
}

restore_source_host() {
  [ -n "${SOURCE_HOST_SWAPPED:-}" ] || return 0
  local host
  host=$(source_host_path "$1")
  rm -f "$host"
  [ ! -e "$2/QuenlarkNativeHost.saved" ] || mv "$2/QuenlarkNativeHost.saved" "$host"
}
