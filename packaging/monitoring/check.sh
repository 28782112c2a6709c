#!/usr/bin/env bash
# The monitoring kit's checks: the rules load, their unit tests pass (promtool test rules), and
# every panel of the dashboard has queries, each valid PromQL, every selector in them filtered by
# the job and instance variables, and the variables' own queries valid (whether they return data
# is for a test against a running Prometheus).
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
  # label_values(selector, label) of the variables: the selector (any other query as it is).
  jq -r '.panels[].targets[].expr,
         (.templating.list[] | select(.type == "query") | .query | (capture("^label_values\\((?<s>.*), *[A-Za-z_]+\\)$").s // .))' \
    "$dir/lumo-dashboard.json" | while IFS= read -r expr; do
    printf '      - record: dashboard:query\n        expr: %s\n' "$(jq -Rn --arg e "$expr" '$e')"
  done
} >"$work/dashboard-rules.yml"
run "dashboard queries parse" promtool check rules "$work/dashboard-rules.yml"

# A fleet's dashboard shows the hosts picked: each selector of each panel query carries both
# matchers, and a metric named without braces (which would match every job) is refused.
# Variables used must be defined.
unfiltered=$(jq -r '
  def stripped:
    gsub("\\{[^}]*\\}"; "{}") | gsub("\"[^\"]*\""; "") | gsub("\\[[^\\]]*\\]"; "")
    | gsub("\\b(by|without|on|ignoring|group_left|group_right) *\\([^)]*\\)"; "");
  def keywords: ["and", "or", "unless", "bool", "offset", "group_left", "group_right", "inf", "nan"];
  [.templating.list[].name] as $vars
  | .panels[] | .title as $title | .targets[].expr as $e
  | ( [$e | scan("\\{[^}]*\\}")
       | select((contains("job=~\"$job\"") and contains("instance=~\"$instance\"")) | not)]
      | map("\($title): selector \(.) lacks job=~\"$job\" or instance=~\"$instance\"")[] ),
    ( [$e | stripped | scan("(?<![A-Za-z0-9_:.$])([A-Za-z_:][A-Za-z0-9_:]*) *([({])?")
       | select(.[1] == null and (.[0] as $w | keywords | index($w) | not))]
      | map("\($title): \(.[0]) without a selector")[] ),
    ( [$e | scan("\\$([A-Za-z_]+)") | .[0] | select(. as $v | $vars | index($v) | not)]
      | map("\($title): $\(.) is no dashboard variable")[] )
' "$dir/lumo-dashboard.json")
if [[ -z $unfiltered ]]; then
  echo "PASS: dashboard queries filter by job and instance"
else
  echo "$unfiltered"
  echo "FAIL: dashboard queries filter by job and instance"
  failures=$((failures + 1))
fi

exit $((failures > 0))
