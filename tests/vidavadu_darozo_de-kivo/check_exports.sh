#!/bin/bash
# Static checks of the built IO.dll, run on Linux without loading it:
#   check_exports.sh OBJDUMP DLL [--stack LINKED]
# The export directory: module name IO.dll, ordinal base 1, the five plain
# names with their ordinals and nothing else, no forwarders. With --stack
# (the 32-bit build) also the bytes each export removes from the stack: every
# ret of the function (its .cold part included) must pop the export's
# argument slots. The shipped DLL is stripped, so the disassembly reads LINKED,
# the same image as linked, with its symbols.
set -u
objdump=$1
dll=$2
stack=${3:-}
linked=${4:-$dll}
fail=0
complain() {
  echo "FAIL: $*"
  fail=1
}

headers=$("$objdump" -p "$dll") || { echo "FAIL: $objdump -p $dll"; exit 1; }

# Ordinal, name and bytes removed of each export.
exports=(
  "1 Inp32 4"
  "2 Out32 8"
  "3 PortIn 8"
  "4 IsDriverInstalled 0"
  "5 PortOut 8"
)

grep -qE '^Name[[:space:]]+[0-9a-f]+ IO\.dll$' <<<"$headers" || complain "module name is not IO.dll"
grep -qE '^Ordinal Base[[:space:]]+1$' <<<"$headers" || complain "ordinal base is not 1"
grep -qE '^[[:space:]]+Export Address Table[[:space:]]+0*5$' <<<"$headers" ||
  complain "export address table does not hold 5 entries"
grep -qE '^[[:space:]]+\[Name Pointer/Ordinal\] Table[[:space:]]+0*5$' <<<"$headers" ||
  complain "name table does not hold 5 entries"

# "[   0] +base[   1] 1610 Export RVA" lines, and "[   0] Inp32" lines.
address_table=$(awk '/^Export Address Table -- /{on=1; next} on && /^$/{exit} on' <<<"$headers")
name_table=$(awk '/^\[Ordinal\/Name Pointer\] Table/{on=1; next} on && /^$/{exit} on' <<<"$headers")

[ "$(grep -c . <<<"$address_table")" = 5 ] || complain "address table lines: $address_table"
[ "$(grep -c . <<<"$name_table")" = 5 ] || complain "name table lines: $name_table"
if grep -q Forwarder <<<"$address_table"; then complain "forwarded export: $address_table"; fi
if grep -q @ <<<"$name_table"; then complain "decorated name: $name_table"; fi

image_base=$(awk '$1 == "ImageBase" {print $2}' <<<"$headers")
if [ -n "$stack" ]; then
  disassembly=$("$objdump" -d --no-show-raw-insn "$linked") || complain "$objdump -d $linked"
fi

# The instructions of the function whose symbol starts at the given address,
# followed by those of its .cold part; empty when no symbol starts there.
function_body() {
  local address=$1
  awk -v address="$address" '
    $0 ~ ("^0*" address " <[^>]+>:$") { match($0, /<[^>]+>/); sym = substr($0, RSTART + 1, RLENGTH - 2); on = 1; next }
    on && /^$/ { on = 0; if (sym != "") { cold = sym ".cold"; sym = "" } next }
    cold != "" && index($0, "<" cold ">:") { incold = 1; next }
    incold && /^$/ { incold = 0; next }
    on || incold' <<<"$disassembly"
}

# Every ret reached from the function at address, following tail jumps
# into other functions.
rets_of() {
  local address=$1 depth=${2:-0} body target
  body=$(function_body "$address")
  [ -n "$body" ] || { echo "no-function-at-$address"; return; }
  grep -E '^[[:space:]]*[0-9a-f]+:[[:space:]]+ret' <<<"$body" | sed -E 's/^[^:]+:[[:space:]]+//; s/[[:space:]]+$//'
  if [ "$depth" -lt 3 ]; then
    grep -E 'jmp[[:space:]]+[0-9a-f]+ <[^+>]+>$' <<<"$body" | sed -E 's/.*jmp[[:space:]]+([0-9a-f]+) <.*/\1/' |
      while read -r target; do
        [ "$target" != "$address" ] && rets_of "$target" $((depth + 1))
      done
  fi
}

for entry in "${exports[@]}"; do
  read -r ordinal name bytes <<<"$entry"
  grep -qE "^[[:space:]]+\[[[:space:]]*$((ordinal - 1))\][[:space:]]+$name$" <<<"$name_table" ||
    complain "$name is not exported with ordinal $ordinal"
  rva=$(awk -v b="+base[" -v o="$ordinal" '
    { line = $0; sub(/.*\+base\[[[:space:]]*/, "", line); split(line, f, /\][[:space:]]*/)
      if (f[1] == o) { split(f[2], g, " "); print g[1] } }' <<<"$address_table")
  [ -n "$rva" ] || { complain "no address for ordinal $ordinal"; continue; }
  [ -n "$stack" ] || continue

  address=$(printf '%x' $((0x$image_base + 0x$rva)))
  if [ "$bytes" = 0 ]; then want="ret"; else want="ret \$0x$(printf '%x' "$bytes")"; fi
  rets=$(rets_of "$address")
  if [ -z "$rets" ]; then
    complain "$name: no ret found from $address"
    continue
  fi
  while read -r ret; do
    # "ret" and "retl" both mean a plain near return.
    normal=$(sed -E 's/^retl?/ret/; s/[[:space:]]+/ /g' <<<"$ret")
    [ "$normal" = "$want" ] || complain "$name: '$ret' where '$want' expected"
  done <<<"$rets"
  echo "$name: $(sort -u <<<"$rets" | tr '\n' ' ')"
done

[ $fail = 0 ] && echo "IO.dll exports OK"
exit $fail
