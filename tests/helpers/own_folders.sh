# Sourced by the test scripts: own_folders DIR points HOME, the XDG folders, TMPDIR and the
# machine-wide data folder of the component into DIR (a folder of the test's own, removed with
# it), so nothing the test starts writes to the user's home or to /var/lib/kyaccount.
own_folders() {
  local dir=$1
  mkdir -p "$dir/home" "$dir/tmp" "$dir/common" "$dir/runtime"
  chmod 700 "$dir/runtime"
  export HOME=$dir/home TMPDIR=$dir/tmp KYACCOUNT_COMMON_DATA=$dir/common/
  export XDG_CONFIG_HOME=$dir/home/.config XDG_CACHE_HOME=$dir/home/.cache
  export XDG_DATA_HOME=$dir/home/.local/share XDG_RUNTIME_DIR=$dir/runtime
}
