#!/bin/sh
# What a Windows program or DLL of ours imports is Windows's own, so that
# it runs from the ZIP on a system that has no mingw-w64: its C++ runtime,
# libgcc's and winpthread's are linked into it, never imported.
#   imported_dlls.sh <objdump> <file.exe|file.dll>...
set -eu
objdump=$1
shift
status=0
for file in "$@"; do
    imported=$("$objdump" -p "$file" | awk '/DLL Name:/ { print $3 }')
    if [ -z "$imported" ]; then
        echo "$file: no imported DLL found in objdump's listing" >&2
        status=1
    fi
    for dll in $imported; do
        case $(printf '%s' "$dll" | tr '[:upper:]' '[:lower:]') in
        kernel32.dll | msvcrt.dll | shell32.dll | advapi32.dll | user32.dll | ntdll.dll | bcrypt.dll) ;;
        *)
            echo "$file imports $dll, which Windows does not have" >&2
            status=1
            ;;
        esac
    done
done
exit $status
