#!/bin/bash
# msi-wine.sh WORK VERSION EMU ARCH:MSI:OLD_MSI:TREE...
#
# The Windows installers as a user meets them, under Wine, in a Wine prefix
# of their own (WORK/prefix, made here: installing must not touch the
# prefix the other tests share). For each ARCH (x86, x64), with MSI the
# installer of VERSION, OLD_MSI one of an older version and TREE the
# installed tree MSI was made from:
#   1. msiexec /i MSI /qn: the files under Program Files are TREE's, byte
#      for byte; the system PATH read back from the registry has the bin
#      folder; the uninstall entry names VERSION; the Start-menu entry is
#      there;
#   2. `tolvex --version` by name from a new shell (cmd, elsewhere than bin);
#      the installed tolvex.exe reads a card from EMU (tolvex-emu) through a
#      COM port mapped to its terminal;
#   3. the Start-menu entry, started as the shell starts it, with a stand-in
#      for the default browser: the browser is given the page, whose token
#      lets it in; the entry's command in a console says what it is and how
#      to stop it;
#   4. msiexec /x MSI /qn: every file, folder and registry value it made is
#      gone (the prefix's files and registry compared with before);
#   5. OLD_MSI, then MSI: one uninstall entry, of VERSION; OLD_MSI again is
#      refused and changes nothing; then /x again and
#      nothing is left.
# Prints what it checks; exits non-zero at the first failure, saying which.
set -euo pipefail

work=$1 version=$2 emu=$3
shift 3
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
mkdir -p "$work"
work=$(cd "$work" && pwd)
export WINEPREFIX=$work/prefix
# Quiet, no display, no Mono or Gecko offer, and no menu entries made on
# this machine's desktop for the Start-menu entry (winemenubuilder).
export WINEDEBUG=-all WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY WINEPATH
log=$work/log
emu_pid=
cleanup() {
    [ -n "$emu_pid" ] && kill "$emu_pid" 2>/dev/null
    wineserver -k 2>/dev/null || true
}
trap cleanup EXIT

fail() {
    echo "msi: FAILED: $*" >&2
    exit 1
}
# win COMMAND...: a Windows command from a folder that is not the install's.
win() { (cd "$work" && wine "$@"); }

if [ ! -f "$WINEPREFIX/system.reg" ]; then
    wineboot -i >"$log" 2>&1 || fail "wineboot: $(tail -5 "$log")"
fi
env_key='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
system_path() {
    win reg query "$env_key" /v PATH 2>/dev/null | tr -d '\r' | sed -n 's/^ *PATH *REG[A-Z_]* *//p'
}
# snapshot NAME: the prefix's registry (without its time stamps) and its
# files, once the server has written the registry out.
snapshot() {
    wineserver -k 2>/dev/null || true
    wineserver -w
    local f
    for f in system.reg user.reg userdef.reg; do
        sed -e '/^#time=/d' -e 's/^\(\[.*\]\) [0-9]*$/\1/' "$WINEPREFIX/$f" |
            # Wine's own: a device's driver date, rewritten at each start.
            grep -v '^"DriverDateData"=' >"$work/$1.$f"
    done
    (cd "$WINEPREFIX/drive_c" && find . | LC_ALL=C sort) >"$work/$1.files"
}
# same_as_before WHAT: nothing is there that was not in the snapshot
# "before", and no value has changed (a changed line shows as one more).
# Lines that went are not counted: Wine itself drops some hardware keys of
# its first sessions.
same_as_before() {
    snapshot after
    local f
    for f in system.reg user.reg userdef.reg files; do
        diff "$work/before.$f" "$work/after.$f" >"$log" || true
        if grep -q '^>' "$log"; then
            grep '^[<>]' "$log" | head -30 >&2
            fail "$1: left behind in $f (< before, > after)"
        fi
    done
}
# uninstall_entries ARCH: the uninstall entries named Tolvex, one a line:
# DisplayName|DisplayVersion.
uninstall_entries() {
    local view=/reg:64
    [ "$1" = x86 ] && view=/reg:32
    win reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s $view 2>/dev/null |
        tr -d '\r' | awk '
            /^HKEY_/ { if (name ~ /^Tolvex /) print name "|" ver; name = ""; ver = "" }
            $1 == "DisplayName" { sub(/^ *DisplayName *REG_SZ */, ""); name = $0 }
            $1 == "DisplayVersion" { ver = $3 }
            END { if (name ~ /^Tolvex /) print name "|" ver }'
}
# The stand-in for the default browser: the shell hands it what it opens (an
# address, or a file), and it writes that down, with a copy of the file's
# text when it is one, for the test to follow.
standin=$work/browser.cmd
got=$work/browser-got.txt
got_file=$work/browser-file.txt
printf '@echo off\r\necho %%~1> "%s"\r\nif exist "%%~1" type "%%~1" > "%s"\r\n' \
    "$(winepath -w "$got" 2>/dev/null)" "$(winepath -w "$got_file" 2>/dev/null)" >"$standin"
# The shell's handlers of web addresses and of .html files: the stand-in's
# while the entry runs; the prefix's own (or none) again afterwards.
browser_keys=('HKCR\http\shell\open\command' 'HKCR\htmlfile\shell\open\command' 'HKCR\.html')
set_browser() {
    local command i
    command="C:\\windows\\system32\\cmd.exe /c $(winepath -w "$standin" 2>/dev/null) \"%1\""
    for i in "${!browser_keys[@]}"; do
        rm -f "$work/browser-$i.reg"
        win reg export "${browser_keys[i]}" "browser-$i.reg" /y >/dev/null 2>&1 || rm -f "$work/browser-$i.reg"
    done
    win reg add "${browser_keys[0]}" /ve /d "$command" /f >"$log" 2>&1 || fail "reg add: $(cat "$log")"
    win reg add "${browser_keys[1]}" /ve /d "$command" /f >"$log" 2>&1 || fail "reg add: $(cat "$log")"
    win reg add "${browser_keys[2]}" /ve /d htmlfile /f >"$log" 2>&1 || fail "reg add: $(cat "$log")"
}
restore_browser() {
    local i
    for i in "${!browser_keys[@]}"; do
        win reg delete "${browser_keys[i]}" /f >/dev/null 2>&1 || true
        if [ -f "$work/browser-$i.reg" ]; then
            win reg import "browser-$i.reg" >"$log" 2>&1 || fail "reg import: $(cat "$log")"
        fi
    done
}
# follow_browser WHAT: the address the browser was led to (from the address
# or from the file it was given) serves the page, and the token that came
# with it is taken by the page's API.
follow_browser() {
    local i url
    for i in $(seq 200); do
        [ -s "$got" ] && break
        sleep 0.1
    done
    [ -s "$got" ] || fail "$1: the browser was given nothing"
    url=$(tr -d '\r' <"$got" | sed 's/ *$//')
    case $url in
    http://*)
        # The shell started the browser with this address as its argument:
        # the token would be on a command line, where other users' process
        # lists show it. serve hands the browser a file that leads on to the
        # page instead.
        fail "$1: the browser was given the address itself, its token on the browser's command line"
        ;;
    *)
        # A file (a path, or a file: address) that leads on to the page.
        if [ ! -s "$got_file" ]; then
            local file
            file=$(winepath -u "$(echo "${url#file:///}" | sed 's|%20| |g')" 2>/dev/null | tr -d '\r' || true)
            [ -n "$file" ] && [ -f "$file" ] && cp "$file" "$got_file"
        fi
        [ -s "$got_file" ] || fail "$1: the browser was given '$url', neither an address nor a file"
        url=$(tr -d '\r' <"$got_file" | grep -o 'http://127\.0\.0\.1:[0-9]*/[^"'"'"' <>]*' | head -1)
        ;;
    esac
    [[ $url =~ ^http://127\.0\.0\.1:[0-9]+/.*token=[0-9a-f]+ ]] || fail "$1: the browser was led to '$url'"
    local base token=${url##*token=}
    base=$(echo "$url" | grep -o '^http://127\.0\.0\.1:[0-9]*')
    token=${token%%[&#]*}
    curl -sf "$url" >"$work/page.html" || fail "$1: $url does not answer"
    grep -q '<title>Tolvex</title>' "$work/page.html" || fail "$1: $url is not the page"
    curl -sf -X POST -H "X-Tolvex-Token: $token" -H "Origin: $base" -H 'Content-Type: application/json' \
        -d '{}' "$base/api/list" >"$work/api.json" || fail "$1: the page's API refuses the token the browser got"
    grep -q '"ok": *true' "$work/api.json" || fail "$1: /api/list says $(cat "$work/api.json")"
    echo "   the browser was led to the page ($(echo "$url" | sed 's/token=[0-9a-f]*/token=.../'))"
}

# Windows Installer makes its own bookkeeping keys with the first product
# a machine gets, and Wine fills in some hardware keys in its first
# sessions; a real machine has both long before Tolvex comes. A small
# product of another name, installed and removed first, gives the prefix
# them, so that the comparison below sees only what Tolvex's installer
# leaves.
mkdir -p "$work/prime"
echo prime >"$work/prime/prime.txt"
cat >"$work/prime/prime.wxs" <<'WXS'
<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="9B0E4D61-2F7A-4C1B-8E3D-5A6F7B8C9D01" Name="Prime" Language="1033" Version="1.0.0"
           Manufacturer="Prime" UpgradeCode="9B0E4D61-2F7A-4C1B-8E3D-5A6F7B8C9D02">
    <Package InstallerVersion="500" Compressed="yes" InstallScope="perMachine"/>
    <Media Id="1" Cabinet="prime.cab" EmbedCab="yes"/>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="ProgramFilesFolder">
        <Directory Id="PRIMEDIR" Name="Prime">
          <Component Id="cPrime" Guid="9B0E4D61-2F7A-4C1B-8E3D-5A6F7B8C9D03">
            <File Id="fPrime" Name="prime.txt" Source="prime.txt" KeyPath="yes"/>
            <RemoveFolder Id="rPrime" On="uninstall"/>
          </Component>
        </Directory>
      </Directory>
    </Directory>
    <Feature Id="Main" Level="1"><ComponentRef Id="cPrime"/></Feature>
  </Product>
</Wix>
WXS
(cd "$work/prime" && wixl -o prime.msi prime.wxs) >"$log" 2>&1 || fail "wixl (the priming product): $(cat "$log")"
win msiexec /i "$work/prime/prime.msi" /qn >"$log" 2>&1 || fail "msiexec /i (priming): $(cat "$log")"
win msiexec /x "$work/prime/prime.msi" /qn >"$log" 2>&1 || fail "msiexec /x (priming): $(cat "$log")"
snapshot before
for entry in "$@"; do
    IFS=: read -r arch msi old_msi tree <<<"$entry"
    msi=$(realpath "$msi") old_msi=$(realpath "$old_msi") tree=$(realpath "$tree")
    echo "-- msi $arch: $(basename "$msi")"
    if [ "$arch" = x86 ]; then
        dir='C:\Program Files (x86)\Tolvex'
        unix_dir="$WINEPREFIX/drive_c/Program Files (x86)/Tolvex"
        bits=32-bit
    else
        dir='C:\Program Files\Tolvex'
        unix_dir="$WINEPREFIX/drive_c/Program Files/Tolvex"
        bits=64-bit
    fi
    path_before=$(system_path)

    # 1. Install.
    start=$SECONDS
    win msiexec /i "$msi" /qn >"$log" 2>&1 || fail "$arch: msiexec /i exits $? ($(tail -3 "$log"))"
    echo "   installed in $((SECONDS - start)) s"
    diff -r "$tree" "$unix_dir" >"$log" 2>&1 || fail "$arch: the installed files differ from the tree: $(head -5 "$log")"
    [ "$(system_path)" = "$dir\\bin\\;$path_before" ] ||
        fail "$arch: PATH after install is '$(system_path)'"
    [ "$(uninstall_entries "$arch")" = "Tolvex $version ($bits)|$version" ] ||
        fail "$arch: uninstall entries: '$(uninstall_entries "$arch")'"
    lnk=$(find "$WINEPREFIX/drive_c" -path '*/Start Menu/Programs/Tolvex card reader.lnk' | head -1)
    [ -n "$lnk" ] || fail "$arch: no Start-menu entry 'Tolvex card reader'"

    # 2. By name from a new shell; a card read through a COM port.
    win cmd /c 'tolvex --version' >"$work/out" 2>&1 || fail "$arch: tolvex --version: $(cat "$work/out")"
    grep -q "^tolvex $version " "$work/out" || fail "$arch: tolvex --version says $(cat "$work/out")"
    "$emu" --card "$here/../../examples/sample-card.json" --card-present >"$work/paths" 2>"$work/emu.err" &
    emu_pid=$!
    for _ in $(seq 100); do [ -s "$work/paths" ] && break; sleep 0.05; done
    [ -s "$work/paths" ] || fail "$arch: the emulator did not start: $(cat "$work/emu.err")"
    ln -sfn "$(head -1 "$work/paths")" "$WINEPREFIX/dosdevices/com23"
    win cmd /c 'tolvex --port COM23 --timeout 10 read' >"$work/out" 2>&1 ||
        fail "$arch: tolvex read on COM23: $(cat "$work/out")"
    rm -f "$WINEPREFIX/dosdevices/com23"
    kill "$emu_pid" && wait "$emu_pid" 2>/dev/null || true
    emu_pid=
    tr -d '\r' <"$work/out" >"$work/out.unix"
    grep -qx 'Track 2: ;4000001234567899=2912101?' "$work/out.unix" || fail "$arch: tolvex read printed $(cat "$work/out")"
    echo "   tolvex --version by name, and a card read on COM23"

    # 3. The Start-menu entry, as the shell starts it, with the stand-in
    # browser; then its command in a console of its own.
    set_browser
    rm -f "$got" "$got_file"
    win start /unix "$lnk" >"$log" 2>&1 || fail "$arch: starting the Start-menu entry: $(cat "$log")"
    follow_browser "$arch Start-menu entry"
    # What the entry runs: the program by its full path (the link's local
    # path, 8-bit text) and the one argument "serve" (its only UTF-16 text
    # beside the description and the working folder): no address, no token.
    target=$(strings "$lnk" | grep -i '\\tolvex\.exe$' | head -1 || true)
    [ "$target" = "$dir\\bin\\tolvex.exe" ] || fail "$arch: the entry runs '$target'"
    strings -el "$lnk" | grep -qx serve || fail "$arch: the entry's arguments are not 'serve': $(strings -el "$lnk")"
    wineserver -k 2>/dev/null || true
    wineserver -w
    rm -f "$got" "$got_file"
    win "$target" serve >"$work/console" 2>&1 &
    console_pid=$!
    follow_browser "$arch entry's command"
    kill "$console_pid" 2>/dev/null || true
    wineserver -k 2>/dev/null || true
    wait "$console_pid" 2>/dev/null || true
    tr -d '\r' <"$work/console" >"$work/console.unix"
    grep -q '^Tolvex web page: http://127\.0\.0\.1:' "$work/console.unix" ||
        fail "$arch: the console does not say what it is: $(cat "$work/console.unix")"
    grep -q 'Ctrl-C stops\.' "$work/console.unix" ||
        fail "$arch: the console does not say how to stop: $(cat "$work/console.unix")"
    # The browser settings were the test's: the prefix's own come back, so
    # that only what the installer made is compared below.
    restore_browser

    # 4. Uninstall.
    win msiexec /x "$msi" /qn >"$log" 2>&1 || fail "$arch: msiexec /x exits $? ($(tail -3 "$log"))"
    [ "$(system_path)" = "$path_before" ] || fail "$arch: PATH after uninstall is '$(system_path)'"
    [ ! -e "$unix_dir" ] || fail "$arch: $unix_dir is still there: $(find "$unix_dir" | head -5)"
    same_as_before "$arch uninstall"
    echo "   uninstalled: no file, folder or registry value left"

    # 5. An older version, then this one.
    win msiexec /i "$old_msi" /qn >"$log" 2>&1 || fail "$arch: msiexec /i (older) exits $? ($(tail -3 "$log"))"
    [ "$(uninstall_entries "$arch" | wc -l)" = 1 ] || fail "$arch: older install: $(uninstall_entries "$arch")"
    win msiexec /i "$msi" /qn >"$log" 2>&1 || fail "$arch: msiexec /i over the older exits $? ($(tail -3 "$log"))"
    [ "$(uninstall_entries "$arch")" = "Tolvex $version ($bits)|$version" ] ||
        fail "$arch: after the upgrade, uninstall entries: '$(uninstall_entries "$arch")'"
    diff -r "$tree" "$unix_dir" >"$log" 2>&1 || fail "$arch: after the upgrade the files differ: $(head -5 "$log")"
    [ "$(system_path)" = "$dir\\bin\\;$path_before" ] || fail "$arch: PATH after the upgrade is '$(system_path)'"
    # The older one does not go over the newer.
    if win msiexec /i "$old_msi" /qn >"$log" 2>&1; then
        fail "$arch: the older installer went over the newer"
    fi
    [ "$(uninstall_entries "$arch")" = "Tolvex $version ($bits)|$version" ] ||
        fail "$arch: after the refused downgrade, uninstall entries: '$(uninstall_entries "$arch")'"
    diff -r "$tree" "$unix_dir" >"$log" 2>&1 || fail "$arch: after the refused downgrade the files differ"
    win msiexec /x "$msi" /qn >"$log" 2>&1 || fail "$arch: msiexec /x after the upgrade exits $?"
    same_as_before "$arch upgrade and uninstall"
    echo "   an older version, then this one: one entry, $version; the older refused over it; uninstalled clean"
done
echo "-- msi: all checks passed"
