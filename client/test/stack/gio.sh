#!/usr/bin/env bash
# GNOME's gio, through gvfs, mounts the gateway's root as a file manager
# does: the free space of the device, GNOME's ".hidden" file, and files and
# folders dragged from one mount to another (moves and copies).
#   gio.sh MOUNT_URL     (STACK_ROOT_URL: the gateway's root)
set -euo pipefail
if [[ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]]; then
  # gvfs lives on a session bus: a private one for this run.
  exec timeout 300 dbus-run-session -- "$0" "$@"
fi
root=${STACK_ROOT_URL/http:/dav:}
work=$(mktemp -d)
trap 'gio mount -u "$root" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
fail() {
  echo "gio: $*" >&2
  exit 1
}
gio mount "$root" </dev/null

free=$(gio info -f -a filesystem::free "$root" | sed -n 's/^ *filesystem::free: //p')
[[ "$free" =~ ^[0-9]+$ && "$free" -gt 0 ]] || fail "no free space at the root: '$free'"

gio mkdir "${root}Files/gio"
printf 'secret.txt\n' >"$work/.hidden"
printf 'hide me\n' >"$work/secret.txt"
gio copy "$work/.hidden" "$work/secret.txt" "${root}Files/gio/"
[[ "$(gio cat "${root}Files/gio/.hidden")" == "secret.txt" ]] || fail ".hidden did not come back"
gio list -h "${root}Files/gio/" | grep -qx '.hidden' || fail ".hidden not listed"

# Drag and drop between two mounts: a move, then a copy back, of a file
# and of a folder.
gio move "${root}Files/gio/secret.txt" "${root}Documents/secret.txt"
[[ "$(gio cat "${root}Documents/secret.txt")" == "hide me" ]] || fail "the moved file is not in Documents"
gio info "${root}Files/gio/secret.txt" >/dev/null 2>&1 && fail "the moved file stayed in Files"
gio copy "${root}Documents/secret.txt" "${root}Files/gio/copy.txt"
[[ "$(gio cat "${root}Files/gio/copy.txt")" == "hide me" ]] || fail "the copy did not arrive"
# (No "mkdir -p": gvfs reads the 409 of a missing parent as a failure.)
gio mkdir "${root}Files/gio/folder"
gio mkdir "${root}Files/gio/folder/inner"
gio copy "$work/secret.txt" "${root}Files/gio/folder/inner/deep.txt"
gio move "${root}Files/gio/folder" "${root}Documents/folder"
[[ "$(gio cat "${root}Documents/folder/inner/deep.txt")" == "hide me" ]] || fail "the folder did not move"
gio info "${root}Files/gio/folder" >/dev/null 2>&1 && fail "the moved folder stayed in Files"
gio remove "${root}Documents/secret.txt"
gio remove "${root}Documents/folder/inner/deep.txt" "${root}Documents/folder/inner" "${root}Documents/folder"
echo "gio: free space, .hidden, moves and copies between mounts"
