#!/usr/bin/env bash
# The monitoring kit's checks: the rules load, their unit tests pass (promtool test rules), and
# every panel of the dashboard has queries, each valid PromQL (whether they return data is for
# a test against a running Prometheus).
#   check.sh [monitoring dir]
set -uo pipefail

dir=${1:-$(cd "$(dirname "$0")" && pwd)}
for tool in promtool jq; do
  command -v "$tool" >/dev/null || {
    echo "SKIP: $tool not installed (scripts/install-deps.sh)"
    exit 77
  }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
run() {
  local what=$1
  shift
  if "$@" >"$work/out" 2>&1; then
    echo "PASS: $what"
  else
    cat "$work/out"
    echo "FAIL: $what"
    failures=$((failures + 1))
  fi
}

run "rules load" promtool check rules "$dir/lumo-rules.yml"
(cd "$dir" && run "rule unit tests" promtool test rules lumo-rules_test.yml)

# Each panel query becomes a recording rule, which promtool parses.
jq -e '[.panels[] | select((.targets // []) | length == 0)] | length == 0' "$dir/lumo-dashboard.json" >/dev/null ||
  {
    echo "FAIL: a dashboard panel has no query"
    failures=$((failures + 1))
  }
{
  echo "groups:"
  echo "  - name: dashboard"
  echo "    rules:"
  jq -r '.panels[].targets[].expr' "$dir/lumo-dashboard.json" | while IFS= read -r expr; do
    printf '      - record: dashboard:query\n        expr: %s\n' "$(jq -Rn --arg e "$expr" '$e')"
  done
} >"$work/dashboard-rules.yml"
run "dashboard queries parse" promtool check rules "$work/dashboard-rules.yml"

exit $((failures > 0))
