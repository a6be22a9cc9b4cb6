/*
 * Builds the settings window out of plain widgets and keeps it in step with a settings session,
 * which holds the data and makes the decisions. A user's change goes from a widget's signal
 * straight into the session, and the session's data comes back through modelChanged(), which
 * refills the widgets, and stateChanged(), which enables, hides and relabels them. The flag
 * m_updating is shared by both directions: while it is set, the signal handlers that test it treat
 * a change as the window's own and do not report it. The session must exist before the pages are
 * built, and closing or switching tabs asks it for permission first.
 */
#include "hfsplus/legacy-admin-app/views/SettingsWindow.h"
#include "hfsplus/legacy-admin-app/views/ScheduleTab.h"

#include "hfsplus/legacy-admin-app/core/Formatters.h"
#include "hfsplus/legacy-admin-app/core/Strings.h"

#include "platform/core/Bundle.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>
#include <QValidator>

namespace qsx::control {

namespace {

QString localizedText(const char* key) { return QString::fromStdString(localized(key)); }

// A key that is missing reads as false, so a checkbox for a setting that was never stored is shown
// unchecked.
bool flag(const Dictionary& dictionary, const char* key)
{
    const Value* value = find(dictionary, key);
    return value && value->boolValue();
}

// The state picture: a disc in the colour of the state.
QPixmap statePixmap(bool frozen)
{
    // A new pixmap has undefined contents, so it is made transparent before painting. The disc
    // starts at 2 and is 28 wide, ending at 30 of 32, which leaves a margin of 2 pixels on each
    // side for the smoothed edge.
    QPixmap pixmap(32, 32);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(frozen ? QColor(0x3a, 0x7b, 0xd5) : QColor(0xe0, 0x8a, 0x1e));
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(2, 2, 28, 28);
    return pixmap;
}

// Lets a line edit refuse a keystroke as it is typed. The check is a plain function that judges
// unfinished text, so it must accept each intermediate stage of a valid entry, or the user could
// not type through it.
class PartialValidator final : public QValidator {
public:
    explicit PartialValidator(bool (*valid)(const QString&), QObject* parent) : QValidator(parent), m_valid(valid) { }
    // Intermediate is not used: a line edit would let such text stand, while Invalid makes it drop
    // the keystroke and keep the previous text.
    State validate(QString& input, int&) const override { return m_valid(input) ? Acceptable : Invalid; }

private:
    bool (*m_valid)(const QString&);
};

// The product user's sheet ("userSheet"): "userName", "userPassword", "userVerifyPassword",
// "isAdminUser", "infoMessage", "okButton", "cancelButton".
class UserSheetDialog final : public QDialog {
public:
    // The form is read only while the dialog is being built, so the caller's object need not
    // outlive this call. The window is modal to its parent alone, and it deletes itself when
    // closed, so nobody else may delete it or keep a pointer to it after that.
    UserSheetDialog(QWidget* parent, const UserForm& form, bool editing, std::function<void()> help) : QDialog(parent)
    {
        setObjectName(QStringLiteral("userSheet"));
        setWindowModality(Qt::WindowModal);
        setAttribute(Qt::WA_DeleteOnClose);
        auto* layout = new QVBoxLayout(this);
        m_info = new QLabel(QString::fromStdString(form.infoMessage));
        m_info->setObjectName(QStringLiteral("infoMessage"));
        layout->addWidget(m_info);
        auto* grid = new QGridLayout;
        grid->addWidget(new QLabel(localizedText("Name:")), 0, 0, Qt::AlignRight);
        m_name = new QLineEdit(userNameForDisplay(QString::fromStdString(form.userName)));
        m_name->setObjectName(QStringLiteral("userName"));
        // A line edit does not take ownership of its validator. Making the field the validator's
        // parent ties the two lifetimes together.
        m_name->setValidator(new PartialValidator(&userNamePartialValid, m_name));
        grid->addWidget(m_name, 0, 1);
        grid->addWidget(new QLabel(localizedText("Password:")), 1, 0, Qt::AlignRight);
        m_password = new QLineEdit(QString::fromStdString(form.userPassword));
        m_password->setObjectName(QStringLiteral("userPassword"));
        m_password->setEchoMode(QLineEdit::Password);
        grid->addWidget(m_password, 1, 1);
        grid->addWidget(new QLabel(localizedText("Verify:")), 2, 0, Qt::AlignRight);
        m_verify = new QLineEdit(QString::fromStdString(form.userVerifyPassword));
        m_verify->setObjectName(QStringLiteral("userVerifyPassword"));
        m_verify->setEchoMode(QLineEdit::Password);
        grid->addWidget(m_verify, 2, 1);
        m_admin = new QCheckBox(localizedText("Administrator"));
        m_admin->setObjectName(QStringLiteral("isAdminUser"));
        m_admin->setChecked(form.isAdminUser);
        // The first user is the administrator and an edit keeps the flag: it is shown, not chosen.
        m_admin->setEnabled(false);
        grid->addWidget(m_admin, 3, 1);
        layout->addLayout(grid);
        auto* buttons = new QHBoxLayout;
        auto* helpButton = new QPushButton(QStringLiteral("?"));
        helpButton->setObjectName(QStringLiteral("helpButton"));
        helpButton->setFixedWidth(28);
        buttons->addWidget(helpButton);
        buttons->addStretch();
        auto* cancel = new QPushButton(localizedText("Cancel"));
        cancel->setObjectName(QStringLiteral("cancelButton"));
        auto* ok = new QPushButton(localizedText("OK"));
        ok->setObjectName(QStringLiteral("okButton"));
        ok->setDefault(true);
        buttons->addWidget(cancel);
        buttons->addWidget(ok);
        layout->addLayout(buttons);
        connect(ok, &QPushButton::clicked, this, &QDialog::accept);
        connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
        // The handler owns its own copy of the help function. It may be empty, and calling an
        // empty std::function throws, hence the test.
        connect(helpButton, &QPushButton::clicked, this, [help = std::move(help)] {
            if (help)
                help();
        });
        setWindowTitle(editing ? localizedText("Edit User") : localizedText("Add User"));
        setMinimumWidth(380);
    }

    // Reads the fields as they stand now. The administrator flag and the message cannot be changed
    // in the sheet, so they come back as they were passed in, apart from the conversion to and
    // from QString.
    UserForm form() const
    {
        UserForm form;
        form.userName = m_name->text().toStdString();
        form.userPassword = m_password->text().toStdString();
        form.userVerifyPassword = m_verify->text().toStdString();
        form.isAdminUser = m_admin->isChecked();
        form.infoMessage = m_info->text().toStdString();
        return form;
    }

private:
    QLabel* m_info;
    QLineEdit* m_name;
    QLineEdit* m_password;
    QLineEdit* m_verify;
    QCheckBox* m_admin;
};

} // namespace

// The order of the steps matters. The session comes first because the pages and their handlers
// work through it; the tab pages come before the bottom row of buttons; and the uninstaller is set
// up once its button exists. The schedule neighbours object is shared by the session and the
// Schedules tab, so both work with the same one.
SettingsWindow::SettingsWindow(
    std::shared_ptr<DriverAccess> driver, SystemActions& system, std::shared_ptr<SettingsNeighbours> neighbours)
    : m_prompter(this)
    , m_system(system)
{
    auto schedules = scheduleNeighbours(std::move(neighbours));
    // The window passes itself twice, for two separate roles the session calls back into. At this
    // moment no widget has been created, so a callback that touches one must not run before the
    // constructor has finished.
    m_session = std::make_unique<SettingsSession>(driver, *this, *this, m_prompter, system, schedules);
    setObjectName(QStringLiteral("settingsWindow"));
    // Qt replaces the [*] with its mark for unsaved changes when setWindowModified(true) is
    // called, and shows nothing there otherwise. Without the placeholder the call in
    // stateChanged() would have nowhere to show the mark.
    setWindowTitle(QStringLiteral("QSXControl[*]"));
    auto* layout = new QVBoxLayout(this);

    auto* top = new QHBoxLayout;
    m_statusIcon = new QLabel;
    m_statusIcon->setObjectName(QStringLiteral("statusIcon"));
    top->addWidget(m_statusIcon);
    m_stateLabel = new QLabel(localizedText("FROZEN"));
    m_stateLabel->setObjectName(QStringLiteral("thawedOrFrozen"));
    top->addWidget(m_stateLabel);
    top->addStretch();
    const std::string bundleVersion = Bundle::main().stringForInfoDictionaryKey("CFBundleVersion");
    // A bundle without a version leaves the label empty instead of showing the word Version alone.
    auto* version = new QLabel(
        bundleVersion.empty() ? QString() : localizedText("Version ") + QString::fromStdString(bundleVersion));
    version->setObjectName(QStringLiteral("version"));
    top->addWidget(version);
    layout->addLayout(top);

    m_tabs = new QTabWidget;
    m_tabs->setObjectName(QStringLiteral("tabs"));
    // Stores an id string with the tab. The session is asked about tabs by this id and selectTab()
    // searches for it, so pages can be reordered without changing either.
    auto addTab = [this](QWidget* page, const char* title, const char* id) {
        const int index = m_tabs->addTab(page, localizedText(title));
        m_tabs->tabBar()->setTabData(index, QString::fromLatin1(id));
    };
    addTab(makeBootTab(), "Boot Options", kTabBootOptions);
    // The Keepvault, mapping and schedule tabs are filled by their own parts of the application.
    auto emptyPage = [](const char* name) {
        auto* page = new QWidget;
        page->setObjectName(QString::fromLatin1(name));
        return page;
    };
    addTab(emptyPage("keepvaultsTab"), "Keepvaults", kTabKeepvaults);
    addTab(makeUsersTab(), "Users", kTabUsers);
    addTab(emptyPage("userMappingTab"), "User Mapping", kTabUserMapping);
    // The Export, Import and Uninstall buttons are created further down, so the tab cannot use
    // them in its constructor.
    addTab(new ScheduleTab(*this, driver, system, schedules), "Schedules", "9");
    layout->addWidget(m_tabs);
    // Connected only after the pages are added, because adding the first page already changes the
    // current index and would run this handler.
    connect(m_tabs, &QTabWidget::currentChanged, this, [this](int index) {
        if (m_updating)
            return;
        // The tab bar has already switched when the signal arrives, so a refusal has to switch
        // back. Going from tab 2 to tab 0, a refusal calls setCurrentIndex(2), which runs this
        // handler again with 2; m_updating ends that inner call, so the session is not asked a
        // second time. m_currentTab still holds 2, as it moves only after consent.
        if (!m_session->tabShouldSelect(tabId(m_currentTab), tabId(index))) {
            m_updating = true;
            m_tabs->setCurrentIndex(m_currentTab);
            m_updating = false;
            return;
        }
        m_currentTab = index;
        if (tabId(index) == kTabBootOptions) {
            m_bootThawCount->setFocus();
            m_bootThawCount->selectAll();
        }
    });

    auto* bottom = new QHBoxLayout;
    auto* help = new QPushButton(QStringLiteral("?"));
    help->setObjectName(QStringLiteral("helpButton"));
    help->setFixedWidth(28);
    connect(help, &QPushButton::clicked, this, [this] {
        if (m_help)
            m_help();
    });
    bottom->addWidget(help);
    m_export = new QPushButton(localizedText("Export..."));
    m_export->setObjectName(QStringLiteral("exportButton"));
    m_import = new QPushButton(localizedText("Import..."));
    m_import->setObjectName(QStringLiteral("importButton"));
    m_uninstall = new QPushButton(localizedText("Uninstall..."));
    m_uninstall->setObjectName(QStringLiteral("uninstallButton"));
    // These buttons start disabled. stateChanged() later decides about Uninstall; it leaves the
    // enabled state of Export and Import alone.
    for (QPushButton* hook : { m_export, m_import, m_uninstall }) {
        hook->setEnabled(false);
        bottom->addWidget(hook);
    }
    setUninstallTask(std::make_unique<HelperUninstallTask>());
    // The uninstaller and the chosen option are looked up at the click, so a task installed later
    // by setUninstallTask() is used and the option buttons may be created below. The argument is
    // true when the images are to be kept, which is id 0.
    connect(m_uninstall, &QPushButton::clicked, this,
        [this] { m_uninstaller->uninstall(m_uninstallKVOptions->checkedId() == 0); });
    bottom->addStretch();
    m_restart = new QPushButton(localizedText("Restart"));
    m_restart->setObjectName(QStringLiteral("restartButton"));
    m_apply = new QPushButton(localizedText("Apply"));
    m_apply->setObjectName(QStringLiteral("applyButton"));
    m_apply->setDefault(true);
    bottom->addWidget(m_restart);
    bottom->addWidget(m_apply);
    layout->addLayout(bottom);
    // What the uninstall does with the Keepvault images: tag 0 keeps them.
    auto* keepvaultOptions = new QHBoxLayout;
    keepvaultOptions->addWidget(new QLabel(localizedText("When uninstalling:")));
    m_uninstallKVOptions = new QButtonGroup(this);
    auto* keep = new QRadioButton(localizedText("Keep Keepvaults"));
    keep->setObjectName(QStringLiteral("uninstallKeepKeepvaults"));
    keep->setChecked(true);
    auto* remove = new QRadioButton(localizedText("Delete Keepvaults"));
    remove->setObjectName(QStringLiteral("uninstallDeleteKeepvaults"));
    m_uninstallKVOptions->addButton(keep, 0);
    m_uninstallKVOptions->addButton(remove, 1);
    keepvaultOptions->addWidget(keep);
    keepvaultOptions->addWidget(remove);
    keepvaultOptions->addStretch();
    layout->addLayout(keepvaultOptions);
    connect(m_apply, &QPushButton::clicked, this, [this] {
        // Ends field editing first: what is typed counts.
        setFocus();
        m_session->apply();
    });
    connect(m_restart, &QPushButton::clicked, this, [this] {
        setFocus();
        m_session->restart();
    });
    resize(640, 520);
}

SettingsWindow::~SettingsWindow() = default;

// Creates the boot page and connects its controls to the session. It fills in no values: that is
// left to modelChanged(). Keys passed to setSetting() here must match the ones modelChanged()
// reads, or a change would not show up again.
QWidget* SettingsWindow::makeBootTab()
{
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("bootTab"));
    auto* layout = new QVBoxLayout(page);
    auto* bootBox = new QGroupBox(localizedText("When the computer starts up"));
    auto* bootLayout = new QGridLayout(bootBox);
    // The ids given to the buttons below are the stored values of bootHow: 0, 1 and 2. Changing an
    // id would change the meaning of settings already saved.
    m_bootHow = new QButtonGroup(this);
    auto* frozen = new QRadioButton(localizedText("Boot Frozen"));
    frozen->setObjectName(QStringLiteral("bootFrozen"));
    auto* thawedFor = new QRadioButton(localizedText("Boot Thawed for the next"));
    thawedFor->setObjectName(QStringLiteral("bootThawedFor"));
    auto* thawed = new QRadioButton(localizedText("Boot Thawed"));
    thawed->setObjectName(QStringLiteral("bootThawed"));
    m_bootHow->addButton(frozen, 0);
    m_bootHow->addButton(thawedFor, 1);
    m_bootHow->addButton(thawed, 2);
    m_bootThawCount = new QLineEdit;
    m_bootThawCount->setObjectName(QStringLiteral("bootThawCount"));
    m_bootThawCount->setValidator(new PartialValidator(&restartCountPartialValid, m_bootThawCount));
    m_bootThawCount->setFixedWidth(40);
    bootLayout->addWidget(frozen, 0, 0, 1, 3);
    bootLayout->addWidget(thawedFor, 1, 0);
    bootLayout->addWidget(m_bootThawCount, 1, 1);
    bootLayout->addWidget(new QLabel(localizedText("restarts")), 1, 2);
    bootLayout->addWidget(thawed, 2, 0, 1, 3);
    layout->addWidget(bootBox);
    connect(m_bootHow, &QButtonGroup::idClicked, this, [this](int id) {
        if (!m_updating)
            m_session->setSetting("bootHow", static_cast<std::uint64_t>(id));
    });
    // Every keystroke that changes the count marks the window edited.
    connect(m_bootThawCount, &QLineEdit::textEdited, this, [this](const QString& text) {
        if (m_updating)
            return;
        // Text that gives no count still marks the window as edited, but the stored count keeps
        // its last value. Only typing gets here, since textEdited is not sent when setText() fills
        // the field.
        if (const auto count = restartCountValue(text))
            m_session->setSetting("howManyTimes", static_cast<std::uint64_t>(*count));
        else
            m_session->markEdited();
    });

    // The box is taken as a reference to the member pointer, so the call fills that member in. The
    // handler keeps the key as a bare pointer, so it must be a string literal or otherwise live as
    // long as the window.
    auto check = [this, layout](QCheckBox*& box, const char* name, const char* title, const char* key) {
        box = new QCheckBox(localizedText(title));
        box->setObjectName(QString::fromLatin1(name));
        layout->addWidget(box);
        connect(box, &QCheckBox::toggled, this, [this, key](bool on) {
            if (!m_updating)
                m_session->setSetting(key, on);
        });
    };
    check(m_hideFrozenIcon, "hideFrozenIcon", "Hide the frozen icon in the menu bar", "hideFrozenIcon");
    check(m_hideThawedIcon, "hideThawedIcon", "Hide the thawed icon in the menu bar", "hideThawedIcon");
    check(m_dontBadge, "dontBadgeFrozenPartitions", "Do not badge frozen volumes", "dontBadgeFrozenPartitions");
    m_restartInsteadOfLogout = new QCheckBox(localizedText("Restart Instead of Log Out"));
    m_restartInsteadOfLogout->setObjectName(QStringLiteral("restartInsteadOfLogout"));
    layout->addWidget(m_restartInsteadOfLogout);
    // This box has its own session call instead of setSetting(), and modelChanged() reads it back
    // under the key restartInsteadOfLogoff, which differs from the widget's name.
    connect(m_restartInsteadOfLogout, &QCheckBox::toggled, this, [this](bool on) {
        if (!m_updating)
            m_session->setRestartInsteadOfLogout(on);
    });

    auto* ard = new QHBoxLayout;
    m_ardStatus = new QCheckBox;
    m_ardStatus->setObjectName(QStringLiteral("ardInfoFieldStatus"));
    m_ardLabel = new QLabel(localizedText("Write the state into Remote Desktop information field"));
    m_ardLabel->setObjectName(QStringLiteral("useInfoFieldText"));
    m_ardField = new QComboBox;
    m_ardField->setObjectName(QStringLiteral("ardInfoField"));
    // The entries are added before the handler is connected, because the first one moves the index
    // from -1 to 0 and would be reported as a user's choice.
    for (int i = 1; i <= 4; ++i)
        m_ardField->addItem(QString::number(i));
    ard->addWidget(m_ardStatus);
    ard->addWidget(m_ardLabel);
    ard->addWidget(m_ardField);
    ard->addStretch();
    layout->addLayout(ard);
    connect(m_ardStatus, &QCheckBox::toggled, this, [this](bool on) {
        if (!m_updating)
            m_session->setSetting("ardInfoFieldStatus", on);
    });
    // The stored value is the index from zero, not the number shown: choosing "3" stores 2. An
    // index of -1 means that nothing is selected and would turn into a huge unsigned number, so it
    // is skipped.
    connect(m_ardField, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (!m_updating && index >= 0)
            m_session->setSetting("ardInfoField", static_cast<std::uint64_t>(index));
    });

    m_driveTable = new QTableWidget(0, 2);
    m_driveTable->setObjectName(QStringLiteral("driveTable"));
    m_driveTable->setHorizontalHeaderLabels({ localizedText("Volume"), localizedText("Frozen") });
    m_driveTable->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    m_driveTable->verticalHeader()->hide();
    m_driveTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    layout->addWidget(m_driveTable);
    // itemChanged is sent for names as well as for check boxes, and also while the table is being
    // filled, so only column 1 outside an update counts. The drive is identified by the uuid kept
    // in the item, because sorting makes the row number differ from the position in the session's
    // list.
    connect(m_driveTable, &QTableWidget::itemChanged, this, [this](QTableWidgetItem* item) {
        if (m_updating || item->column() != 1)
            return;
        m_session->setDriveFrozen(item->data(Qt::UserRole).toString().toStdString(), item->checkState() == Qt::Checked);
    });
    return page;
}

// Creates the user page; the rows come from modelChanged(). The table itself is read-only, and
// adding, editing and deleting go through the session. Edit and Delete stay enabled without a
// selection, in which case selectedUserUuid() is empty and the click does nothing.
QWidget* SettingsWindow::makeUsersTab()
{
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("usersTab"));
    auto* layout = new QVBoxLayout(page);
    m_userTable = new QTableWidget(0, 1);
    m_userTable->setObjectName(QStringLiteral("qsUserTableView"));
    m_userTable->setHorizontalHeaderLabels({ localizedText("Quiescor Users") });
    m_userTable->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    m_userTable->verticalHeader()->hide();
    m_userTable->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_userTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_userTable->setSelectionMode(QAbstractItemView::SingleSelection);
    layout->addWidget(m_userTable);
    auto* buttons = new QHBoxLayout;
    m_addUser = new QPushButton(localizedText("Add..."));
    m_addUser->setObjectName(QStringLiteral("addUser"));
    m_editUser = new QPushButton(localizedText("Edit..."));
    m_editUser->setObjectName(QStringLiteral("editUser"));
    m_deleteUser = new QPushButton(localizedText("Delete"));
    m_deleteUser->setObjectName(QStringLiteral("deleteUser"));
    buttons->addWidget(m_addUser);
    buttons->addWidget(m_editUser);
    buttons->addWidget(m_deleteUser);
    buttons->addStretch();
    layout->addLayout(buttons);
    connect(m_addUser, &QPushButton::clicked, this, [this] { m_session->addUser(); });
    connect(m_editUser, &QPushButton::clicked, this, [this] {
        if (const std::string uuid = selectedUserUuid(); !uuid.empty())
            m_session->editUser(uuid);
    });
    connect(m_deleteUser, &QPushButton::clicked, this, [this] {
        if (const std::string uuid = selectedUserUuid(); !uuid.empty())
            m_session->deleteUser(uuid);
    });
    // A double click edits the row clicked, which need not be the selected one.
    connect(m_userTable, &QTableWidget::cellDoubleClicked, this, [this](int row, int) {
        // A double click does not pass through the Edit button, so its enabled state gives no
        // protection here and the right to edit is checked directly. A row without an item is
        // ignored.
        if (row < 0 || !m_session->canEditUsers())
            return;
        if (QTableWidgetItem* item = m_userTable->item(row, 0))
            m_session->editUser(item->data(Qt::UserRole).toString().toStdString());
    });
    return page;
}

// Returns an empty string when no row is selected or the row has no item; callers take that as
// nothing to do. The table allows a single selection, so the first selected row is the only one.
std::string SettingsWindow::selectedUserUuid() const
{
    const auto rows = m_userTable->selectionModel()->selectedRows();
    if (rows.isEmpty())
        return {};
    QTableWidgetItem* item = m_userTable->item(rows.front().row(), 0);
    return item ? item->data(Qt::UserRole).toString().toStdString() : std::string();
}

// Finds the row now showing this user, or -1. Rows are sorted by name, so an index into the
// session's user list cannot be used, and a row found here is valid only until the next
// modelChanged().
int SettingsWindow::userRow(const std::string& uuid) const
{
    for (int row = 0; row < m_userTable->rowCount(); ++row)
        if (QTableWidgetItem* item = m_userTable->item(row, 0);
            item && item->data(Qt::UserRole).toString().toStdString() == uuid)
            return row;
    return -1;
}

// An index outside the tab bar has no data and gives an empty string.
std::string SettingsWindow::tabId(int index) const { return m_tabs->tabBar()->tabData(index).toString().toStdString(); }

// Copies the session's data into the widgets. m_updating stays set throughout, because
// setChecked(), setCurrentIndex() and setItem() send the same signals as a user's action and would
// otherwise write values back and mark the window edited. An early return added here would have to
// clear the flag, or the controls would stop reporting changes.
void SettingsWindow::modelChanged()
{
    m_updating = true;
    const Dictionary& settings = m_session->settings();
    const Value* bootHow = qsx::find(settings, "bootHow");
    // A missing setting selects id 0, Boot Frozen. A stored value with no matching button, such as
    // 7, gives a null pointer and leaves the selection as it was.
    if (QAbstractButton* button = m_bootHow->button(bootHow ? static_cast<int>(bootHow->uint64Value()) : 0))
        button->setChecked(true);
    const Value* count = qsx::find(settings, "howManyTimes");
    m_bootThawCount->setText(count ? QString::number(count->uint64Value()) : QString());
    m_hideFrozenIcon->setChecked(flag(settings, "hideFrozenIcon"));
    m_hideThawedIcon->setChecked(flag(settings, "hideThawedIcon"));
    m_dontBadge->setChecked(flag(settings, "dontBadgeFrozenPartitions"));
    m_restartInsteadOfLogout->setChecked(flag(settings, "restartInsteadOfLogoff"));
    m_ardStatus->setChecked(flag(settings, "ardInfoFieldStatus"));
    const Value* field = qsx::find(settings, "ardInfoField");
    m_ardField->setCurrentIndex(field ? static_cast<int>(field->uint64Value()) : 0);

    const Array& drives = m_session->drives();
    m_driveTable->setRowCount(static_cast<int>(drives.size()));
    for (int row = 0; row < static_cast<int>(drives.size()); ++row) {
        const Dictionary* drive = drives[static_cast<std::size_t>(row)].dictionary();
        if (!drive)
            continue;
        auto* name = new QTableWidgetItem(QString::fromStdString(stringOf(*drive, "_name")));
        name->setIcon(style()->standardIcon(QStyle::SP_DriveHDIcon));
        m_driveTable->setItem(row, 0, name);
        auto* frozen = new QTableWidgetItem;
        frozen->setData(Qt::UserRole, QString::fromStdString(stringOf(*drive, "uuid")));
        // Replaces the default flags, so the cell can be neither edited as text nor selected.
        // Without ItemIsEnabled it is greyed out and its box cannot be toggled. This is decided
        // when the row is filled, not in stateChanged().
        frozen->setFlags(
            Qt::ItemIsUserCheckable | (m_session->allowLocalChanges() ? Qt::ItemIsEnabled : Qt::NoItemFlags));
        frozen->setCheckState(flag(*drive, "isFrozen") ? Qt::Checked : Qt::Unchecked);
        m_driveTable->setItem(row, 1, frozen);
    }
    // Sorts once, after filling. Were sorting switched on permanently, a row could move between
    // setting its first and second cell.
    m_driveTable->sortItems(0);

    const Array& users = m_session->users();
    // Removes the old items first, because an entry that is not a dictionary is skipped below and
    // its row would otherwise keep the previous user. Such a row has no item, which is why the
    // lookups test for null.
    m_userTable->clearContents();
    m_userTable->setRowCount(static_cast<int>(users.size()));
    for (int row = 0; row < static_cast<int>(users.size()); ++row) {
        const Dictionary* user = users[static_cast<std::size_t>(row)].dictionary();
        if (!user)
            continue;
        auto* item = new QTableWidgetItem(QString::fromStdString(userDisplayName(*user)));
        item->setData(Qt::UserRole, QString::fromStdString(stringOf(*user, "uuid")));
        m_userTable->setItem(row, 0, item);
    }
    // The table shows the users by name, not in the list's order.
    m_userTable->sortItems(0);
    m_updating = false;
}

// Derives what can be used from the session's current state and changes no data. Apply and Restart
// share one condition, since both depend on canApply().
void SettingsWindow::stateChanged()
{
    SettingsSession& s = *m_session;
    setWindowModified(s.isEdited());
    m_apply->setEnabled(s.canApply());
    m_restart->setEnabled(s.canApply());
    // On a first run the buttons are enabled even without the right to edit users, so that the
    // first user can be added.
    const bool users = s.canEditUsers() || s.firstRun();
    m_addUser->setEnabled(users);
    m_editUser->setEnabled(users);
    m_deleteUser->setEnabled(users);
    // Thawed means the state is known and is not frozen. An unknown state therefore gets the
    // frozen picture and keeps Uninstall disabled.
    const bool thawed = s.frozen() && !*s.frozen();
    m_statusIcon->setPixmap(statePixmap(!thawed));
    if (thawed)
        m_stateLabel->setText(localizedText("THAWED"));
    if (s.managedByCloud())
        m_import->hide();
    const bool local = s.allowLocalChanges();
    for (QWidget* w : std::initializer_list<QWidget*> { m_hideFrozenIcon, m_hideThawedIcon, m_dontBadge,
             m_restartInsteadOfLogout, m_ardStatus, m_ardField, m_bootThawCount })
        w->setEnabled(local);
    for (QAbstractButton* b : m_bootHow->buttons())
        b->setEnabled(local);
    m_ardLabel->setEnabled(local);
    // The uninstall starts only from a thawed computer.
    m_uninstall->setEnabled(thawed && local);
}

// Takes ownership of the task, which must not be null because it is dereferenced at once. The old
// uninstaller is destroyed before the task it was built on is replaced. The callback reaches the
// session when it is called, not now.
void SettingsWindow::setUninstallTask(std::unique_ptr<UninstallTask> task)
{
    m_uninstaller.reset();
    m_uninstallTask = std::move(task);
    m_uninstaller
        = std::make_unique<Uninstall>(m_prompter, m_system, *m_uninstallTask, [this] { m_session->forgetEdits(); });
}

// Goes through the same currentChanged handler as a click, so the session can refuse the switch.
// An unknown id changes nothing.
void SettingsWindow::selectTab(const std::string& id)
{
    for (int i = 0; i < m_tabs->count(); ++i)
        if (tabId(i) == id)
            m_tabs->setCurrentIndex(i);
}

// Closes without asking: the flag makes closeEvent() skip the session's question.
void SettingsWindow::closeWindow()
{
    m_closing = true;
    close();
}

// Passes the answer on to the registered reply function; with none set, the answer is dropped.
void SettingsWindow::replyToApplicationShouldTerminate(bool terminate)
{
    if (m_terminateReply)
        m_terminateReply(terminate);
}

// Looks for a visible child that is a window of its own. The isWindow() test is needed because the
// tabs, buttons and labels are child widgets too, and a closed dialog that still exists is ruled
// out by isVisible(). Only direct children are searched, so a sheet must have this window as its
// parent to be noticed.
bool SettingsWindow::hasSheet() const
{
    for (QObject* child : children())
        if (auto* widget = qobject_cast<QWidget*>(child); widget && widget->isWindow() && widget->isVisible())
            return true;
    return false;
}

// Shows the user sheet and returns at once; the result arrives later through done, with the form
// after OK and nullopt after Cancel or another way of dismissing it. The sheet's own help function
// is preferred over the window's, and it is copied now, so a later change does not reach a sheet
// already open.
void SettingsWindow::open(const UserForm& form, bool editing, std::function<void(std::optional<UserForm>)> done)
{
    auto* sheet = new UserSheetDialog(this, form, editing, m_sheetHelp ? m_sheetHelp : m_help);
    // The sheet deletes itself on close, but Qt defers that deletion to the event loop, so its
    // fields can still be read in this handler.
    connect(sheet, &QDialog::finished, this, [sheet, done = std::move(done)](int result) {
        if (result == QDialog::Accepted)
            done(sheet->form());
        else
            done(std::nullopt);
    });
    sheet->open();
}

void SettingsWindow::closeEvent(QCloseEvent* event)
{
    setFocus(); // ends field editing
    // The order of the test matters: after closeWindow() the flag is set and the session is not
    // asked. Otherwise the session decides, and a refusal ignores the event, which keeps the
    // window open.
    if (m_closing || m_session->windowShouldClose()) {
        event->accept();
        return;
    }
    m_closing = false;
    event->ignore();
}

} // namespace qsx::control
