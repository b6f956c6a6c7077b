# shellcheck shell=bash
# nobody-tool.sh: the tool as another user can run it. Source it.
#
#   nobody_tool WORK TOOL
#       Copies TOOL and the libtolvex libraries of its build (../lib) into
#       WORK/nobody, readable by all, and sets nobody_tolvex to the command
#       that runs the copy on them (words without spaces: WORK has none).
#       The checkout may be in a folder only its owner enters (mktemp -d
#       makes those), where nobody could not run the build tree's program.
nobody_tool() {
    local dir=$1/nobody
    mkdir -p "$dir/bin" "$dir/lib"
    cp "$2" "$dir/bin/"
    cp -a "$(dirname "$2")"/../lib/libtolvex*.so* "$dir/lib/"
    chmod a+x "$1"
    chmod -R a+rX "$dir"
    nobody_tolvex="env LD_LIBRARY_PATH=$dir/lib $dir/bin/$(basename "$2")"
}
