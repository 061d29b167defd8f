#!/usr/bin/env bash
# The import commands through the real command table (qdx-call) in a
# fixture home: answer shapes and key order, raw answers, failure texts.
set -euo pipefail

. "$(dirname "$0")/qdx_call_home.sh"
home=$(cd "$HOME" && pwd -P)

p="$home/.betterbird/abc.default"
mkdir -p "$p/Mail/Local Folders" "$home/.config/evolution/signatures" "$home/.config/evolution/sources" \
  "$home/Documents/eM Client Export"
printf '[Profile0]\nName=Privat\nPath=abc.default\n' >"$home/.betterbird/profiles.ini"
printf 'user_pref("mail.identity.id1.sig_file", "%s/sig.txt");\n' "$home" >"$p/prefs.js"
printf 'Gruß\n' >"$home/sig.txt"
printf 'From a\n' >"$p/Mail/Local Folders/Inbox"
printf 'Erika\n' >"$home/.config/evolution/signatures/s1"
printf '[Data Source]\nDisplayName=Büro\n' >"$home/.config/evolution/sources/s1.source"
printf 'BEGIN:VCARD\n' >"$home/Documents/eM Client Export/k.vcf"

expect 'thunderbird_profiles' \
  '{"ok":[{"name":"Privat","path":"'"$p"'","isDefault":true,"product":"Betterbird"}]}'
expect 'thunderbird_files {"profile":"'"$p"'"}' \
  '{"ok":[{"path":"Mail/Local Folders/Inbox","size":7},{"path":"prefs.js","size":'"$(stat -c %s "$p/prefs.js")"'}]}'
expect 'thunderbird_read {"profile":"'"$p"'","path":"Mail\\Local Folders\\Inbox"}' \
  '{"bytes":"'"$(printf 'From a\n' | base64)"'"}'
expect 'thunderbird_read {"profile":"'"$home"'","path":"x"}' '{"err":"Kein Thunderbird-Profil"}'
expect 'thunderbird_read {"profile":"'"$p"'"}' \
  '{"err":"invalid args `path` for command `thunderbird_read`: command thunderbird_read missing required key path"}'
expect 'thunderbird_read_signature {"profile":"'"$p"'","file":"'"$home"'/sig.txt"}' \
  '{"bytes":"'"$(printf 'Gruß\n' | base64)"'"}'
expect 'thunderbird_read_signature {"profile":"'"$p"'","file":"'"$home"'/other.txt"}' \
  '{"err":"Keine Signaturdatei dieses Profils"}'
expect 'emclient_locations' \
  '{"ok":[{"name":"Dokumente › eM Client Export (1 Dateien)","path":"'"$home"'/Documents/eM Client Export","isDefault":true,"product":"eM Client"}]}'
expect 'emclient_files {"location":"'"$home"'/Documents/eM Client Export"}' '{"ok":[{"path":"k.vcf","size":12}]}'
expect 'emclient_read {"location":"'"$home"'/Documents/eM Client Export","path":"../x"}' '{"err":"Datei nicht gefunden"}'
expect 'emclient_data_dir' '{"ok":null}'
expect 'list_mail_signatures' '{"ok":[{"name":"Büro","html":"<div>Erika</div>"}]}'

exit "$fail"
