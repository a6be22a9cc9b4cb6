/*
 * Connects the schedules table and the schedule editor window to the objects that hold the data:
 * ScheduleList, ScheduleEditor and SettingsExportImport. ScheduleTab redraws when the list reports
 * a change, and m_rows translates a table row into a list index, since rows appear in display
 * order. The editor window writes widget edits into its ScheduleEditor and hands back the finished
 * entry, or nothing on cancel, through a callback. Both classes use an m_updating flag to tell
 * their own filling of widgets from user edits. Paths from panels and drops are turned into Mac
 * paths before they are passed on.
 */
#include "hfsplus/legacy-admin-app/views/ScheduleTab.h"

#include "hfsplus/legacy-admin-app/core/Formatters.h"
#include "hfsplus/legacy-admin-app/core/Strings.h"
#include "hfsplus/legacy-admin-app/views/SettingsWindow.h"

#include "platform/core/PathMapper.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QStandardItemModel>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QTableWidget>
#include <QTimeEdit>
#include <QToolButton>
#include <QValidator>
#include <QVBoxLayout>

namespace qsx::control {

namespace {

// The two overloads differ: a C string is a key to be localized, while a std::string is shown as
// it stands. A schedule's name must therefore arrive as std::string, or it would be looked up as a
// key.
QString text(const char* key) { return QString::fromStdString(localized(key)); }
QString text(const std::string& s) { return QString::fromStdString(s); }

// A missing key reads as false, so an entry need not carry every flag.
bool entryFlag(const Dictionary& d, const char* key)
{
    const Value* v = find(d, key);
    return v && v->boolValue();
}

// A missing key reads as 0; where absence means something else, as with the warning minutes, the
// caller tests for the key itself.
std::uint64_t entryNumber(const Dictionary& d, const char* key)
{
    const Value* v = find(d, key);
    return v ? v->uint64Value() : 0;
}

// A missing key and a value that is not a string both give empty text.
std::string entryText(const Dictionary& d, const char* key)
{
    const Value* v = find(d, key);
    return v && v->string() ? *v->string() : std::string();
}

// A field that takes at most `bytes` bytes of UTF-8: what the driver's record holds.
class ByteLimitValidator final : public QValidator {
public:
    // The limit counts bytes, not characters: a letter such as "é" takes two bytes in UTF-8, so
    // accented text fills the field sooner.
    ByteLimitValidator(std::size_t bytes, QObject* parent) : QValidator(parent), m_bytes(bytes) { }
    State validate(QString& input, int&) const override
    {
        // Invalid makes the line edit refuse the keystroke, so typing stops at the limit and no
        // text is cut afterwards.
        return fitsScheduleField(input.toStdString(), m_bytes) ? Acceptable : Invalid;
    }

private:
    std::size_t m_bytes;
};

// Judges text that is still being typed, so it asks only whether the input may stand so far. The
// number itself is read by showMessageMinuteValue in ScheduleEditorWindow::take.
class WarningValidator final : public QValidator {
public:
    using QValidator::QValidator;
    State validate(QString& input, int&) const override
    {
        return warningMinutesPartialValid(input) ? Acceptable : Invalid;
    }
};

// The summary icons, drawn: a coloured tile with the flag's letter when on, a grey one when off.
QPixmap summaryPixmap(const std::string& image)
{
    // State and kind both come from the image name. A name that starts with "Lockout" and contains
    // "_enabled" gives a red tile with a white L; without "_enabled" the same L is grey on grey. A
    // name with none of the known beginnings gets an exclamation mark.
    const bool on = image.find("_enabled") != std::string::npos;
    const char letter = image.rfind("AppleUpdate", 0) == 0 ? 'U'
        : image.rfind("RunScript", 0) == 0                 ? 'S'
        : image.rfind("Lockout", 0) == 0                   ? 'L'
        : image.rfind("Shutdown", 0) == 0                  ? 'P'
                                                           : '!';
    const QColor colour = !on ? QColor(0xc8, 0xc8, 0xc8)
        : letter == 'U'       ? QColor(0x2f, 0x80, 0xed)
        : letter == 'S'       ? QColor(0x6a, 0x4c, 0xc9)
        : letter == 'L'       ? QColor(0xd9, 0x48, 0x3b)
        : letter == 'P'       ? QColor(0x55, 0x55, 0x55)
                              : QColor(0xe8, 0x9b, 0x1a);
    QPixmap pixmap(18, 18);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    // The tile is 16 pixels wide inside an 18 pixel pixmap; the free pixel on each side leaves
    // room for the smoothed edge.
    painter.drawRoundedRect(QRectF(1, 1, 16, 16), 4, 4);
    painter.setPen(on ? Qt::white : QColor(0x90, 0x90, 0x90));
    QFont font = painter.font();
    font.setBold(true);
    font.setPixelSize(11);
    painter.setFont(font);
    painter.drawText(QRectF(1, 1, 16, 16), Qt::AlignCenter, QString(QChar(letter)));
    return pixmap;
}

// Makes the widget for the last table column, one label per icon that ScheduleList::summary
// returns for the entry.
QWidget* summaryCell(const Dictionary& entry)
{
    auto* cell = new QWidget;
    cell->setObjectName(QStringLiteral("summary"));
    auto* layout = new QHBoxLayout(cell);
    layout->setContentsMargins(4, 0, 4, 0);
    layout->setSpacing(3);
    for (const SummaryIcon& icon : ScheduleList::summary(entry)) {
        auto* label = new QLabel;
        // The label is named after its image, so the name also tells whether the icon is the
        // enabled one.
        label->setObjectName(text(icon.image));
        label->setPixmap(summaryPixmap(icon.image));
        label->setToolTip(text(icon.tooltip));
        layout->addWidget(label);
    }
    // Takes up the spare width, which keeps the icons together at the left.
    layout->addStretch();
    return cell;
}

// The script pop-up: rebuilt by the editor each time it is about to open.
class ScriptPopUp final : public QComboBox {
public:
    // Runs before the base class opens the list, so items rebuilt here are the ones the user sees.
    // It may be left empty.
    std::function<void()> willOpen;
    void showPopup() override
    {
        if (willOpen)
            willOpen();
        QComboBox::showPopup();
    }
};

// A panel of Qt's own widgets, named for the scripts that drive the application; `done` gets the Mac
// path chosen, or "" when cancelled.
void openFilePanel(QWidget* parent, const char* name, const QString& title, bool save, const QString& start,
    const QString& filter, std::function<void(std::string)> done)
{
    // Returns as soon as the panel is open; done is called later, when the panel finishes. The
    // panel deletes itself on closing.
    auto* panel = new QFileDialog(parent, title);
    panel->setObjectName(QString::fromLatin1(name));
    panel->setOption(QFileDialog::DontUseNativeDialog, true);
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    panel->setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    if (!filter.isEmpty())
        panel->setNameFilter(filter);
    // start means two things: when saving it is the proposed file with its path, when opening it
    // is the directory to begin in, and an empty one leaves the panel's default.
    if (save)
        panel->selectFile(start);
    else if (!start.isEmpty())
        panel->setDirectory(start);
    panel->setWindowModality(Qt::WindowModal);
    // Shared with the handler so that done runs once even if finished is emitted again.
    auto answered = std::make_shared<bool>(false);
    // The parent is the context object, so the handler is dropped if the parent is destroyed
    // first.
    QObject::connect(panel, &QFileDialog::finished, parent, [panel, answered, done](int result) {
        if (*answered)
            return;
        *answered = true;
        const QStringList files = panel->selectedFiles();
        // Both conditions are needed: a cancelled panel can still report a selected file, and that
        // has to come back as an empty path.
        const std::string path = result == QDialog::Accepted && !files.isEmpty()
            ? macPathOfHostPath(files.first().toStdString())
            : std::string();
        // The panel is gone before anything else is shown on the window.
        panel->hide();
        done(path);
    });
    panel->open();
}

// Localization keys for the day buttons, Monday first. The order has to match the mask bits, where
// index i stands for 0x02 << i.
const char* const kDayKeys[] = { "Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun" };

} // namespace

// The menu command can be chosen at times when the window cannot take it. It does nothing if there
// is no window, the window is hidden, a sheet is already open on it, or the session is not an
// administrator's.
void exportImportFromMenu(SettingsWindow* window, bool exporting)
{
    if (!window || !window->isVisible() || window->hasSheet() || !window->session().isAdmin())
        return;
    // Found by the object name that the ScheduleTab constructor sets, so the two strings have to
    // stay the same.
    auto* tab = window->findChild<ScheduleTab*>(QStringLiteral("schedulesTab"));
    if (!tab)
        return;
    if (exporting)
        tab->exportImport().exportSettings();
    else
        tab->exportImport().importSettings();
}

// Strips the mapped root from a host path. With the root "/mnt/mac", "/mnt/mac/Users/a" becomes
// "/Users/a".
std::string macPathOfHostPath(const std::string& hostPath)
{
    const auto root = PathMapper::root();
    // The slash is part of the comparison, so "/mnt/macros/x" is not taken to lie under
    // "/mnt/mac". Paths outside the root, and all paths when there is no root or it is "/", are
    // returned unchanged.
    if (!root || *root == "/" || hostPath.rfind(*root + "/", 0) != 0)
        return hostPath;
    return hostPath.substr(root->size());
}

// The opposite direction, through PathMapper::map. If the mapping fails, the path is used as
// given.
QString hostPathOfMacPath(const std::string& macPath)
{
    auto host = PathMapper::map(macPath);
    return host.ok() ? text(host.value()) : text(macPath);
}

// ---- the editor ------------------------------------------------------------------------------------

ScheduleEditorWindow::ScheduleEditorWindow(QWidget* parent, ScriptServices& scripts) : QDialog(parent), m_prompter(this)
{
    setObjectName(QStringLiteral("scheduleEditor"));
    setWindowModality(Qt::WindowModal);
    // The editor receives this window as well, and through it chooseScriptFile and
    // chooseScriptsToDelete. It is created before the widgets, so their handlers can rely on
    // m_editor.
    m_editor = std::make_unique<ScheduleEditor>(m_prompter, scripts, *this);
    // showMenu redraws the pop-up whenever the editor reports a changed menu, so the choice
    // handler need not do so after choose.
    m_editor->setMenuChanged([this] { showMenu(); });

    auto* layout = new QVBoxLayout(this);
    auto* form = new QFormLayout;
    m_name = new QLineEdit;
    m_name->setObjectName(QStringLiteral("scheduleName"));
    m_name->setValidator(new ByteLimitValidator(kScheduleNameBytes, m_name));
    form->addRow(text("Name:"), m_name);

    m_frequency = new QComboBox;
    m_frequency->setObjectName(QStringLiteral("frequency"));
    // The order is fixed by use: index 0 is the repeating schedule and index 1 the one that runs
    // once, as the change handler and showSchedule assume.
    m_frequency->addItem(text(frequencyString(false)));
    m_frequency->addItem(text(frequencyString(true)));
    form->addRow(text("Frequency:"), m_frequency);

    auto* days = new QHBoxLayout;
    days->setSpacing(2);
    for (int i = 0; i < 7; ++i) {
        auto* day = new QToolButton;
        day->setObjectName(QStringLiteral("day%1").arg(i));
        day->setText(text(kDayKeys[i]));
        day->setCheckable(true);
        day->setMinimumWidth(40);
        day->setStyleSheet(
            QStringLiteral("QToolButton:checked { background: #3a7bd5; color: white; border-radius: 3px; }"));
        days->addWidget(day);
        m_days.push_back(day);
        connect(day, &QToolButton::toggled, this, [this, i](bool on) {
            if (m_updating)
                return;
            // Monday, i = 0, is bit 0x02, Wednesday is 0x08 and Sunday is 0x80; bit 0x01 belongs
            // to no button.
            m_editor->setDay(0x02u << i, on);
            // Reads the mask back, so that the buttons show what the editor kept and not just the
            // click.
            showDays();
        });
    }
    days->addStretch();
    form->addRow(text("Days:"), days);

    auto* times = new QHBoxLayout;
    const QString timeFormat = scheduleTimeFormat();
    m_start = new QTimeEdit;
    m_start->setObjectName(QStringLiteral("startTime"));
    m_start->setDisplayFormat(timeFormat);
    m_end = new QTimeEdit;
    m_end->setObjectName(QStringLiteral("endTime"));
    m_end->setDisplayFormat(timeFormat);
    times->addWidget(m_start);
    times->addWidget(new QLabel(text("to")));
    times->addWidget(m_end);
    times->addStretch();
    form->addRow(text("Time:"), times);
    layout->addLayout(form);

    m_installUpdates = new QCheckBox(text("Install Apple Software Updates"));
    m_installUpdates->setObjectName(QStringLiteral("installUpdates"));
    m_takeover = new QCheckBox(text("Lock out users during maintenance"));
    m_takeover->setObjectName(QStringLiteral("takeoverMachine"));
    m_shutdown = new QCheckBox(text("Shut down after maintenance"));
    m_shutdown->setObjectName(QStringLiteral("shutdownAfter"));
    for (QCheckBox* box : { m_installUpdates, m_takeover, m_shutdown })
        layout->addWidget(box);

    auto* warnRow = new QHBoxLayout;
    m_warn = new QCheckBox(text("Show message"));
    m_warn->setObjectName(QStringLiteral("warnUser"));
    m_warningMinutes = new QLineEdit;
    m_warningMinutes->setObjectName(QStringLiteral("warningMinutes"));
    m_warningMinutes->setValidator(new WarningValidator(m_warningMinutes));
    m_warningMinutes->setMaximumWidth(50);
    warnRow->addWidget(m_warn);
    warnRow->addWidget(m_warningMinutes);
    warnRow->addWidget(new QLabel(text("minutes before maintenance")));
    warnRow->addStretch();
    layout->addLayout(warnRow);
    m_message = new QLineEdit;
    m_message->setObjectName(QStringLiteral("message"));
    m_message->setValidator(new ByteLimitValidator(kScheduleMessageBytes, m_message));
    layout->addWidget(m_message);

    auto* scriptRow = new QHBoxLayout;
    m_runScript = new QCheckBox(text("Run script"));
    m_runScript->setObjectName(QStringLiteral("runScript"));
    auto* popUp = new ScriptPopUp;
    popUp->setObjectName(QStringLiteral("scriptPopUp"));
    popUp->setMinimumWidth(220);
    // Gives the editor the chance to bring its menu up to date each time, just before the list
    // opens.
    popUp->willOpen = [this] { m_editor->menuWillOpen(); };
    m_scriptPopUp = popUp;
    // The choice is taken after the pop-up has closed: choosing rebuilds its items.
    connect(m_scriptPopUp, &QComboBox::activated, this, [this](int row) {
        // The item data is the index into the editor's menu. The pop-up row would be wrong,
        // because showMenu leaves out hidden items.
        const int index = m_scriptPopUp->itemData(row).toInt();
        // Index 0 is the row that shows the present choice, so picking it chooses nothing and
        // showMenu only puts the display back.
        QMetaObject::invokeMethod(
            this,
            [this, index] {
                if (index > 0)
                    m_editor->choose(static_cast<std::size_t>(index));
                else
                    showMenu();
            },
            Qt::QueuedConnection);
    });
    m_reveal = new QPushButton(text("Show in Finder"));
    m_reveal->setObjectName(QStringLiteral("showInFinderButton"));
    connect(m_reveal, &QPushButton::clicked, this, [this] { m_editor->showInFinder(); });
    scriptRow->addWidget(m_runScript);
    scriptRow->addWidget(m_scriptPopUp, 1);
    scriptRow->addWidget(m_reveal);
    layout->addLayout(scriptRow);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* cancel = new QPushButton(text("Cancel"));
    cancel->setObjectName(QStringLiteral("cancelButton"));
    auto* ok = new QPushButton(text("OK"));
    ok->setObjectName(QStringLiteral("okButton"));
    ok->setDefault(true);
    buttons->addWidget(cancel);
    buttons->addWidget(ok);
    layout->addLayout(buttons);

    // One handler for all plain fields: it copies every one of them by take, whichever changed.
    // Days, frequency and the script have their own handlers, as they go through editor calls.
    auto edited = [this] {
        if (!m_updating)
            take();
    };
    // textEdited fires only for typing, whereas timeChanged and toggled below also fire when
    // showSchedule sets a value; the m_updating test in the handler is for those.
    connect(m_name, &QLineEdit::textEdited, this, edited);
    connect(m_message, &QLineEdit::textEdited, this, edited);
    connect(m_warningMinutes, &QLineEdit::textEdited, this, edited);
    connect(m_start, &QTimeEdit::timeChanged, this, edited);
    connect(m_end, &QTimeEdit::timeChanged, this, edited);
    for (QCheckBox* box : { m_installUpdates, m_takeover, m_shutdown, m_warn })
        connect(box, &QCheckBox::toggled, this, edited);
    connect(m_frequency, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (m_updating)
            return;
        // The days are shown again because the editor may adjust its mask when the frequency
        // changes.
        m_editor->setOnceOnly(index == 1);
        showDays();
    });
    connect(m_runScript, &QCheckBox::toggled, this, [this](bool on) {
        if (!m_updating)
            m_editor->setRunScript(on);
    });
    connect(ok, &QPushButton::clicked, this, [this] {
        // Copies the fields once more, so that the check below judges what is on the screen now.
        take();
        // A refused schedule leaves the window open with the input in place.
        if (!m_editor->ok())
            return;
        Dictionary result = m_editor->updatedScheduleInfo();
        // Hidden first, so that done may show another sheet on the parent. hide raises neither
        // accepted nor rejected, so the cancel handler below does not run as well.
        hide();
        // The callback is moved out of m_done before the call, so that it may start a new run,
        // which sets m_done again.
        if (auto done = std::move(m_done))
            done(std::move(result));
    });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    // Cancel and Escape both arrive here, and both report no result.
    connect(this, &QDialog::rejected, this, [this] {
        if (auto done = std::move(m_done))
            done(std::nullopt);
    });
}

// The window is used again for each schedule. Returns once the window is open; done later gets the
// entry, or nothing on cancel.
void ScheduleEditorWindow::run(const QString& title, const Dictionary* schedule, const Array& list,
    std::function<void(std::optional<Dictionary>)> done)
{
    setWindowTitle(title);
    m_done = std::move(done);
    // Has to come before showSchedule, which fills the widgets from the editor's current entry.
    m_editor->open(schedule, list);
    showSchedule();
    adjustSize();
    open();
}

// Copies the plain fields into the editor's current entry. Name and message go through the
// editor's setters, the others straight into the dictionary.
void ScheduleEditorWindow::take()
{
    Dictionary& current = m_editor->current();
    m_editor->setName(m_name->text().toStdString());
    m_editor->setMessage(m_message->text().toStdString());
    // Times are stored as minutes through timeToMinutes; showSchedule turns them back with
    // minutesToTime.
    current[kScheduleItemStartTimeKey] = timeToMinutes(m_start->time());
    current[kScheduleItemEndTimeKey] = timeToMinutes(m_end->time());
    current[kScheduleItemInstallUpdatesKey] = m_installUpdates->isChecked();
    current[kScheduleItemTakeoverMachineKey] = m_takeover->isChecked();
    current[kScheduleItemShutdownAfterKey] = m_shutdown->isChecked();
    current[kScheduleItemWarnUserKey] = m_warn->isChecked();
    std::optional<std::uint32_t> minutes;
    // A field that yields no number removes the key instead of storing 0. So "15" is stored as 15,
    // an empty field leaves no key, and showSchedule then shows it empty again.
    if (showMessageMinuteValue(m_warningMinutes->text(), &minutes) && minutes)
        current[kScheduleItemWarningMinutesKey] = *minutes;
    else
        current.erase(kScheduleItemWarningMinutesKey);
    // Minutes and message count only with a warning, so they can be edited only while "Show
    // message" is checked.
    m_warningMinutes->setEnabled(m_warn->isChecked());
    m_message->setEnabled(m_warn->isChecked());
}

void ScheduleEditorWindow::showSchedule()
{
    // Without the flag, the first setTime or setChecked that changes a widget would call take,
    // which would copy the not yet updated widgets, still showing the previous schedule, into the
    // new entry.
    m_updating = true;
    const Dictionary& current = m_editor->current();
    m_name->setText(text(entryText(current, kScheduleItemNameKey)));
    m_message->setText(text(entryText(current, kScheduleItemMessageKey)));
    m_frequency->setCurrentIndex(entryFlag(current, kScheduleItemOnceOnlyKey) ? 1 : 0);
    // The locale may have changed since the editor was last open.
    m_start->setDisplayFormat(scheduleTimeFormat());
    m_end->setDisplayFormat(scheduleTimeFormat());
    // A missing time reads as 0 minutes, and a number that minutesToTime cannot turn into a time
    // is shown as midnight too.
    m_start->setTime(minutesToTime(entryNumber(current, kScheduleItemStartTimeKey)).value_or(QTime(0, 0)));
    m_end->setTime(minutesToTime(entryNumber(current, kScheduleItemEndTimeKey)).value_or(QTime(0, 0)));
    m_installUpdates->setChecked(entryFlag(current, kScheduleItemInstallUpdatesKey));
    m_takeover->setChecked(entryFlag(current, kScheduleItemTakeoverMachineKey));
    m_shutdown->setChecked(entryFlag(current, kScheduleItemShutdownAfterKey));
    m_warn->setChecked(entryFlag(current, kScheduleItemWarnUserKey));
    // Tests for the key first: entryNumber alone would give 0 for an absent value and the field
    // would show "0" instead of staying empty.
    m_warningMinutes->setText(qsx::find(current, kScheduleItemWarningMinutesKey)
            ? QString::number(entryNumber(current, kScheduleItemWarningMinutesKey))
            : QString());
    m_warningMinutes->setEnabled(m_warn->isChecked());
    m_message->setEnabled(m_warn->isChecked());
    m_runScript->setChecked(entryFlag(current, kScheduleItemRunScriptKey));
    // Lowered here because showDays raises and lowers the flag on its own account.
    m_updating = false;
    showDays();
    showMenu();
}

void ScheduleEditorWindow::showDays()
{
    m_updating = true;
    // A mask of 0x0A has the bits 0x02 and 0x08, so Monday and Wednesday are shown pressed and the
    // others not.
    for (int i = 0; i < 7; ++i)
        m_days[static_cast<std::size_t>(i)]->setChecked((m_editor->dayMask() & (0x02u << i)) != 0);
    m_updating = false;
}

// Rebuilds the pop-up from the editor's menu, so any reference to its old rows is void afterwards.
// Also sets whether the pop-up and the reveal button can be used.
void ScheduleEditorWindow::showMenu()
{
    const auto& items = m_editor->menu();
    // Clearing and adding items changes the current index several times; the blocker keeps these
    // steps from being signalled.
    const QSignalBlocker blocker(m_scriptPopUp);
    m_scriptPopUp->clear();
    auto* model = qobject_cast<QStandardItemModel*>(m_scriptPopUp->model());
    for (std::size_t i = 0; i < items.size(); ++i) {
        const ScriptMenuItem& item = items[i];
        if (item.hidden)
            continue;
        if (item.separator()) {
            m_scriptPopUp->insertSeparator(m_scriptPopUp->count());
            continue;
        }
        // The menu index is stored with the item. With menu item 1 hidden, item 2 sits in row 1,
        // yet its data is still 2.
        m_scriptPopUp->addItem(text(item.title), static_cast<int>(i));
        const int row = m_scriptPopUp->count() - 1;
        // These two items get their tooltip only while they are disabled; when enabled, the
        // tooltip is cleared.
        if (item.tag == kScriptAdd || item.tag == kScriptDelete)
            m_scriptPopUp->setItemData(row, item.enabled ? QString() : text(item.tooltip), Qt::ToolTipRole);
        // The first row shows the choice; it stays enabled in the list so that it can be shown chosen.
        if (model && i != 0 && !item.enabled)
            model->item(row)->setEnabled(false);
    }
    // The item in front shows the current choice, whatever row was activated before.
    m_scriptPopUp->setCurrentIndex(0);
    // The script can be picked only while "Run script" is checked, whereas the reveal button
    // follows the editor's own answer.
    m_scriptPopUp->setEnabled(m_runScript->isChecked());
    m_reveal->setEnabled(m_editor->scriptSelectionEnabled());
}

// Any existing file can be picked, as no name filter is given. On cancel, done receives an empty
// path.
void ScheduleEditorWindow::chooseScriptFile(std::function<void(std::string)> done)
{
    openFilePanel(this, "addScriptPanel", text("Choose"), false, QString(), QString(), std::move(done));
}

// Shows the scripts in a sheet and returns at once. Cancel gives done no value, which differs from
// an empty list: that comes when Delete is pressed with nothing selected.
void ScheduleEditorWindow::chooseScriptsToDelete(const std::vector<ScriptEntry>& entries, bool showInUseNote,
    std::function<void(std::optional<std::vector<std::string>>)> done)
{
    auto* sheet = new QDialog(this);
    sheet->setObjectName(QStringLiteral("deleteScriptSheet"));
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet->setWindowModality(Qt::WindowModal);
    auto* layout = new QVBoxLayout(sheet);
    layout->addWidget(new QLabel(text("Select the scripts to delete:")));
    auto* listWidget = new QListWidget;
    listWidget->setObjectName(QStringLiteral("scriptTableView"));
    listWidget->setSelectionMode(QAbstractItemView::MultiSelection);
    for (const ScriptEntry& entry : entries) {
        auto* item = new QListWidgetItem(text(entry.count > 0 ? entry.name + localized(" (in use)") : entry.name));
        // The plain name is kept beside the label, since the label of a script in use carries a
        // localized suffix that must not end up in the result.
        item->setData(Qt::UserRole, text(entry.name));
        if (entry.count > 0) {
            // In use: shown, never chosen.
            item->setFlags(item->flags() & ~(Qt::ItemIsSelectable | Qt::ItemIsEnabled));
            item->setForeground(QColor(0x90, 0x90, 0x90));
        }
        listWidget->addItem(item);
    }
    layout->addWidget(listWidget);
    auto* note = new QLabel(text("Scripts in use by schedules cannot be deleted."));
    note->setObjectName(QStringLiteral("scriptSelectedDescription"));
    note->setVisible(showInUseNote);
    layout->addWidget(note);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* cancel = new QPushButton(text("Cancel"));
    cancel->setObjectName(QStringLiteral("cancelDelete"));
    auto* remove = new QPushButton(text("Delete"));
    remove->setObjectName(QStringLiteral("deleteScript"));
    buttons->addWidget(cancel);
    buttons->addWidget(remove);
    layout->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, sheet, &QDialog::reject);
    connect(remove, &QPushButton::clicked, sheet, &QDialog::accept);
    // The list widget can still be read here, because finished is emitted before the sheet deletes
    // itself.
    connect(sheet, &QDialog::finished, this, [listWidget, done](int result) {
        if (result != QDialog::Accepted) {
            done(std::nullopt);
            return;
        }
        std::vector<std::string> names;
        for (QListWidgetItem* item : listWidget->selectedItems())
            names.push_back(item->data(Qt::UserRole).toString().toStdString());
        done(std::move(names));
    });
    sheet->open();
}

// ---- the tab ---------------------------------------------------------------------------------------

ScheduleTab::ScheduleTab(SettingsWindow& window, std::shared_ptr<DriverAccess> driver, SystemActions& system,
    std::shared_ptr<ScheduleNeighbours> neighbours)
    : m_window(window), m_neighbours(std::move(neighbours))
{
    // exportImportFromMenu looks the tab up by this name.
    setObjectName(QStringLiteral("schedulesTab"));
    m_scripts = m_neighbours->makeScriptServices(std::move(driver));
    m_editorWindow = new ScheduleEditorWindow(&window, *m_scripts);
    // The list gets this tab too, and with it the run method that opens the editor window.
    m_list = std::make_unique<ScheduleList>(m_neighbours->scheduleDriver(), window.prompter(), *this);
    // An edit to the list marks the session as edited, while the list-changed callback only
    // redraws the table.
    m_list->setMarkEdited([this] { m_window.session().markEdited(); });
    m_list->setListChanged([this] { showList(); });
    m_exportImport
        = std::make_unique<SettingsExportImport>(window.session(), *m_list, window.prompter(), system, *this);
    m_exportImport->setModelChanged([this] { m_window.modelChanged(); });
    // Hands out a plain pointer to the list, which the destructor takes back.
    m_neighbours->attach(m_list.get());

    auto* layout = new QVBoxLayout(this);
    m_table = new QTableWidget(0, 7);
    m_table->setObjectName(QStringLiteral("schTableView"));
    m_table->setHorizontalHeaderLabels(
        { QString(), text("Name"), text("Frequency"), text("Days"), text("Start"), text("End"), text("Summary") });
    m_table->verticalHeader()->hide();
    m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_table->horizontalHeader()->setSectionResizeMode(1, QHeaderView::Stretch);
    m_table->horizontalHeader()->setSectionResizeMode(3, QHeaderView::ResizeToContents);
    m_table->setColumnWidth(0, 28);
    m_table->setColumnWidth(6, 116);
    layout->addWidget(m_table);

    // A child of the viewport and in no layout, so it lies over the empty rows; showList and
    // resizeEvent have to place it by hand.
    m_info = new QLabel(text("No schedules. Click + to add one."), m_table->viewport());
    m_info->setObjectName(QStringLiteral("infoView"));
    m_info->setAlignment(Qt::AlignCenter);
    m_info->setStyleSheet(QStringLiteral(
        "QLabel { background: rgba(255,255,255,153); border: 2px solid #b0b0b0; border-radius: 3px; padding: 12px; }"));

    auto* buttons = new QHBoxLayout;
    auto* add = new QPushButton(QStringLiteral("+"));
    add->setObjectName(QStringLiteral("addSchedule"));
    add->setFixedWidth(32);
    m_remove = new QPushButton(QStringLiteral("-"));
    m_remove->setObjectName(QStringLiteral("removeSchedule"));
    m_remove->setFixedWidth(32);
    m_edit = new QPushButton(text("Edit..."));
    m_edit->setObjectName(QStringLiteral("editSchedule"));
    buttons->addWidget(add);
    buttons->addWidget(m_remove);
    buttons->addWidget(m_edit);
    buttons->addStretch();
    layout->addLayout(buttons);

    connect(add, &QPushButton::clicked, this, [this] { m_list->add(); });
    // The button is disabled unless one row is selected; the handler checks again, so that edit
    // gets exactly one index.
    connect(m_edit, &QPushButton::clicked, this, [this] {
        if (const auto rows = selectedIndexes(); rows.size() == 1)
            m_list->edit(rows.front());
    });
    connect(m_remove, &QPushButton::clicked, this, [this] { m_list->remove(selectedIndexes()); });
    connect(m_table, &QTableWidget::cellDoubleClicked, this, [this](int row, int column) {
        // Column 0 holds the check box, where a quick double click means toggling and should not
        // open the editor.
        if (column == 0 || row < 0)
            return;
        // A double click edits one schedule, so the selection is first reduced to that row.
        m_table->selectRow(row);
        m_list->edit(indexOfRow(row));
    });
    connect(m_table, &QTableWidget::itemSelectionChanged, this, [this] {
        const auto rows = selectedIndexes();
        m_edit->setEnabled(rows.size() == 1);
        m_remove->setEnabled(!rows.empty());
    });
    connect(m_table, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) {
        // itemChanged also fires for items that showList changes. Only a change in the check box
        // column by the user is passed on as an activation.
        if (m_updating || item->column() != 0)
            return;
        m_list->setActive(indexOfRow(item->row()), item->checkState() == Qt::Checked);
    });

    // Drops are taken anywhere on the window, not only on this tab. The filter therefore sits on
    // the window, where it also sees the Show event that hookWindowButtons waits for.
    window.setAcceptDrops(true);
    window.installEventFilter(this);

    // Comes last: reading may report a changed list, and showList then needs the table, the label
    // and both buttons to exist.
    m_list->readFromDriver();
}

// Takes back the list pointer given to attach in the constructor, before the list is destroyed
// with this object.
ScheduleTab::~ScheduleTab() { m_neighbours->attach(nullptr); }

// Turns a table row into an index of the list. If m_rows is {2, 0, 1}, row 0 shows schedule 2. A
// row outside the table gives SIZE_MAX, which is no valid index.
std::size_t ScheduleTab::indexOfRow(int row) const
{
    return row >= 0 && static_cast<std::size_t>(row) < m_rows.size() ? m_rows[static_cast<std::size_t>(row)] : SIZE_MAX;
}

// Gives list indexes, not table rows, in the order Qt reports the selection, which need not be
// ascending.
std::vector<std::size_t> ScheduleTab::selectedIndexes() const
{
    std::vector<std::size_t> out;
    for (const QModelIndex& index : m_table->selectionModel()->selectedRows())
        out.push_back(indexOfRow(index.row()));
    return out;
}

void ScheduleTab::showList()
{
    m_updating = true;
    const Array& schedules = m_list->schedules();
    // Taken anew on each redraw, so that indexOfRow agrees with the rows about to be shown.
    m_rows = m_list->displayOrder();
    m_table->clearContents();
    m_table->setRowCount(static_cast<int>(m_rows.size()));
    for (int row = 0; row < static_cast<int>(m_rows.size()); ++row) {
        // The row number is translated here as in indexOfRow. An entry that is not a dictionary
        // keeps its row but leaves it blank, so the rows below still match m_rows.
        const Dictionary* entry = schedules[m_rows[static_cast<std::size_t>(row)]].dictionary();
        if (!entry)
            continue;
        auto* active = new QTableWidgetItem;
        // The box can be clicked only if both the list and the session allow local changes;
        // otherwise the item is left without the enabled flag and appears grey.
        active->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsSelectable
            | (m_list->allowLocalChanges() && m_window.session().allowLocalChanges() ? Qt::ItemIsEnabled
                                                                                     : Qt::NoItemFlags));
        active->setCheckState(entryFlag(*entry, kScheduleItemActivateScheduleKey) ? Qt::Checked : Qt::Unchecked);
        m_table->setItem(row, 0, active);
        m_table->setItem(row, 1, new QTableWidgetItem(text(entryText(*entry, kScheduleItemNameKey))));
        m_table->setItem(row, 2, new QTableWidgetItem(text(ScheduleList::frequencyText(*entry))));
        m_table->setItem(row, 3, new QTableWidgetItem(text(ScheduleList::daysText(*entry))));
        m_table->setItem(row, 4, new QTableWidgetItem(text(ScheduleList::startText(*entry))));
        m_table->setItem(row, 5, new QTableWidgetItem(text(ScheduleList::endText(*entry))));
        // The table takes ownership of the cell widget.
        m_table->setCellWidget(row, 6, summaryCell(*entry));
    }
    m_info->setVisible(m_rows.empty());
    // The size is settled first, as the position is worked out from it. The label is centred
    // across and sits a third of the way down the free height: a viewport of 300 and a label of 60
    // give (300 - 60) / 3 = 80.
    m_info->adjustSize();
    m_info->move(
        (m_table->viewport()->width() - m_info->width()) / 2, (m_table->viewport()->height() - m_info->height()) / 3);
    // The refill can change the selection, so the buttons are set from whatever is selected now.
    const auto rows = selectedIndexes();
    m_edit->setEnabled(rows.size() == 1);
    m_remove->setEnabled(!rows.empty());
    m_updating = false;
}

void ScheduleTab::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The same placement as in showList, needed again because the viewport's size has changed.
    m_info->move(
        (m_table->viewport()->width() - m_info->width()) / 2, (m_table->viewport()->height() - m_info->height()) / 3);
}

void ScheduleTab::changeEvent(QEvent* event)
{
    // The times follow the new locale.
    if (event->type() == QEvent::LocaleChange)
        showList();
    QWidget::changeEvent(event);
}

void ScheduleTab::hookWindowButtons()
{
    // The window makes its buttons after its tabs: they are taken when it first shows.
    if (m_buttonsHooked)
        return;
    // Show arrives each time the window is shown. Without this flag every showing would connect
    // the buttons again, and one click would then start several exports.
    m_buttonsHooked = true;
    if (auto* exportButton = m_window.findChild<QPushButton*>(QStringLiteral("exportButton"))) {
        // The button is enabled here, together with getting its handler.
        exportButton->setEnabled(true);
        connect(exportButton, &QPushButton::clicked, this, [this] { m_exportImport->exportSettings(); });
    }
    if (auto* importButton = m_window.findChild<QPushButton*>(QStringLiteral("importButton"))) {
        importButton->setEnabled(true);
        connect(importButton, &QPushButton::clicked, this, [this] { m_exportImport->importSettings(); });
    }
}

bool ScheduleTab::eventFilter(QObject* watched, QEvent* event)
{
    // The Show event is only observed; it goes on to the window because this branch does not
    // return.
    if (watched == &m_window && event->type() == QEvent::Show)
        hookWindowButtons();
    if (watched == &m_window && event->type() == QEvent::DragEnter) {
        auto* drag = static_cast<QDragEnterEvent*>(event);
        // Only the presence of URLs is checked at this stage; whether the files can be used is
        // decided on the drop.
        if (drag->mimeData()->hasUrls())
            drag->acceptProposedAction();
        else
            drag->ignore();
        // Consumes the event, so the window's own handling does not change the answer just given.
        return true;
    }
    if (watched == &m_window && event->type() == QEvent::Drop) {
        auto* drop = static_cast<QDropEvent*>(event);
        // Remote URLs are left out, so the list can be empty when it reaches performDrop, whose
        // result decides whether the drop is accepted.
        std::vector<std::string> paths;
        for (const QUrl& url : drop->mimeData()->urls())
            if (url.isLocalFile())
                paths.push_back(macPathOfHostPath(url.toLocalFile().toStdString()));
        if (m_exportImport->performDrop(paths))
            drop->acceptProposedAction();
        else
            drop->ignore();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

// Passes the request to the one editor window, which calls done when the user has finished.
void ScheduleTab::run(const std::string& title, const Dictionary* schedule, const Array& list,
    std::function<void(std::optional<Dictionary>)> done)
{
    m_editorWindow->run(text(title), schedule, list, std::move(done));
}

void ScheduleTab::chooseExportFile(const std::string& proposedName, std::function<void(std::string)> done)
{
    // HOME is treated as a Mac path and mapped to the host, because the panel browses host paths;
    // openFilePanel converts the chosen file back. Without HOME the start is "/".
    const QString home = hostPathOfMacPath(qEnvironmentVariable("HOME", QStringLiteral("/")).toStdString());
    openFilePanel(
        &m_window, "exportPanel", text("Export"), true, home + "/" + text(proposedName), QString(), std::move(done));
}

// Starts in the panel's default directory and offers only property lists. As with the export
// panel, an empty path means cancelled.
void ScheduleTab::chooseImportFile(std::function<void(std::string)> done)
{
    openFilePanel(
        &m_window, "importPanel", text("Import"), false, QString(), QStringLiteral("*.plist"), std::move(done));
}

} // namespace qsx::control
