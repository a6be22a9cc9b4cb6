# Sourced by ./run (screenshots): what the acts on a booted HFS+ Mac (hfsplus-act.sh, agent-act.sh) do to
# their machine. Each function takes the machine's root first.

# Runs a command in the machine's mount namespace, where the running kernel serves the volume at fs/ over
# FUSE: the way the pictures come out.
hfs_in_machine() {
    local root=$1
    shift
    nsenter --mount="/proc/$(cat "$root/state/platformd.pid")/ns/mnt" -- "$@"
}

# Waits until the boot of generation $2 is complete.
hfs_booted() {
    "$top/build/platform/machine/machine" -r "$1" log --wait-for "boot complete (generation $2" --timeout 90 >/dev/null
}

# Waits until the freeze driver's PDB property reads $2 ("Yes" once its start-up is done).
hfs_driver_at() {
    local root=$1 want=$2 tries=0
    until [ "$("$top/build/platform/machine/machine" -r "$root" exec -- "$top/build/tests/hfsplus/registry-probe" \
        com_tessaril_driver_QSXDriver PDB 2>/dev/null)" = "$want" ]; do
        tries=$((tries + 1))
        if [ "$tries" -gt 300 ]; then
            echo "the freeze driver did not come to PDB=$want" >&2
            return 1
        fi
        sleep 0.2
    done
}

# The administrator ada (made on the first call) logs in at the console, on the caller's DISPLAY.
hfs_login() {
    "$top/build/platform/machine/machine" -r "$1" user add ada --admin --password secret >/dev/null 2>&1 || true
    "$top/build/platform/machine/machine" -r "$1" login ada >/dev/null
}
