#!/bin/sh
# Installs a service from the staging directory (run as root): its files go
# into the service's own directory, each replaced whole by a rename, so a
# running executable is never overwritten in place; the manifest lists every
# file the suite has placed for the service (those of earlier installs too)
# and is written before anything is placed, so an interrupted install can
# still be removed. Then the unit file, daemon-reload, enable and the verb
# ("install" places and enables only).
#
# $1 staging directory, $2 service directory, $3 unit file path, $4 unit
# name, $5 verb, $6 unit file text, then the staged file names (the first is
# the executable).
set -eu

readonly MANIFEST_NAME=.manifest
readonly REMOTE_FAILED=7   # the control script's "remote step failed"

failed() {
    printf '%s\n' "$1" >&2
    exit "$REMOTE_FAILED"
}

# Refuses a unit of this name that the suite did not place: it is another
# service's, and neither the install nor the removal may touch it.
refuse_foreign_unit() {
    unit_path=$1 manifest=$2
    if [ -e "$unit_path" ] && ! grep -qxF -- "$unit_path" "$manifest" 2>/dev/null; then
        failed "$unit_path exists and was not placed by this suite; left alone"
    fi
}

write_manifest() {
    manifest=$1 service_dir=$2 unit_path=$3
    shift 3
    {
        [ -f "$manifest" ] && cat -- "$manifest"
        for name in "$@"; do printf '%s/%s\n' "$service_dir" "$name"; done
        printf '%s\n' "$unit_path"
    } | sort -u >"$manifest.new"
    mv -f -- "$manifest.new" "$manifest"
}

place_file() {
    staged=$1 target=$2
    cp -- "$staged" "$target.new"
    if [ -x "$staged" ]; then chmod 0755 "$target.new"; else chmod 0644 "$target.new"; fi
    mv -f -- "$target.new" "$target"
}

main() {
    stage=$1 service_dir=$2 unit_path=$3 unit=$4 verb=$5 unit_text=$6
    shift 6
    PATH=/usr/sbin:/usr/bin:/sbin:/bin
    umask 022
    manifest=$service_dir/$MANIFEST_NAME
    refuse_foreign_unit "$unit_path" "$manifest"
    [ ! -L "$service_dir" ] || failed "$service_dir is a symbolic link"
    mkdir -p -- "$service_dir"
    write_manifest "$manifest" "$service_dir" "$unit_path" "$@"
    for name in "$@"; do
        place_file "$stage/$name" "$service_dir/$name"
    done
    printf '%s\n' "$unit_text" >"$unit_path.new"
    chmod 0644 "$unit_path.new"
    mv -f -- "$unit_path.new" "$unit_path"
    systemctl daemon-reload
    systemctl enable "$unit"
    if [ "$verb" != install ]; then
        systemctl "$verb" "$unit"
    fi
    printf 'installed %s in %s\n' "$unit" "$service_dir"
}

main "$@"
