# Sourced by ./run (screenshots): the act of the HFS+ generation's administration application.

# QSXControl on a booted HFS+ Mac, drawn on the display :$2 in the console session of the administrator
# ada: the first run (the first product administrator; different passwords are refused and asked again),
# then, thawed, the login, the settings window, the unsaved-changes sheet, the uninstall's confirmation
# and About. Saved into $1 as qsxcontrol-mac-*.png. The volume is the machine's own HFS+ image (the
# machine binds the host's fonts into it): the pictures come out through the machine's mount namespace,
# where the running kernel serves the volume at fs/ over FUSE.
shots_hfs_act() {
    local out=$1 display=$2
    local machine="$top/build/platform/machine/machine"
    local probe="$top/build/tests/hfsplus/registry-probe"
    local driver=/usr/libexec/qsx-qsxcontrol-driver
    local app=/Applications/Tessaril/QSXControl.app
    local tool="/Library/Application Support/Tessaril/Quiescor/quiescor"
    local shots=/Users/ada/Screenshots
    if [ ! -x "$top/build/hfsplus/legacy-admin-app/qsx-qsxcontrol-driver" ]; then
        echo "QSXControl's script driver was not built (Qt 6 Widgets missing?)" >&2
        return 1
    fi
    shots_hfs_root=$(mktemp -d /tmp/qsx-shots-hfs.XXXXXX)
    local h=("$machine" -r "$shots_hfs_root")
    local generation=1
    echo "== QSXControl on an HFS+ Mac at $shots_hfs_root"
    QSX_MACHINE="$shots_hfs_root" "$machine" create shots-hfs --hfs --size 1G >/dev/null
    "${h[@]}" install >/dev/null
    "${h[@]}" install "$top/build/hfsplus/legacy-admin-app/qsx-qsxcontrol-driver" "$driver" >/dev/null
    in_machine() {
        nsenter --mount="/proc/$(cat "$shots_hfs_root/state/platformd.pid")/ns/mnt" -- "$@"
    }
    wait_driver() {
        local tries=0
        until [ "$("${h[@]}" exec -- "$probe" com_tessaril_driver_QSXDriver PDB 2>/dev/null)" = "Yes" ]; do
            tries=$((tries + 1))
            if [ "$tries" -gt 300 ]; then
                echo "the freeze driver did not finish its start-up" >&2
                return 1
            fi
            sleep 0.2
        done
    }
    at_console() {
        "${h[@]}" user add ada --admin --password secret >/dev/null 2>&1 || true
        "${h[@]}" login ada >/dev/null
    }
    "${h[@]}" boot
    "${h[@]}" log --wait-for "boot complete (generation 1" --timeout 90 >/dev/null
    wait_driver
    at_console
    "${h[@]}" exec --user ada -- /bin/mkdir -p "$shots"
    drive() {
        "${h[@]}" exec --user ada --env "DISPLAY=:$display" --env QT_QPA_PLATFORM=xcb -- "$driver" \
            --bundle "$app" --timeout 90 "$@"
    }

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
    in_machine sh -c 'cp "$1"/qsxcontrol-mac-*.png "$2"/' sh "$shots_hfs_root/fs$shots" "$out"

    echo "== quiescor thaws the Mac; after the restart ada logs in: the settings window, its sheets, About"
    "${h[@]}" exec --env QSXPSWD="Adm1n pw" -- "$tool" -u admin -p bootThawed >/dev/null
    generation=$((generation + 1))
    "${h[@]}" restart >/dev/null
    "${h[@]}" log --wait-for "boot complete (generation $generation" --timeout 90 >/dev/null
    wait_driver
    at_console
    "${h[@]}" exec --user ada -- /bin/mkdir -p "$shots"
    drive wait loginWindow type loginWindow/usernameField admin type loginWindow/passwordField "Adm1n pw" \
        grab loginWindow "$shots/qsxcontrol-mac-login.png" click loginWindow/okButton \
        wait settingsWindow text settingsWindow/thawedOrFrozen Thawed \
        grab settingsWindow "$shots/qsxcontrol-mac-settings-boot.png" \
        click settingsWindow/uninstallButton text alert/qt_msgbox_label "Click the Uninstall button to uninstall Quiescor." \
        grab alert "$shots/qsxcontrol-mac-uninstall-confirmation.png" alert Cancel gone alert \
        menu "About QSXControl" wait aboutWindow grab aboutWindow "$shots/qsxcontrol-mac-about.png" \
        check settingsWindow/hideFrozenIcon menu "Quit QSXControl" \
        text alert/qt_msgbox_label "You have unsaved changes. Do you wish to save them?" \
        grab alert "$shots/qsxcontrol-mac-unsaved-changes.png" alert Cancel gone alert \
        wait settingsWindow menu "Quit QSXControl" alert "Don't Save"
    in_machine sh -c 'cp "$1"/qsxcontrol-mac-*.png "$2"/' sh "$shots_hfs_root/fs$shots" "$out"

    "${h[@]}" shutdown
    rm -rf "$shots_hfs_root"
    shots_hfs_root=""
}
