# shellcheck shell=bash
# .ci/fresh-machine.sh: the fresh Debian 12 root that .ci/fresh-root.sh and
# .ci/fresh-install.sh run their commands in, sourced by both. The caller
# sets root (the checkout), cache ($TOLVEX_FRESH_CACHE), R (the root's
# folder), sudo, and a fail function; trap unmount_all EXIT is its own.
#
# fresh_tarball: sets tarball to the bootstrapped root's tarball in $cache,
# made with mmdebstrap through this machine's own apt sources when missing
# (apt, git and ca-certificates, nothing else).
fresh_tarball() {
    local sources= f partial
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -f "$f" ] && grep -q '^Types:.*\bdeb\b' "$f" && sources=$f && break
    done
    [ -n "$sources" ] || fail "no deb822 sources file under /etc/apt/sources.list.d"
    mkdir -p "$cache/archives/partial"
    tarball=$cache/bookworm-$(sha256sum "$sources" | cut -c1-12).tar
    [ -f "$tarball" ] && return 0
    command -v mmdebstrap >/dev/null || fail "mmdebstrap is missing (scripts/install-packages.sh fresh)"
    echo "-- bootstrapping a Debian 12 root into $tarball"
    # (mmdebstrap takes the output's format from its name's ending.)
    partial=$cache/partial-$$.tar
    $sudo mmdebstrap --quiet --variant=apt --include=git,ca-certificates bookworm "$partial" "$sources" ||
        fail "mmdebstrap"
    $sudo mv "$partial" "$tarball"
}

mounted=()
unmount_all() {
    local i p
    # A process a step left running in the root (an emulator) would hold its
    # mounts: it ends first.
    for p in /proc/[0-9]*; do
        [[ "$($sudo readlink "$p/root" 2>/dev/null)" == "$R"* ]] && $sudo kill -9 "${p#/proc/}" 2>/dev/null
    done
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do
        $sudo umount -R "${mounted[i]}" 2>/dev/null || $sudo umount -lR "${mounted[i]}" 2>/dev/null || true
    done
    mounted=()
}

mount_here() { # WHAT TARGET: proc, or a folder bound to TARGET inside the root
    local target=$R/$2
    $sudo mkdir -p "$target"
    case $1 in
    proc) $sudo mount -t proc proc "$target" ;;
    *) $sudo mount --rbind "$1" "$target" && $sudo mount --make-rslave "$target" ;;
    esac
    mounted+=("$target")
}

# unpack_root [PREPARE]: a new root in $R from the tarball, PREPARE (a
# function, if given) run on its files, then proc, dev, sys and apt's
# package cache mounted.
unpack_root() {
    unmount_all
    if [ -d "$R" ]; then
        # Nothing may still be mounted in a folder about to be removed.
        if grep -q " $R/" /proc/mounts; then
            fail "$R still has mounts from an earlier run: umount -R them first"
        fi
        $sudo rm -rf "$R"
    fi
    mkdir -p "$R"
    $sudo tar -xf "$tarball" -C "$R"
    # Every installed machine has these; a bootstrapped root has not.
    printf '127.0.0.1 localhost\n::1 localhost\n' | $sudo tee "$R/etc/hosts" >/dev/null
    [ $# -eq 0 ] || "$1"
    mount_here proc proc
    mount_here /dev dev
    mount_here /sys sys
    # The packages apt downloads are kept for the next run.
    mount_here "$cache/archives" var/cache/apt/archives
}
