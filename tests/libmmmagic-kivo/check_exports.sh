#!/bin/bash
# Checks a built libmmmagic-kivo.dll without running it: the export table
# names the module, lists exactly the 14 exports by name with ordinals 1 to
# 14 and no forwarders, and no export removes its arguments from the stack.
# Usage: check_exports.sh OBJDUMP DLL [LINKED]
# The shipped DLL is stripped, so the disassembly reads LINKED, the same image
# as linked, with its symbols.
set -u
objdump=$1
dll=$2
linked=${3:-$dll}
names=(mm_connect_minimaid mm_init mm_sendDDRMiniMaidUpdate mm_setBlueLED mm_setDDRAllOff
       mm_setDDRAllOn mm_setDDRBassLight mm_setDDRCabinetLight mm_setDDRPad1Light
       mm_setDDRPad2Light mm_setKB mm_setMMOutputReports mm_turnOFF mm_turnON)
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

headers=$("$objdump" -p "$dll") || { echo "FAIL: $objdump -p $dll"; exit 1; }
exports=$(sed -n '/^The Export Tables/,/^PE File Base Relocations/p' <<<"$headers")
[ -n "$exports" ] || fail "no export table"

grep -Eq '^Name[[:space:]]+[0-9a-f]+ libmmmagic-kivo\.dll$' <<<"$exports" ||
  fail "module name is not libmmmagic-kivo.dll: $(grep '^Name' <<<"$exports")"
grep -Eq '^Ordinal Base[[:space:]]+1$' <<<"$exports" || fail "ordinal base is not 1"
grep -Eq '^[[:space:]]+Export Address Table[[:space:]]+0000000e$' <<<"$exports" ||
  fail "export address table does not hold 14 entries"
grep -Eq '^[[:space:]]+\[Name Pointer/Ordinal\] Table[[:space:]]+0000000e$' <<<"$exports" ||
  fail "name table does not hold 14 names"

# Address table entries: "[ i] +base[ ordinal] rva Export RVA" (or Forwarder RVA).
mapfile -t entries < <(grep -E '^[[:space:]]+\[ *[0-9]+\] \+base\[' <<<"$exports")
[ "${#entries[@]}" -eq 14 ] || fail "${#entries[@]} address table entries, want 14"
declare -A rvaOfOrdinal
for entry in "${entries[@]}"; do
  read -r ordinal rva kind <<<"$(sed -E 's/.*\+base\[ *([0-9]+)\] ([0-9a-f]+) (.*)$/\1 \2 \3/' <<<"$entry")"
  [ "$kind" = "Export RVA" ] || fail "ordinal $ordinal is not a plain export: $entry"
  rvaOfOrdinal[$ordinal]=$rva
done

# Name table, sorted by name: "[ordinal - base] name".
mapfile -t named < <(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$exports" |
  grep -E '^[[:space:]]+\[')
[ "${#named[@]}" -eq 14 ] || fail "${#named[@]} names, want 14: ${named[*]}"
for i in "${!names[@]}"; do
  want="[$(printf '%4d' "$i")] ${names[$i]}"
  [ "$(sed -E 's/^[[:space:]]+//' <<<"${named[$i]:-}")" = "$want" ] ||
    fail "name entry $i is '${named[$i]:-}', want '$want' (ordinal $((i + 1)))"
done

# Disassembly: each name's ordinal leads to that function, and none of its
# instructions, the cold part included, is a return that pops arguments.
imageBase=$((16#$(awk '$1 == "ImageBase" {print $2}' <<<"$headers")))
disassembly=$("$objdump" -d "$linked") || { echo "FAIL: $objdump -d $linked"; exit 1; }
for i in "${!names[@]}"; do
  name=${names[$i]}
  rva=${rvaOfOrdinal[$((i + 1))]:-}
  [ -n "$rva" ] || continue
  address=$(printf '%x' $((imageBase + 16#$rva)))
  symbol=$(sed -nE "s/^0*$address <([^>]*)>:\$/\1/p" <<<"$disassembly")
  if ! grep -Eq "^_?$name(@[0-9]+)?\$" <<<"$symbol"; then
    fail "ordinal $((i + 1)) leads to '$symbol', not to $name"
    continue
  fi
  body=$(awk -v a="<$symbol>:" -v b="<$symbol.cold>:" '
    $2 == a || $2 == b { inside = 1; print; next }
    /^$/ { inside = 0 }
    inside' <<<"$disassembly")
  popping=$(grep -E '[[:space:]]ret[lqw]?[[:space:]]+\$' <<<"$body")
  [ -z "$popping" ] || fail "$name removes arguments itself: $popping"
  grep -Eq '[[:space:]]ret[lqw]?[[:space:]]*$' <<<"$body" || fail "$name has no plain return"
done

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed for $dll"
  exit 1
fi
echo "export table and returns of $dll are as expected"
