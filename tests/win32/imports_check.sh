#!/bin/sh
# Updater.exe must start on a bare Windows: every DLL it imports is one of the
# system's own, never a compiler runtime (libstdc++, libgcc, winpthread).
#   usage: imports_check.sh OBJDUMP EXE
set -eu
objdump=$1
exe=$2
system="ADVAPI32.dll COMCTL32.dll GDI32.dll KERNEL32.dll msvcrt.dll ole32.dll SHELL32.dll USER32.dll WINMM.dll"
imports=$("$objdump" -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p')
[ -n "$imports" ] || { echo "no imports read from $exe"; exit 1; }
status=0
for dll in $imports; do
    case " $system " in
        *" $dll "*) echo "system: $dll" ;;
        *) echo "NOT a system DLL: $dll"; status=1 ;;
    esac
done
exit $status
