# Sourced by ./run (screenshots), after hfs-machine.sh: the act of the HFS+ generation's per-user agent.

# QuiescorAgent on a booted HFS+ Mac, in the console session of ada drawn on the display :$2: its status
# item in the session's menu bar with the menu open (frozen, thawed, and the error image of a boot
# without the driver), the maintenance countdown and the notice as the machine clock nears a schedule's
# start, and its About window. The menu bar pictures the screen (`menubar grab`) inside the session;
# the pictures come out through the machine's mount namespace. Saved into $1 as agent-*.png.
shots_agent_act() {
    shots_agent_steps "$@" && return 0
    # A failed step leaves its machine: it is stopped and removed here.
    if [ -n "$shots_agent_root" ]; then
        "$top/build/platform/machine/machine" -r "$shots_agent_root" shutdown >/dev/null 2>&1
        rm -rf "$shots_agent_root"
        shots_agent_root=""
    fi
    return 1
}

shots_agent_steps() {
    local out=$1 display=$2
    local machine="$top/build/platform/machine/machine"
    local tool="/Library/Application Support/Tessaril/Quiescor/quiescor"
    local menubar=/System/Library/CoreServices/menubar
    local shots=/Users/ada/Screenshots
    if [ ! -x "$top/build/platform/tools/menubar/menubar" ]; then
        echo "the menu bar was not built (Qt 6 Widgets missing?)" >&2
        return 1
    fi
    shots_agent_root=$(mktemp -d /tmp/qsx-shots-agent.XXXXXX)
    local a=("$machine" -r "$shots_agent_root")
    local generation=1
    echo "== QuiescorAgent on an HFS+ Mac at $shots_agent_root"
    QSX_MACHINE="$shots_agent_root" "$machine" create shots-agent --hfs --size 1G >/dev/null
    "${a[@]}" install >/dev/null
    agent_booted() {
        hfs_booted "$shots_agent_root" "$generation" && hfs_driver_at "$shots_agent_root" "$1"
    }
    # ada logs in on the display: the session's LaunchAgents (the menu bar, the agent) draw there.
    agent_login() {
        DISPLAY=":$display" hfs_login "$shots_agent_root"
        "${a[@]}" exec --user ada -- /bin/mkdir -p "$shots"
    }
    agent_wait() {
        "${a[@]}" log --wait-for "$1" --timeout 60 >/dev/null || {
            echo "no log line \"$1\"" >&2
            return 1
        }
    }
    agent_bar() {
        "${a[@]}" exec --user ada -- "$menubar" "$@"
    }
    agent_save() {
        hfs_in_machine "$shots_agent_root" sh -c 'cp "$1"/agent-*.png "$2"/' sh "$shots_agent_root/fs$shots" "$out"
    }

    "${a[@]}" boot
    agent_booted Yes || return 1
    # The first product administrator, and a window at 10:00 every day that warns ten minutes before;
    # the machine's clock then stands at 09:00 (UTC) of the host's day.
    "${a[@]}" exec --env "QSXPSWD=x" --env "QSXNEWPSWD=Adm1n pw" -- "$tool" -u whoever -p addUser admin >/dev/null
    "${a[@]}" exec --env "QSXPSWD=Adm1n pw" -- "$tool" -u admin -p addSchedule Nightly -a on \
        -d monday,tuesday,wednesday,thursday,friday,saturday,sunday -b 10:00 -e 10:30 -w 10 >/dev/null
    local nine
    nine=$(date -u -d "09:00" +%s)
    "${a[@]}" clock set "$nine" >/dev/null

    echo "== Frozen: the status item's menu, the countdown, the notice"
    agent_login
    agent_wait "shows QSXFrozenTemplate.pdf" || return 1
    agent_bar open-menu 0 && agent_bar grab-menu "$shots/agent-menu-frozen.png" && agent_bar close-menu || return 1
    "${a[@]}" clock advance 3002 >/dev/null
    agent_wait "countdown: " || return 1
    agent_bar grab "$shots/agent-countdown.png" || return 1
    "${a[@]}" clock advance 480 >/dev/null
    agent_wait "notice shown: Quiescor Maintenance Mode" || return 1
    agent_bar grab "$shots/agent-notice.png" || return 1
    agent_save

    echo "== Thawed: the status item's menu, About"
    "${a[@]}" exec --env "QSXPSWD=Adm1n pw" -- "$tool" -u admin -p bootThawed >/dev/null
    generation=$((generation + 1))
    "${a[@]}" restart >/dev/null
    agent_booted Yes || return 1
    agent_login
    agent_wait "shows QSXThawedTemplate.pdf" || return 1
    agent_bar open-menu 0 && agent_bar grab-menu "$shots/agent-menu-thawed.png" && agent_bar close-menu || return 1
    # The menu: Thawed | - | Open QSXControl… | About QuiescorAgent | - | Restart…
    agent_bar choose 0 3 || return 1
    agent_wait "about shown" || return 1
    agent_bar grab "$shots/agent-about.png" || return 1
    agent_save

    echo "== Without the driver: the error image after the agent's wait"
    # The machine boots once without its kext (the machine's description names the kexts it loads).
    "${a[@]}" shutdown
    sed -i '/<key>Kexts<\/key>/,/<\/array>/c\	<key>Kexts</key>\n\t<array/>' "$shots_agent_root/state/machine.plist"
    generation=1
    "${a[@]}" boot
    hfs_booted "$shots_agent_root" "$generation" || return 1
    agent_login
    "${a[@]}" clock advance 11 >/dev/null
    agent_wait "shows QSXErrorTemplate.pdf" || return 1
    agent_bar open-menu 0 && agent_bar grab-menu "$shots/agent-menu-error.png" && agent_bar close-menu || return 1
    agent_save

    "${a[@]}" shutdown
    rm -rf "$shots_agent_root"
    shots_agent_root=""
}
