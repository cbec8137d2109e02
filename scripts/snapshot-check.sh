# The two halves of a check that the tests left nothing behind, sourced by
# check-home.sh and check-listeners.sh:
#
#   snapshot_or_check NAME LIST REPORT OK_TEXT snapshot|check FILE
#
# snapshot writes what LIST prints (sorted lines) to FILE, before the suite;
# check, after it, passes the lines LIST prints now that FILE lacks to
# REPORT on its standard input and fails, or, when there are none, says
# OK_TEXT.
snapshot_or_check() {
  local name="$1" list="$2" report="$3" ok="$4"
  case "${5:-}" in
    snapshot)
      "$list" >"$6"
      ;;
    check)
      local added
      added="$(comm -13 "$6" <("$list"))"
      if [ -n "$added" ]; then
        "$report" <<<"$added"
        exit 1
      fi
      echo "$name: $ok"
      ;;
    *)
      echo "usage: $name.sh snapshot|check FILE" >&2
      exit 2
      ;;
  esac
}
