# Sourced by ./run (screenshots): the act of the APFS generation's administration application.

# "Quiescor Mac" on a simulated Mac, drawn on the display :$2: qsx-app-driver runs the application's
# code as the administrator ada at the console and saves each window as a PNG into $1.
shots_apfs_act() {
    local out=$1 display=$2
    local machine="$top/build/platform/machine/machine"
    local client=/usr/libexec/qsx-admin-client
    local driver=/usr/libexec/qsx-app-driver
    local app="/Applications/Tessaril/Quiescor Mac.app"
    local shots=/Users/ada/Screenshots
    if [ ! -x "$top/build/tests/apfs/qsx-app-driver" ]; then
        echo "the application driver was not built (Qt 6 Widgets missing?)" >&2
        return 1
    fi
    shots_root=$(mktemp -d /tmp/qsx-shots.XXXXXX)
    local m=("$machine" -r "$shots_root")

    echo "== A simulated Mac at $shots_root"
    QSX_MACHINE="$shots_root" "$machine" create shots >/dev/null
    "${m[@]}" install >/dev/null
    "${m[@]}" install "$top/build/tests/apfs/qsx-admin-client" "$client" >/dev/null
    "${m[@]}" install "$top/build/tests/apfs/qsx-app-driver" "$driver" >/dev/null
    # `machine install` laid the application's bundle: the driver reads its Info.plist and resources.
    if [ ! -f "$shots_root/fs$app/Contents/Info.plist" ]; then
        echo "the application's bundle was not built" >&2
        return 1
    fi
    # Fonts for the application's text: the machine has none of its own.
    mkdir -p "$shots_root/fs/etc" "$shots_root/fs/usr/share"
    cp -R /etc/fonts "$shots_root/fs/etc/"
    cp -R /usr/share/fonts /usr/share/fontconfig "$shots_root/fs/usr/share/"
    # The agent that answers authd's password prompts for ada (nobody is there to type it).
    cat >"$shots_root/fs/Library/LaunchAgents/com.qsx.shots.agent.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>Label</key><string>com.qsx.shots.agent</string>
	<key>ProgramArguments</key>
	<array><string>$client</string><string>agent</string><string>ada</string><string>secret</string></array>
	<key>RunAtLoad</key><true/>
</dict>
</plist>
PLIST
    "${m[@]}" boot
    "${m[@]}" log --wait-for "Holdbay remount successfull" --timeout 90 >/dev/null
    "${m[@]}" user add ada --admin --password secret >/dev/null
    "${m[@]}" login ada >/dev/null
    "${m[@]}" log --wait-for "admin agent for ada registered" --timeout 90 >/dev/null
    "${m[@]}" exec --user ada -- /bin/mkdir -p "$shots"
    drive() {
        "${m[@]}" exec --user ada --env "DISPLAY=:$display" --env QT_QPA_PLATFORM=xcb -- "$driver" --timeout 90 "$@"
    }

    echo "== ada opens the application (standard login): each tab, the password sheet, About"
    drive wait mainWindow \
        click tabButton.Status text statusField THAWED grab mainWindow "$shots/main-status.png" \
        click tabButton.Advanced wait hideFrozenIconCheckbox grab mainWindow "$shots/main-advanced.png" \
        click tabButton.Passwords enabled enablePasswords grab mainWindow "$shots/main-passwords.png" \
        click addPassword wait passwordAddEditSheet grab passwordAddEditSheet "$shots/password-sheet-add.png" \
        type passwordAddEditSheet/descriptionField "Front desk" \
        type passwordAddEditSheet/passwordField desk-pass type passwordAddEditSheet/verifyField other \
        click passwordAddEditSheet/@Add text passwordAddEditSheet/errorMessage "Passwords do not match" \
        grab passwordAddEditSheet "$shots/password-sheet-error.png" \
        type passwordAddEditSheet/verifyField desk-pass click passwordAddEditSheet/@Add gone passwordAddEditSheet \
        enabled removePassword click enablePasswords alert OK \
        grab mainWindow "$shots/main-passwords-added.png" \
        menu "About Quiescor Mac" wait aboutWindow grab aboutWindow "$shots/about.png" \
        menu "Quit Quiescor Mac"

    echo "== A second run logs in with the product password: the Volumes, Maintenance and Keepvaults tabs"
    # A second internal volume, two users besides ada for Keepvaults, and scripts for the schedule
    # editor: one in ada's Documents for its open panel, one stored already for the deletion sheet.
    "${m[@]}" exec -- /usr/sbin/diskutil apfs addVolume disk1 APFS Work >/dev/null
    "${m[@]}" user add bob --password secret-bob >/dev/null
    "${m[@]}" user add carol --password secret-carol >/dev/null
    "${m[@]}" exec --user ada -- /bin/sh -c 'mkdir -p ~/Documents &&
        printf "#!/bin/sh\necho nightly\n" > ~/Documents/nightly.sh &&
        printf "#!/bin/sh\necho cleanup\n" > ~/Documents/cleanup.sh'
    "${m[@]}" exec --user ada -- $client script-add /Users/ada/Documents/cleanup.sh cleanup.sh >/dev/null
    drive wait loginWindow type loginWindow/passwordField desk-pass click loginWindow/loginButton \
        wait mainWindow click tabButton.Volumes row volumeTable Work row volumeTable "Macintosh HD" \
        grab mainWindow "$shots/main-volumes.png" \
        click tabButton.Maintenance enabled addSchedule click addSchedule wait scheduleEditor \
        type scheduleEditor/nameField Nightly \
        set scheduleEditor/startTimeField 02:00 set scheduleEditor/endTimeField 03:30 \
        check scheduleEditor/dayControl.Wed check scheduleEditor/dayControl.Fri \
        check scheduleEditor/installUpdatesButton check scheduleEditor/runScriptButton \
        choose scheduleEditor/scriptPopUpButton "Add script…" \
        file addScriptPanel /Users/ada/Documents/nightly.sh gone addScriptPanel \
        text scheduleEditor/scriptPopUpButton nightly.sh \
        check scheduleEditor/warnUserButton set scheduleEditor/warningMinutesField 15 \
        type scheduleEditor/warningMessageField "This Mac restarts for maintenance in %d minute(s)." \
        grab scheduleEditor "$shots/schedule-editor-add.png" \
        choose scheduleEditor/scriptPopUpButton "Delete script…" wait deleteScriptSheet \
        row deleteScriptSheet/scriptsTableView cleanup.sh select deleteScriptSheet/scriptsTableView cleanup.sh \
        grab deleteScriptSheet "$shots/delete-script-sheet.png" \
        click deleteScriptSheet/cancelDeleteButton gone deleteScriptSheet \
        click scheduleEditor/okButton gone scheduleEditor row scheduleTable Nightly \
        grab mainWindow "$shots/main-maintenance.png" \
        click tabButton.Keepvaults enabled addKeepvault click addKeepvault wait keepvaultAddSheet \
        select keepvaultAddSheet/userTable bob extend keepvaultAddSheet/userTable carol \
        grab keepvaultAddSheet "$shots/keepvault-add-sheet.png" \
        click keepvaultAddSheet/okButton enabled keepvaultResultsSheet/doneButton \
        grab keepvaultResultsSheet "$shots/keepvault-results-sheet.png" \
        click keepvaultResultsSheet/doneButton gone keepvaultResultsSheet row keepvaultTable carol \
        grab mainWindow "$shots/main-keepvaults.png" \
        menu "Quit Quiescor Mac"

    echo "== A third run: a freeze the disk refuses shows its error"
    # The disk world fails every snapshot it is asked to make (ENOSPC) from now on.
    cat >"$shots_root/state/disk/faults.plist" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<array>
	<dict>
		<key>Operation</key><string>snapshotCreate</string>
		<key>Code</key><integer>28</integer>
		<key>Scope</key><string></string>
		<key>Nth</key><integer>1</integer>
		<key>Count</key><integer>0</integer>
		<key>Seen</key><integer>0</integer>
		<key>Failed</key><integer>0</integer>
	</dict>
</array>
</plist>
PLIST
    drive wait loginWindow grab loginWindow "$shots/login.png" \
        type loginWindow/passwordField desk-pass click loginWindow/loginButton \
        wait mainWindow click tabButton.Status text statusField THAWED \
        click freezeButton wait alert grab alert "$shots/error-freeze-refused.png" alert OK \
        menu "Quit Quiescor Mac"

    cp "$shots_root/fs$shots"/*.png "$out/"

    "${m[@]}" shutdown
    rm -rf "$shots_root"
    shots_root=""
}
