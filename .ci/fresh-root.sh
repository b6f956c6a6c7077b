#!/bin/bash
# .ci/fresh-root.sh: every command of README and the documents, as written,
# on fresh Debian 12 machines. .ci/run calls it (step "fresh-root"); it
# also runs alone, as root:
#   bash .ci/fresh-root.sh [DOC...]     (default: every document below)
#
# The documents: README.md, docs/*.md, python/README.md, node/README.md,
# dotnet/README.md and bench/README.md. .ci/doc-blocks.py finds their shell
# blocks and the markers beside them (docs/testing.md, "Commands in the
# documents"); a block that is not marked is run. Each document gets a
# machine of its own: a minimal Debian 12 root (apt, git and
# ca-certificates, nothing else) bootstrapped with mmdebstrap through this
# machine's own apt sources, the commit under test cloned into /root/tolvex,
# and there, as a newcomer's shell would (a clean environment, root, no
# terminal), its blocks run in order, in one shell that keeps the folder and
# the exported variables from one block to the next. A command that fails,
# a transcript whose output differs or an output block that is not what its
# command printed fails the step, and so does a document that changes a
# file of the clone. The packages a document needs are those its own
# commands install, from the groups of scripts/debian-packages.txt it names.
# After docs/packaging.md, the .deb it built is installed in its root, its
# Python package imported, and the package purged: nothing may stay behind.
# README's two commands run in one root, in README's order; the second,
# `bash .ci/run`, up to its packages step (its marker says so).
#
# Cost, measured on 2 cores (taskset -c 0,1) with the packages apt fetches
# already in the cache: about 15 minutes, README's 6 (the main job 1, then
# every package group and the packages step 5), building.md's 3 (a Linux
# and the win32 build), each other document's under 1.5.
#
# The bootstrapped root is kept as a tarball in $TOLVEX_FRESH_CACHE
# (default ~/.cache/tolvex-fresh-root), and so are the packages apt
# downloads there, so that later runs unpack instead of bootstrapping and
# downloading again. Work folder: $TOLVEX_FRESH_WORK, default
# build/fresh-root (its logs kept after a failure). Everything mounted is
# unmounted again, also when a step fails.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
work=${TOLVEX_FRESH_WORK:-$root/build/fresh-root}
cache=${TOLVEX_FRESH_CACHE:-$HOME/.cache/tolvex-fresh-root}
sudo=
[ "$(id -u)" -eq 0 ] || sudo=sudo

fail() {
    echo "fresh-root: FAILED: $*" >&2
    exit 1
}

docs=("$@")
if [ ${#docs[@]} -eq 0 ]; then
    docs=(README.md docs/*.md python/README.md node/README.md dotnet/README.md bench/README.md)
fi
blocks=(/usr/bin/python3 "$root/.ci/doc-blocks.py")
# Every marker is one the runner knows, before any machine is made.
"${blocks[@]}" check "${docs[@]}" >/dev/null || fail "the documents' blocks (above)"

# ------------------------------------------------------- the root itself ---
R=$work/root
# shellcheck source=.ci/fresh-machine.sh
. "$root/.ci/fresh-machine.sh"
fresh_tarball
trap unmount_all EXIT
rm -rf "$work/logs" "$work/plan"
mkdir -p "$work/logs" "$work/plan"

# new_machine: a new root from the tarball, with the commit under test cloned
# into /root/tolvex, mounted and ready. Each first step starts on its own.
clone_into_root() {
    # The registries are reached here through a proxy only this machine's
    # CA bundle trusts (a user's machine needs no such step).
    $sudo cp /etc/ssl/certs/ca-certificates.crt "$R/etc/ssl/certs/ca-certificates.crt"
    git clone -q "$root" "$R/root/tolvex"
    git -C "$R/root/tolvex" checkout -q "$(git rev-parse HEAD)"
}
new_machine() {
    unpack_root clone_into_root
}

# in_root LOG COMMAND: COMMAND in the root, as a newcomer's shell runs it
# (a clean environment, root, no terminal); its standard output in LOG.out,
# its errors in LOG.err. Returns COMMAND's status.
in_root() {
    local log=$1
    shift
    $sudo chroot "$R" /usr/bin/env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin TERM=dumb \
        bash -c "$*" </dev/null >"$log.out" 2>"$log.err"
}
# show_failure LOG WHAT: the end of LOG's output and errors, then fails.
show_failure() {
    tail -30 "$1.out" >&2
    tail -30 "$1.err" >&2
    fail "$2 (logs: $1.out, $1.err)"
}

# run_doc DOC: DOC's blocks in order on a machine of its own.
run_doc() {
    local doc=$1 name plan
    name=$(echo "$doc" | tr / -)
    plan=$work/plan/$name
    "${blocks[@]}" plan "$doc" "$plan" >/dev/null || fail "$doc: its blocks"
    if ! grep -q '^\(run\|transcript\)' "$plan"/*.what 2>/dev/null; then
        echo "-- $doc: no command to run ($(find "$plan" -name '*.what' | wc -l) shell blocks, each marked)"
        return 0
    fi
    echo "-- $doc"
    local doc_start=$SECONDS
    new_machine
    $sudo mkdir -p "$R/root/doc-run"
    echo /root/tolvex | $sudo tee "$R/root/doc-run/cwd" >/dev/null
    local what where base last_out='' k start status
    for what in "$plan"/*.what; do
        base=${what%.what}
        where=$(cat "$base.where")
        read -r kind reason <"$what"
        case $kind in
        skip)
            echo "   $where: not run here: $reason"
            ;;
        run | transcript)
            $sudo cp "$base.sh" "$R/root/doc-run/"
            start=$SECONDS
            status=0
            in_root "$work/logs/$name-${base##*/}" "bash /root/doc-run/${base##*/}.sh" || status=$?
            echo "   $where: $((SECONDS - start)) s${reason:+ ($reason)}"
            [ $status -eq 0 ] || show_failure "$work/logs/$name-${base##*/}" "$where exits $status in a fresh root"
            last_out=$work/logs/$name-${base##*/}.out
            if [ "$kind" = transcript ]; then
                for k in "$base".*.want; do
                    k=${k%.want}
                    k=${k##*.}
                    "${blocks[@]}" compare stdout "$base.$k.want" "$R/root/doc-run/${base##*/}.$k.got" \
                        "$where: \$ $(cat "$base.$k.cmd")" || fail "$where: a transcript differs from what ran"
                done
            fi
            ;;
        stdout | tail)
            "${blocks[@]}" compare "$kind" "$base.want" "$last_out" "$where" ||
                fail "$where: not what the block before printed"
            ;;
        esac
    done
    # A document's commands leave the clone's files as they were.
    local changed
    changed=$(git -C "$R/root/tolvex" status --porcelain --untracked-files=no)
    [ -z "$changed" ] || fail "$doc: its commands changed files of the clone: $changed"
    after_doc "$doc"
    echo "   $doc: $((SECONDS - doc_start)) s in all"
}

# after_doc DOC: what CI checks in DOC's root once its commands have run.
after_doc() {
    case $1 in
    docs/packaging.md)
        # The .deb the document made installs, its Python package imports
        # (which writes __pycache__), and purging it leaves nothing behind.
        local log=$work/logs/packaging-deb
        # shellcheck disable=SC2016 # expanded in the root
        in_root "$log" 'set -e
            cd /root/tolvex
            apt-get install -y -q ./build/linux-release/tolvex_*.deb python3
            tolvex --version
            python3 -c "import tolvex; print(tolvex.version())"
            test -d /usr/lib/python3/dist-packages/tolvex/__pycache__
            apt-get purge -y -q tolvex
            left=$(ls -d /usr/lib/python3/dist-packages/tolvex /usr/share/doc/tolvex /usr/lib/cli/tolvex 2>/dev/null || true)
            if [ -n "$left" ]; then echo "left after apt purge: $left" >&2; exit 1; fi' ||
            show_failure "$log" "the .deb of docs/packaging.md: install, import, purge"
        echo "   the .deb installs, and apt purge leaves nothing"
        ;;
    esac
}

for doc in "${docs[@]}"; do
    run_doc "$doc"
done
unmount_all
echo "-- fresh root: every document's commands work as written"
