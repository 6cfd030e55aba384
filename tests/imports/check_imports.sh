#!/usr/bin/env bash
# Fails when a binary imports a function that is not in the allowed list, i.e.
# one nobody has yet checked exists on Windows XP SP3.
# usage: check_imports.sh OBJDUMP ALLOWED_LIST BINARY...
set -uo pipefail
objdump=$1
allowed=$2
shift 2

# "dll function" per line, DLL names lower-cased; comments and blanks dropped.
allowed_set=$(sed -e 's/#.*//' "$allowed" | awk 'NF == 2 { print tolower($1), $2 }' | sort -u)

status=0
for binary in "$@"; do
    if ! dump=$("$objdump" -p "$binary"); then
        echo "FAIL $binary: $objdump could not read it"
        status=1
        continue
    fi
    # XP's loader refuses a subsystem version above its own (5.1; 5.2 for x64).
    subsystem=$(printf '%s\n' "$dump" | awk '
        /^Magic/ { limit = ($2 == "020b") ? 502 : 501 }
        /^MajorSubsystemVersion/ { major = $2 }
        /^MinorSubsystemVersion/ { minor = $2 }
        END { if (major * 100 + minor > limit) print major "." minor }')
    if [ -n "$subsystem" ]; then
        echo "FAIL $binary: subsystem version $subsystem is above what Windows XP loads"
        status=1
    fi
    # Import table lines: "DLL Name: X", then "<vma> <hint> <name>" per
    # function, or "<vma> <ordinal> <none>" for an import by ordinal.
    imports=$(printf '%s\n' "$dump" | awk '
        /^The Import Tables/ { in_imports = 1; next }
        in_imports && /^[A-Z]/ { in_imports = 0 }
        !in_imports { next }
        /DLL Name:/ { dll = tolower($3); next }
        dll != "" && /^\t[0-9a-f]+\t/ && NF >= 3 && $2 ~ /^[0-9]+$/ {
            name = ($3 == "<none>") ? "ordinal:" $2 : $3
            print dll, name
        }' | sort -u)
    if [ -z "$imports" ]; then
        echo "FAIL $binary: no import table found"
        status=1
        continue
    fi
    offending=$(comm -23 <(printf '%s\n' "$imports") <(printf '%s\n' "$allowed_set"))
    count=$(printf '%s\n' "$imports" | wc -l)
    if [ -n "$offending" ]; then
        echo "FAIL $binary imports what is not in $allowed:"
        printf '%s\n' "$offending" | sed 's/^/    /'
        echo "  Check each against Windows XP SP3 before adding it to the list."
        status=1
    else
        echo "ok   $binary: $count imports, all allowed"
    fi
done
exit $status
