#!/bin/sh
# The staging directory of the service runs, on the target, as the login
# user: "put DIR NAME MODE" stores standard input as DIR/NAME (whole or not
# at all) with MODE; "clear DIR NAME..." removes those files and DIR itself
# when nothing else is left in it. DIR was made owner-only by the transport.
set -eu

put() {
    dir=$1 name=$2 mode=$3
    umask 077
    cat >"$dir/.$name.part"
    chmod "$mode" "$dir/.$name.part"
    mv -f -- "$dir/.$name.part" "$dir/$name"
}

clear_files() {
    dir=$1
    shift
    for name in "$@"; do rm -f -- "$dir/$name" "$dir/.$name.part"; done
    rmdir -- "$dir" 2>/dev/null || :
}

main() {
    action=$1
    shift
    case $action in
        put) put "$@" ;;
        clear) clear_files "$@" ;;
    esac
}

main "$@"
