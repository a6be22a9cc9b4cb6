/*
 * Builds the dialog for editing one maintenance schedule and a launcher that opens it. The
 * presenter holds the state: each widget's signal passes an edit to it, and refresh(), registered
 * as its change callback, copies its state back into the widgets with their signals blocked, so
 * that showing a value is not taken for an edit. run() starts an edit and returns at once. ok() or
 * a cancel ends it through finish(), which hands a response and the schedule to the callback given
 * to run().
 */
#include "apfs/admin-app/views/ScheduleEditorWindow.h"

#include "apfs/admin-app/core/ScheduleEditorPresenter.h"
#include "apfs/admin-app/core/ScheduleTransformers.h"
#include "apfs/admin-app/core/Strings.h"
#include "apfs/admin-app/views/DeleteScriptSheet.h"
#include "apfs/admin-app/views/WidgetPrompter.h"
#include "apfs/admin-app/views/WidgetSystemActions.h"
#include "apfs/apfs-common/QSXConstants.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStandardItemModel>
#include <QStandardPaths>
#include <QTimeEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include <array>

namespace qsx::app {
namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

// Each entry serves as both a localization key and the ending of an object name. The position is
// the day number that clickDay() and days() use, so Monday must stay at 0.
constexpr std::array<const char*, 7> kDayNames { "Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun" };
// The roles under which refreshScriptMenu() stores an entry's tag and represented object. Qt
// leaves the roles from Qt::UserRole upwards to the application.
constexpr int kTagRole = Qt::UserRole;
constexpr int kRepresentedObjectRole = Qt::UserRole + 1;

// Minutes after midnight as a time of day, without a date: a time that a daylight-saving change
// skips today is still the time the schedule names.
QTime timeOfMinutes(const Value* minutes)
{
    // A missing or non-numeric value gives midnight. The remainder keeps the hour at 23 or below,
    // so the QTime is valid for any stored number: 1350 gives 22:30, and 1500 becomes 60, which is
    // 01:00.
    const std::uint64_t m = minutes && minutes->isNumber() ? minutes->uint64Value() % 1440 : 0;
    return QTime(static_cast<int>(m / 60), static_cast<int>(m % 60));
}

// The inverse of timeOfMinutes() for values from 0 to 1439: 22:30 gives 22 * 60 + 30 = 1350.
// Seconds are dropped.
std::uint64_t minutesOfTime(const QTime& time) { return static_cast<std::uint64_t>(time.hour() * 60 + time.minute()); }

// The scripts pop-up: asks for a fresh list each time it is about to open.
class ScriptPopUpButton final : public QComboBox {
public:
    using QComboBox::QComboBox;
    std::function<void()> willOpen;
    void showPopup() override
    {
        // This runs before the base class shows the list, so rows rebuilt during the call are the
        // ones that appear. An empty function is allowed and skipped.
        if (willOpen)
            willOpen();
        QComboBox::showPopup();
    }
};

// (No Q_OBJECT: moc does not read the platform headers.)
class ScheduleEditorWindow final : public QDialog {
public:
    explicit ScheduleEditorWindow(QWidget* parent);

    void run(const ScheduleEditRequest& request, std::function<void(int, Dictionary)> done);
    // Escape and the title bar's close button both reach QDialog::reject(). Without this override
    // they would hide the window but leave m_done set, and run() would turn down every later
    // request.
    void reject() override { finish(0); }

private:
    void refresh();
    void refreshScriptMenu();
    void ok();
    void finish(int response);
    void openAddScriptPanel(std::function<void(std::optional<std::string>)> done);
    void openDeleteSheet(std::shared_ptr<DeleteScriptPresenter> presenter);

    // m_system and m_prompter must stay declared above m_presenter. Members are built in this
    // order, and the presenter is created with references to both; on destruction the window lets
    // go of the presenter first.
    WidgetSystemActions m_system;
    WidgetPrompter m_prompter;
    std::shared_ptr<ScheduleEditorPresenter> m_presenter;
    // The callback of the edit in progress. run() takes a non-empty one to mean that the window is
    // busy, and finish() empties it.
    std::function<void(int, Dictionary)> m_done;

    // The widgets are created in the constructor and owned by the window through Qt's parent tree,
    // so these plain pointers are never deleted by hand.
    QLineEdit* m_name;
    QTimeEdit* m_start;
    QTimeEdit* m_end;
    std::array<QToolButton*, 7> m_days {};
    QRadioButton* m_repeating;
    QRadioButton* m_onceOnly;
    QCheckBox* m_installUpdates;
    QCheckBox* m_runScript;
    ScriptPopUpButton* m_scriptPopUp;
    QCheckBox* m_lockOutUser;
    QCheckBox* m_shutdownAfter;
    QCheckBox* m_warnUser;
    QSpinBox* m_warningMinutes;
    QLineEdit* m_warningMessage;
};

// Lays out the widgets, connects them to the presenter and installs the presenter's callbacks
// last. The window stays empty and hidden until run() supplies a schedule.
ScheduleEditorWindow::ScheduleEditorWindow(QWidget* parent)
    : QDialog(parent)
    , m_prompter(this)
    , m_presenter(ScheduleEditorPresenter::create(m_prompter, &m_system))
{
    setObjectName(QStringLiteral("scheduleEditor"));
    setWindowModality(Qt::ApplicationModal);

    m_name = new QLineEdit(this);
    m_name->setObjectName(QStringLiteral("nameField"));
    auto timeField = [this](const char* name) {
        auto* field = new QTimeEdit(this);
        field->setObjectName(QString::fromLatin1(name));
        // As the schedule list shows times: the locale's short time.
        field->setDisplayFormat(QString::fromStdString(scheduleShortTimeFieldFormat()));
        // Stepping past the end of a section starts it again, so that one step up from hour 23
        // gives 0 instead of stopping.
        field->setWrapping(true);
        return field;
    };
    m_start = timeField("startTimeField");
    m_end = timeField("endTimeField");

    // The days as one segmented row, Monday first.
    auto* dayRow = new QHBoxLayout;
    dayRow->setSpacing(0);
    // Only the first segment draws a left border, so neighbours share one line where they meet
    // instead of showing two. Segments 0 and 6 also get the rounded outer corners.
    for (int i = 0; i < 7; ++i) {
        auto* day = new QToolButton(this);
        day->setObjectName(QStringLiteral("dayControl.") + QString::fromLatin1(kDayNames[static_cast<std::size_t>(i)]));
        day->setText(qs(localized(kDayNames[static_cast<std::size_t>(i)])));
        day->setCheckable(true);
        day->setMinimumWidth(44);
        day->setToolButtonStyle(Qt::ToolButtonTextOnly);
        // One segmented control: joined segments, the chosen ones in the selection colour.
        day->setStyleSheet(QStringLiteral(
            "QToolButton { border: 1px solid palette(mid); border-left-width: %1px; background: palette(button); padding: 3px 8px; %2 }"
            "QToolButton:checked { background: palette(highlight); color: palette(highlighted-text); }")
                               .arg(i == 0 ? 1 : 0)
                               .arg(i == 0 ? QStringLiteral("border-top-left-radius: 4px; border-bottom-left-radius: 4px;")
                                           : i == 6 ? QStringLiteral("border-top-right-radius: 4px; border-bottom-right-radius: 4px;")
                                                    : QString()));
        dayRow->addWidget(day);
        m_days[static_cast<std::size_t>(i)] = day;
        // clicked comes from the user and not from setChecked(). Qt has already flipped the button
        // by then, but the presenter decides which days are chosen, and refresh() sets all seven
        // from days().
        connect(day, &QToolButton::clicked, this, [this, i] {
            m_presenter->clickDay(i);
        });
    }
    dayRow->addStretch(1);

    m_repeating = new QRadioButton(qs(localized("Repeating")), this);
    m_repeating->setObjectName(QStringLiteral("repeatingRadioButton"));
    m_onceOnly = new QRadioButton(qs(localized("Once only")), this);
    m_onceOnly->setObjectName(QStringLiteral("onceOnlyRadioButton"));
    // A button group is exclusive by default: checking one button unchecks the other, so refresh()
    // only has to check the right one.
    auto* frequency = new QButtonGroup(this);
    frequency->addButton(m_repeating);
    frequency->addButton(m_onceOnly);
    auto* frequencyRow = new QHBoxLayout;
    frequencyRow->addWidget(m_repeating);
    frequencyRow->addWidget(m_onceOnly);
    frequencyRow->addStretch(1);
    // The argument says whether the schedule runs once only. It matches selectOneDay(), which
    // refresh() reads to pick the button.
    connect(m_repeating, &QRadioButton::clicked, this, [this] { m_presenter->changedFrequency(false); });
    connect(m_onceOnly, &QRadioButton::clicked, this, [this] { m_presenter->changedFrequency(true); });

    auto* when = new QGroupBox(qs(localized("When")), this);
    auto* whenForm = new QFormLayout(when);
    whenForm->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
    whenForm->addRow(qs(localized("Days:")), dayRow);
    whenForm->addRow(qs(localized("Frequency:")), frequencyRow);
    auto* times = new QHBoxLayout;
    times->addWidget(m_start);
    times->addWidget(new QLabel(qs(localized("to")), this));
    times->addWidget(m_end);
    times->addStretch(1);
    whenForm->addRow(qs(localized("Time:")), times);

    m_installUpdates = new QCheckBox(qs(localized("Install Apple software updates")), this);
    m_installUpdates->setObjectName(QStringLiteral("installUpdatesButton"));
    m_runScript = new QCheckBox(qs(localized("Run script:")), this);
    m_runScript->setObjectName(QStringLiteral("runScriptButton"));
    m_scriptPopUp = new ScriptPopUpButton(this);
    m_scriptPopUp->setObjectName(QStringLiteral("scriptPopUpButton"));
    // refreshScriptMenu() casts the model to QStandardItemModel without a check, so the model set
    // here must stay of that type. The combo box owns it.
    m_scriptPopUp->setModel(new QStandardItemModel(m_scriptPopUp));
    m_scriptPopUp->setMinimumWidth(220);
    m_lockOutUser = new QCheckBox(qs(localized("Lock out users during maintenance")), this);
    m_lockOutUser->setObjectName(QStringLiteral("lockOutUserButton"));
    m_shutdownAfter = new QCheckBox(qs(localized("Shut down after maintenance")), this);
    m_shutdownAfter->setObjectName(QStringLiteral("shutdownAfterButton"));

    auto* actions = new QGroupBox(qs(localized("Actions")), this);
    auto* actionsLayout = new QVBoxLayout(actions);
    actionsLayout->addWidget(m_installUpdates);
    auto* scriptRow = new QHBoxLayout;
    scriptRow->addWidget(m_runScript);
    scriptRow->addWidget(m_scriptPopUp, 1);
    actionsLayout->addLayout(scriptRow);
    actionsLayout->addWidget(m_lockOutUser);
    actionsLayout->addWidget(m_shutdownAfter);

    m_warnUser = new QCheckBox(qs(localized("Warn users")), this);
    m_warnUser->setObjectName(QStringLiteral("warnUserButton"));
    m_warningMinutes = new QSpinBox(this);
    m_warningMinutes->setObjectName(QStringLiteral("warningMinutesField"));
    // Wider than what may be saved, so that a stored value shows as it is and OK explains what is wrong.
    m_warningMinutes->setRange(0, 9999);
    m_warningMessage = new QLineEdit(this);
    m_warningMessage->setObjectName(QStringLiteral("warningMessageField"));
    auto* warning = new QGroupBox(qs(localized("Warning")), this);
    auto* warningLayout = new QVBoxLayout(warning);
    auto* warnRow = new QHBoxLayout;
    warnRow->addWidget(m_warnUser);
    warnRow->addWidget(m_warningMinutes);
    warnRow->addWidget(new QLabel(qs(localized("minutes before the start")), this));
    warnRow->addStretch(1);
    warningLayout->addLayout(warnRow);
    warningLayout->addWidget(m_warningMessage);

    auto* cancel = new QPushButton(qs(localized("Cancel")), this);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    // Push buttons in a QDialog are auto-default, so Cancel would answer Enter while it has the
    // focus. With this off, Enter goes on pressing OK.
    cancel->setAutoDefault(false);
    auto* okButton = new QPushButton(qs(localized("OK")), this);
    okButton->setObjectName(QStringLiteral("okButton"));
    okButton->setDefault(true);
    cancel->setMinimumWidth(80);
    okButton->setMinimumWidth(80);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(cancel);
    buttons->addWidget(okButton);

    auto* nameForm = new QFormLayout;
    nameForm->addRow(qs(localized("Name:")), m_name);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 16);
    layout->setSpacing(12);
    layout->addLayout(nameForm);
    layout->addWidget(when);
    layout->addWidget(actions);
    layout->addWidget(warning);
    layout->addLayout(buttons);
    setMinimumWidth(520);

    // Ties a check box to a boolean entry of the schedule. The key is captured as a bare pointer,
    // so it must outlive the window, as a constant does.
    auto setFlag = [this](QCheckBox* box, const char* key) {
        connect(box, &QCheckBox::toggled, this, [this, key](bool on) { m_presenter->setValue(key, Value(on)); });
    };
    setFlag(m_installUpdates, kScheduleInstallUpdatesKey);
    setFlag(m_lockOutUser, kScheduleLockOutUserKey);
    setFlag(m_shutdownAfter, kScheduleShutdownAfterKey);
    // A schedule without a stored lead shows kFewestWarningMinutes, which refresh() puts in the
    // spin box with signals blocked and so does not store. Ticking the box writes that number into
    // the schedule; a lead already stored is left alone.
    connect(m_warnUser, &QCheckBox::toggled, this, [this](bool on) {
        m_presenter->setValue(kScheduleWarnUserKey, Value(on));
        // The lead shown beside the box is the one the warning uses.
        if (on && !qsx::find(m_presenter->schedule(), kScheduleWarningMinutesKey))
            m_presenter->setValue(kScheduleWarningMinutesKey, Value(static_cast<std::uint64_t>(m_warningMinutes->value())));
    });
    connect(m_name, &QLineEdit::textChanged, this,
        [this](const QString& text) { m_presenter->setValue(kScheduleNameKey, Value(text.toStdString())); });
    connect(m_start, &QTimeEdit::timeChanged, this,
        [this](const QTime& time) { m_presenter->setValue(kScheduleStartTimeKey, Value(minutesOfTime(time))); });
    connect(m_end, &QTimeEdit::timeChanged, this,
        [this](const QTime& time) { m_presenter->setValue(kScheduleEndTimeKey, Value(minutesOfTime(time))); });
    // The spin box's range starts at 0, so the cast to an unsigned number cannot wrap.
    connect(m_warningMinutes, &QSpinBox::valueChanged, this,
        [this](int minutes) { m_presenter->setValue(kScheduleWarningMinutesKey, Value(static_cast<std::uint64_t>(minutes))); });
    connect(m_warningMessage, &QLineEdit::textChanged, this,
        [this](const QString& text) { m_presenter->setValue(kScheduleWarningMessageKey, Value(text.toStdString())); });
    // Running a script goes through its own presenter call instead of setValue(), and refresh()
    // reads it back with runScript(), not from a schedule key.
    connect(m_runScript, &QCheckBox::toggled, this, [this](bool on) { m_presenter->setRunScript(on); });
    m_scriptPopUp->willOpen = [this] { m_presenter->popUpMenuWillOpen(); };
    // activated is emitted for a choice by the user, even when the same entry is chosen again, and
    // not for setCurrentIndex(). The row can be passed on as it is because refreshScriptMenu()
    // makes exactly one row for each menu item.
    connect(m_scriptPopUp, &QComboBox::activated, this, [this](int index) {
        if (index >= 0)
            m_presenter->menuWasClicked(static_cast<std::size_t>(index));
    });
    connect(okButton, &QPushButton::clicked, this, [this] { ok(); });
    connect(cancel, &QPushButton::clicked, this, [this] { finish(0); });

    // Installed after every widget exists, because refresh() touches nearly all of them through
    // their pointers.
    m_presenter->setOnChange([this] { refresh(); });
    m_presenter->setOpenPanel([this](std::function<void(std::optional<std::string>)> done) { openAddScriptPanel(std::move(done)); });
    m_presenter->setDeleteSheetOpener([this](std::shared_ptr<DeleteScriptPresenter> sheet) { openDeleteSheet(std::move(sheet)); });
}

void ScheduleEditorWindow::run(const ScheduleEditRequest& request, std::function<void(int, Dictionary)> done)
{
    // One run at a time: the window is application-modal, so a second request can only come from code.
    if (m_done) {
        // A refused request is answered at once as a cancel, with its own schedule unchanged. The
        // edit in progress and its callback are not disturbed.
        if (done)
            done(0, request.schedule);
        return;
    }
    m_done = std::move(done);
    setWindowTitle(qs(request.title));
    // The presenter takes the request before fill(), and the explicit refresh() then shows the
    // result whether or not fill() reported a change. The widgets are thus up to date before the
    // window appears.
    m_presenter->setRequest(request);
    m_presenter->fill();
    refresh();
    m_name->setFocus(Qt::OtherFocusReason);
    // show() does not wait for an answer, unlike exec(). The caller gets the result through
    // `done`, after run() has returned.
    show();
    raise();
    activateWindow();
}

// Copies the presenter's whole state into the widgets. Every setter runs with signals blocked;
// otherwise a fallback shown for a missing entry, such as midnight, would be written into the
// schedule as if the user had entered it.
void ScheduleEditorWindow::refresh()
{
    const Dictionary& schedule = m_presenter->schedule();
    // A missing key shows as an unticked box.
    auto flag = [&](QCheckBox* box, const char* key) {
        const QSignalBlocker block(box);
        const Value* v = qsx::find(schedule, key);
        box->setChecked(v && v->boolValue());
    };
    {
        const QSignalBlocker block(m_name);
        const Value* name = qsx::find(schedule, kScheduleNameKey);
        const QString text = name && name->string() ? qs(*name->string()) : QString();
        // setText() moves the cursor to the end of the line. Skipping it when the text is the same
        // lets the user type in the middle of a name while refreshes go on.
        if (m_name->text() != text)
            m_name->setText(text);
    }
    for (auto [field, key] : { std::pair { m_start, kScheduleStartTimeKey }, std::pair { m_end, kScheduleEndTimeKey } }) {
        const QSignalBlocker block(field);
        field->setTime(timeOfMinutes(qsx::find(schedule, key)));
    }
    for (int i = 0; i < 7; ++i) {
        const QSignalBlocker block(m_days[static_cast<std::size_t>(i)]);
        m_days[static_cast<std::size_t>(i)]->setChecked(m_presenter->days()[static_cast<std::size_t>(i)]);
    }
    {
        // Checking one button unchecks the other through the group, so both are blocked.
        const QSignalBlocker a(m_repeating), b(m_onceOnly);
        (m_presenter->selectOneDay() ? m_onceOnly : m_repeating)->setChecked(true);
    }
    flag(m_installUpdates, kScheduleInstallUpdatesKey);
    flag(m_lockOutUser, kScheduleLockOutUserKey);
    flag(m_shutdownAfter, kScheduleShutdownAfterKey);
    flag(m_warnUser, kScheduleWarnUserKey);
    {
        const QSignalBlocker block(m_runScript);
        m_runScript->setChecked(m_presenter->runScript());
    }
    {
        const QSignalBlocker block(m_warningMinutes);
        const Value* minutes = qsx::find(schedule, kScheduleWarningMinutesKey);
        // The limit is applied to the 64-bit number before the cast: a stored 5000000000 shows as
        // 9999, the top of the spin box's range, and not as whatever is left after cutting it to
        // an int.
        m_warningMinutes->setValue(minutes && minutes->isNumber() ? static_cast<int>(std::min<std::uint64_t>(minutes->uint64Value(), 9999))
                                                                  : static_cast<int>(kFewestWarningMinutes));
    }
    {
        const QSignalBlocker block(m_warningMessage);
        const Value* message = qsx::find(schedule, kScheduleWarningMessageKey);
        const QString text = message && message->string() ? qs(*message->string()) : QString();
        // Compared first for the same reason as the name: the cursor stays where the user is
        // typing.
        if (m_warningMessage->text() != text)
            m_warningMessage->setText(text);
    }
    refreshScriptMenu();
}

// Rebuilds the pop-up's rows from the presenter's menu. Row i must stay item i, because a choice
// is reported by row number alone. Separators therefore take up a row, and hidden items are added
// and then hidden instead of being left out.
void ScheduleEditorWindow::refreshScriptMenu()
{
    // This silences the combo box's own signals only. The model still tells the view about its
    // changes, so the list follows the rebuild.
    const QSignalBlocker block(m_scriptPopUp);
    auto* model = static_cast<QStandardItemModel*>(m_scriptPopUp->model());
    // Hiding single rows is a feature of QListView, not of the general item view, hence the cast
    // and the check for null below.
    auto* view = qobject_cast<QListView*>(m_scriptPopUp->view());
    model->clear();
    const auto& items = m_presenter->scriptMenu().items();
    for (std::size_t i = 0; i < items.size(); ++i) {
        const ScriptMenuItem& item = items[i];
        const int row = static_cast<int>(i);
        if (item.isSeparator()) {
            // The row equals the number of rows added so far, so the separator lands at the end,
            // just as appendRow() places an entry.
            m_scriptPopUp->insertSeparator(row);
        } else {
            auto* entry = new QStandardItem(qs(item.title));
            // Both flags are removed, so the entry is greyed out and cannot be chosen.
            if (!item.enabled)
                entry->setFlags(entry->flags() & ~(Qt::ItemIsEnabled | Qt::ItemIsSelectable));
            model->appendRow(entry);
        }
        model->setData(model->index(row, 0), item.tag, kTagRole);
        if (item.representedObject)
            model->setData(model->index(row, 0), qs(*item.representedObject), kRepresentedObjectRole);
        if (view)
            view->setRowHidden(row, item.hidden);
    }
    // Set once all rows are in place, since clear() has dropped the earlier selection.
    m_scriptPopUp->setCurrentIndex(static_cast<int>(m_presenter->scriptMenu().selectedIndex()));
    m_scriptPopUp->setEnabled(m_presenter->scriptPopUpEnabled());
}

// Interpreting the typed text makes the three fields emit their change signals, so the presenter
// has the last values before it judges the schedule.
void ScheduleEditorWindow::ok()
{
    // The field being edited commits its text first.
    for (QAbstractSpinBox* box : std::initializer_list<QAbstractSpinBox*> { m_start, m_end, m_warningMinutes })
        box->interpretText();
    setFocus(Qt::OtherFocusReason);
    // When the presenter's ok() returns false the window stays open with m_done still set, so the
    // user can correct the entries and try again.
    if (m_presenter->ok())
        finish(1);
}

// The one way out of an edit: 1 after an accepted OK, 0 after Cancel, Escape or closing.
void ScheduleEditorWindow::finish(int response)
{
    hide();
    // The callback is taken out before it is called, so it may start the next run() on this same
    // window, and a second finish() calls nothing. The explicit null is needed because a
    // moved-from std::function has no specified content.
    auto done = std::move(m_done);
    m_done = nullptr;
    if (done)
        done(response, m_presenter->schedule());
}

// Lets the user choose one existing file and returns at once. `done` later gets the path, or
// nullopt if the panel was cancelled.
void ScheduleEditorWindow::openAddScriptPanel(std::function<void(std::optional<std::string>)> done)
{
    auto* panel = new QFileDialog(this, qs(localized("Add Script")));
    panel->setObjectName(QStringLiteral("addScriptPanel"));
    panel->setOption(QFileDialog::DontUseNativeDialog, true);
    // Deletion on close is put off until control returns to the event loop, so the finished
    // handler below can still use the panel.
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setFileMode(QFileDialog::ExistingFile);
    panel->setAcceptMode(QFileDialog::AcceptOpen);
    panel->setLabelText(QFileDialog::Accept, qs(localized("Add")));
    panel->setDirectory(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
    panel->setWindowModality(Qt::WindowModal);
    // Shared between copies of the handler, this flag makes sure that `done` is called no more
    // than once for a panel.
    auto answered = std::make_shared<bool>(false);
    auto shared = std::make_shared<std::function<void(std::optional<std::string>)>>(std::move(done));
    connect(panel, &QFileDialog::finished, this, [panel, answered, shared](int result) {
        if (*answered)
            return;
        *answered = true;
        const QStringList files = panel->selectedFiles();
        std::optional<std::string> path;
        if (result == QDialog::Accepted && !files.isEmpty())
            path = files.first().toStdString();
        // The panel is closed before anything else is shown on the window.
        panel->hide();
        if (*shared)
            (*shared)(path);
    });
    panel->open();
}

void ScheduleEditorWindow::openDeleteSheet(std::shared_ptr<DeleteScriptPresenter> presenter)
{
    // The sheet takes over the presenter and is a child of this window, so it is destroyed with
    // the window at the latest. open() does not wait for it.
    auto* sheet = new DeleteScriptSheet(std::move(presenter), this);
    sheet->open();
}

// Creates the editor window at the first request and uses it again for later ones, so run() has to
// load everything afresh each time.
class Launcher final : public ScheduleEditorLauncher {
public:
    explicit Launcher(QWidget* parent) : m_parent(parent) { }
    // The parent widget may have deleted the window already, as its child. The QPointer is then
    // null and deleting it does nothing; otherwise the window goes here.
    ~Launcher() override { delete m_window; }

    void runEditor(const ScheduleEditRequest& request, std::function<void(int, Dictionary)> done) override
    {
        if (!m_window)
            m_window = new ScheduleEditorWindow(m_parent);
        m_window->run(request, std::move(done));
    }

private:
    // Becomes null if the parent is destroyed first; a window made after that has no parent.
    QPointer<QWidget> m_parent;
    QPointer<ScheduleEditorWindow> m_window;
};

} // namespace

// Keep the launcher alive while an edit is open: destroying it deletes the window without calling
// `done`.
std::unique_ptr<ScheduleEditorLauncher> makeScheduleEditorLauncher(QWidget* parent)
{
    return std::make_unique<Launcher>(parent);
}

} // namespace qsx::app
