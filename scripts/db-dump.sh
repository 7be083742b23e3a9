#!/usr/bin/env bash
# Prints every table of a pcapstats database as sorted lines, REALs to 17 significant
# digits, so that two databases can be compared value for value with diff, whatever
# their row order.
#   scripts/db-dump.sh DB > dump.txt
set -euo pipefail
db=${1:?usage: db-dump.sh DB}
[ -f "$db" ] || { echo "db-dump.sh: $db: no such file" >&2; exit 1; }
tables=$(sqlite3 "$db" "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name")
for t in $tables; do
    cols=$(sqlite3 "$db" "SELECT group_concat(
              'CASE typeof(\"' || name || '\") WHEN ''real'' THEN printf(''%!.17g'', \"' || name ||
              '\") ELSE quote(\"' || name || '\") END', ' || ''|'' || ')
            FROM pragma_table_info('$t')")
    echo "== $t"
    sqlite3 "$db" "SELECT sql FROM sqlite_master WHERE name='$t'"
    sqlite3 "$db" "SELECT $cols FROM \"$t\"" | LC_ALL=C sort
done
