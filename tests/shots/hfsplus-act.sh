# Sourced by ./run (screenshots), after hfs-machine.sh: the act of the HFS+ generation's administration
# application.

# QSXControl on a booted HFS+ Mac with a second internal volume Tiger, drawn on the display :$2 in the
# console session of the administrator ada, saved into $1 as qsxcontrol-mac-*.png (the names of the
# headless pictures of qsx-qsxcontrol-shots with "mac-" added). First, on the fresh install that runs
# frozen: the first run (the first product administrator; different passwords are refused and asked
# again). Then, thawed by quiescor and restarted, with the users bob and cy: the login, the settings
# window on its tabs, the uninstall's confirmation, the update result, About and the unsaved-changes
# alert; the Schedules tab with three schedules, the editor adding and editing, its script menu open,
# the script deletion sheet with a script in use, the conflict alert and an import refused; the
# Keepvaults tab with its add, resize and results sheets, the mapping tab with a partly mapped user and
# its menus open, and the mapping results. The volume is the machine's own HFS+ image (the machine binds
# the host's fonts into it): the pictures come out through the machine's mount namespace, where the
# running kernel serves the volume at fs/ over FUSE.
shots_hfs_act() {
    local out=$1 display=$2
    local machine="$top/build/platform/machine/machine"
    local helper_client="$top/build/tests/hfsplus/helper-client"
    local driver=/usr/libexec/qsx-qsxcontrol-driver
    local app=/Applications/Tessaril/QSXControl.app
    local tool="/Library/Application Support/Tessaril/Quiescor/quiescor"
    local scripts="/Library/Application Support/Tessaril/Quiescor/Scripts"
    local shots=/Users/ada/Screenshots
    if [ ! -x "$top/build/hfsplus/legacy-admin-app/qsx-qsxcontrol-driver" ]; then
        echo "QSXControl's script driver was not built (Qt 6 Widgets missing?)" >&2
        return 1
    fi
    shots_hfs_root=$(mktemp -d /tmp/qsx-shots-hfs.XXXXXX)
    local h=("$machine" -r "$shots_hfs_root")
    local generation=1
    echo "== QSXControl on an HFS+ Mac at $shots_hfs_root"
    QSX_MACHINE="$shots_hfs_root" "$machine" create shots-hfs --hfs --size 1G --volume Tiger:64M >/dev/null
    "${h[@]}" install >/dev/null
    "${h[@]}" install "$top/build/hfsplus/legacy-admin-app/qsx-qsxcontrol-driver" "$driver" >/dev/null
    save_shots() {
        hfs_in_machine "$shots_hfs_root" sh -c 'cp "$1"/qsxcontrol-mac-*.png "$2"/' sh "$shots_hfs_root/fs$shots" "$out"
    }
    quiescor() {
        "${h[@]}" exec --env QSXPSWD="Adm1n pw" -- "$tool" -u admin -p "$@" >/dev/null
    }
    drive() {
        "${h[@]}" exec --user ada --env "DISPLAY=:$display" --env QT_QPA_PLATFORM=xcb -- "$driver" \
            --bundle "$app" --timeout 90 "$@"
    }
    local login=(wait loginWindow type loginWindow/usernameField admin type loginWindow/passwordField "Adm1n pw"
        click loginWindow/okButton wait settingsWindow text settingsWindow/thawedOrFrozen Thawed)

    echo "== Without its freeze driver the Mac starts unprotected: QSXControl searches for the driver"
    # The machine's kernel loads the kexts its description names: one boot without them.
    cp "$shots_hfs_root/state/machine.plist" "$shots_hfs_root/state/machine.plist.kexts"
    python3 -c 'import plistlib, sys
with open(sys.argv[1], "rb") as f:
    d = plistlib.load(f)
d["Kexts"] = []
with open(sys.argv[1], "wb") as f:
    plistlib.dump(d, f)' "$shots_hfs_root/state/machine.plist"
    "${h[@]}" boot
    hfs_booted "$shots_hfs_root" "$generation"
    hfs_login "$shots_hfs_root"
    "${h[@]}" exec --user ada -- /bin/mkdir -p "$shots"
    drive wait driverSearchWindow grab driverSearchWindow "$shots/qsxcontrol-mac-driver-search.png" quit
    save_shots
    "${h[@]}" shutdown >/dev/null
    mv "$shots_hfs_root/state/machine.plist.kexts" "$shots_hfs_root/state/machine.plist"

    # A boot counts its generations afresh.
    "${h[@]}" boot
    hfs_booted "$shots_hfs_root" "$generation"
    hfs_driver_at "$shots_hfs_root" Yes
    hfs_login "$shots_hfs_root"
    "${h[@]}" exec --user ada -- /bin/mkdir -p "$shots"

    echo "== A fresh install: the first run makes the first product administrator"
    drive wait firstRunWindow grab firstRunWindow "$shots/qsxcontrol-mac-first-run.png" \
        click firstRunWindow/createUserButton wait userSheet text userSheet/userName admin \
        type userSheet/userPassword "Adm1n pw" type userSheet/userVerifyPassword "Adm1n pw" \
        grab userSheet "$shots/qsxcontrol-mac-add-user-sheet.png" \
        type userSheet/userVerifyPassword "other" click userSheet/okButton \
        text alert/qt_msgbox_label "The passwords entered are different!" \
        grab alert "$shots/qsxcontrol-mac-add-user-refused.png" alert OK \
        wait userSheet type userSheet/userName admin type userSheet/userPassword "Adm1n pw" \
        type userSheet/userVerifyPassword "Adm1n pw" click userSheet/okButton gone userSheet \
        row qsUserTableView "admin (Admin)" grab settingsWindow "$shots/qsxcontrol-mac-settings-users.png" \
        click applyButton text alert/qt_msgbox_label "Data Saved." alert OK quit
    # The Mac runs frozen: what the first run drew is gone after the restart unless it is out first.
    save_shots

    echo "== quiescor thaws the Mac; after the restart ada logs in: the settings window, its sheets, About"
    quiescor bootThawed
    generation=$((generation + 1))
    "${h[@]}" restart >/dev/null
    hfs_booted "$shots_hfs_root" "$generation"
    hfs_driver_at "$shots_hfs_root" Yes
    hfs_login "$shots_hfs_root"
    "${h[@]}" user add bob --password secret-bob >/dev/null
    "${h[@]}" user add cy --password secret-cy >/dev/null
    # Nobody answers an authorization prompt at this console: the root tasks' rights go by their rules.
    "${h[@]}" exec -- "$helper_client" rights allow >/dev/null
    "${h[@]}" exec --user ada -- /bin/mkdir -p "$shots"
    # The update check asks a server on the host (the machine shares its network), which answers that
    # this version is the latest.
    shots_update_server
    "${h[@]}" exec --user ada -- /bin/sh -c 'mkdir -p ~/Library/Preferences && printf "%s" "$1" \
        > ~/Library/Preferences/com.tessaril.QSXControl.plist' sh "<?xml version=\"1.0\" encoding=\"UTF-8\"?>
<plist version=\"1.0\"><dict><key>UpdateURL</key><string>http://127.0.0.1:$shots_update_port/CheckFileXml.aspx</string></dict></plist>"
    drive wait loginWindow type loginWindow/usernameField admin type loginWindow/passwordField "Adm1n pw" \
        grab loginWindow "$shots/qsxcontrol-mac-login.png" click loginWindow/okButton \
        wait settingsWindow text settingsWindow/thawedOrFrozen Thawed \
        grab settingsWindow "$shots/qsxcontrol-mac-settings-boot.png" \
        click settingsWindow/uninstallButton text alert/qt_msgbox_label "Click the Uninstall button to uninstall Quiescor." \
        grab alert "$shots/qsxcontrol-mac-uninstall-confirmation.png" alert Cancel gone alert \
        menu "Check for Updates" wait updateResultWindow \
        text updateResultWindow/messageText "You have the latest version of Quiescor." \
        grab updateResultWindow "$shots/qsxcontrol-mac-update-result.png" \
        click updateResultWindow/okButton gone updateResultWindow \
        menu "About QSXControl" wait aboutWindow grab aboutWindow "$shots/qsxcontrol-mac-about.png" \
        check settingsWindow/hideFrozenIcon menu "Quit QSXControl" \
        text alert/qt_msgbox_label "You have unsaved changes. Do you wish to save them?" \
        grab alert "$shots/qsxcontrol-mac-unsaved-changes.png" alert Cancel gone alert \
        wait settingsWindow menu "Quit QSXControl" alert "Don't Save"
    kill "$shots_update_server_pid" 2>/dev/null || true
    wait "$shots_update_server_pid" 2>/dev/null || true
    shots_update_server_pid=""

    echo "== The Schedules tab: three schedules, the editor, its script menu and sheets, a conflict, an import refused"
    "${h[@]}" exec -- /bin/sh -c 'mkdir -p "$1" && for s in cleanup rotate-logs update-printers; do
        printf "#!/bin/sh\necho %s\n" "$s" > "$1/$s.sh"; chmod 755 "$1/$s.sh"; done' sh "$scripts"
    quiescor addSchedule "Weekly updates" -a on -d saturday -b 22:00 -e 23:30 -i on -l on -r cleanup.sh -w 15 \
        -m "This Mac installs updates in %d minute(s)."
    quiescor addSchedule "Nightly tidy" -a on -d monday,tuesday,wednesday,thursday,friday -b 02:00 -e 03:00 \
        -r rotate-logs.sh -s on
    quiescor addSchedule "Early check" -a off -d monday -b 02:30 -e 04:00
    "${h[@]}" exec --user ada -- /bin/sh -c 'echo "not a property list" > ~/Broken.plist'
    # What the mapping moves: bob's Documents into his Keepvault, cy's home onto Tiger.
    "${h[@]}" exec --user bob -- /bin/sh -c 'mkdir -p ~/Documents && echo report > ~/Documents/report'
    "${h[@]}" exec --user cy -- /bin/sh -c 'mkdir -p ~/Desktop && echo note > ~/Desktop/note'
    # The window as its owner widens it: the table's columns need more room than the window starts with.
    drive "${login[@]}" resize settingsWindow 900x560 choose settingsWindow/tabs Schedules \
        row schTableView "Weekly updates" \
        grab settingsWindow "$shots/qsxcontrol-mac-schedules.png" \
        click addSchedule wait scheduleEditor type scheduleEditor/scheduleName "Monthly backup" \
        grab scheduleEditor "$shots/qsxcontrol-mac-schedule-add.png" \
        click scheduleEditor/cancelButton gone scheduleEditor \
        select schTableView "Weekly updates" click editSchedule wait scheduleEditor \
        text scheduleEditor/scriptPopUp cleanup.sh grab scheduleEditor "$shots/qsxcontrol-mac-schedule-edit.png" \
        grabmenu scheduleEditor/scriptPopUp "$shots/qsxcontrol-mac-schedule-script-menu.png" \
        choose scheduleEditor/scriptPopUp "Delete script…" wait deleteScriptSheet \
        row deleteScriptSheet/scriptTableView "cleanup.sh (in use)" \
        select deleteScriptSheet/scriptTableView update-printers.sh \
        grab deleteScriptSheet "$shots/qsxcontrol-mac-schedule-delete-scripts.png" \
        click deleteScriptSheet/cancelDelete gone deleteScriptSheet \
        click scheduleEditor/cancelButton gone scheduleEditor \
        tick schTableView "Early check" text alert/qt_msgbox_label "Schedule conflicts." \
        grab alert "$shots/qsxcontrol-mac-schedule-conflict.png" alert OK gone alert \
        click importButton wait importPanel file importPanel /Users/ada/Broken.plist gone importPanel \
        wait alert grab alert "$shots/qsxcontrol-mac-import-error.png" alert OK gone alert \
        menu "Quit QSXControl"

    echo "== The Keepvaults tab and its sheets; the mapping tab with bob partly mapped, its menus and results"
    drive "${login[@]}" choose settingsWindow/tabs Keepvaults \
        click addKeepvault wait addKeepvaultSheet \
        select addKeepvaultSheet/systemUsersTableView "Global Keepvault" \
        extend addKeepvaultSheet/systemUsersTableView bob type addKeepvaultSheet/sizeTextField 10 \
        grab addKeepvaultSheet "$shots/qsxcontrol-mac-keepvault-add.png" \
        click addKeepvaultSheet/ok gone addKeepvaultSheet row keepvaultTableView KEEPVAULT \
        click applyButton text alert/qt_msgbox_label "Data Saved." alert OK gone alert \
        select keepvaultTableView bob grab settingsWindow "$shots/qsxcontrol-mac-keepvaults.png" \
        click resizeKeepvault text alert/qt_msgbox_label "Restart before using the Keepvault" alert OK \
        wait resizeKeepvaultSheet type resizeKeepvaultSheet/sizeTextField 15 \
        grab resizeKeepvaultSheet "$shots/qsxcontrol-mac-keepvault-resize.png" \
        click resizeKeepvaultSheet/ok gone resizeKeepvaultSheet \
        click applyButton wait keepvaultResultsWindow row keepvaultResultsWindow/keepvaultResults bob \
        grab keepvaultResultsWindow "$shots/qsxcontrol-mac-keepvault-results.png" \
        click keepvaultResultsWindow/closeKeepvaultResultWindow gone keepvaultResultsWindow \
        choose settingsWindow/tabs "User Mapping" \
        select userMappingTable bob choose globalLocation "Partially Mapped" \
        check _bDocuments choose _iDocumentsLocation "User Keepvault" \
        grab settingsWindow "$shots/qsxcontrol-mac-mapping.png" \
        grabmenu globalLocation "$shots/qsxcontrol-mac-mapping-home-menu.png" \
        grabmenu _iDocumentsLocation "$shots/qsxcontrol-mac-mapping-folder-menu.png" \
        select userMappingTable cy choose globalLocation Tiger \
        click applyButton wait userMappingResults row userMappingResults/usersWhoWereMapped cy \
        grab userMappingResults "$shots/qsxcontrol-mac-mapping-results.png" \
        click userMappingResults/closeMappingStatusWindow gone userMappingResults \
        menu "Quit QSXControl"
    save_shots

    "${h[@]}" shutdown
    rm -rf "$shots_hfs_root"
    shots_hfs_root=""
}

# A server on 127.0.0.1 that answers every update check with "latest": its port in shots_update_port,
# its process id in shots_update_server_pid.
shots_update_server_pid=""
shots_update_port=""
shots_update_server() {
    local ready
    ready=$(mktemp)
    python3 -c '
import http.server, sys
class Answer(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", 0)))
        body = b"<tessarilupdateresult><result>latest</result></tessarilupdateresult>"
        self.send_response(200)
        self.send_header("Content-Type", "text/xml")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Answer)
with open(sys.argv[1], "w") as f:
    f.write(str(server.server_address[1]))
server.serve_forever()
' "$ready" >/dev/null 2>&1 &
    shots_update_server_pid=$!
    local tries=0
    until [ -s "$ready" ]; do
        tries=$((tries + 1))
        if [ $tries -gt 100 ]; then
            echo "the update server did not start" >&2
            return 1
        fi
        sleep 0.1
    done
    shots_update_port=$(cat "$ready")
    rm -f "$ready"
}
