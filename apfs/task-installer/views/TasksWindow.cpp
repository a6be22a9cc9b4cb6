/*
 * Builds the wizard's widgets once and then mirrors a ViewController in them. Input goes from the
 * controls to the controller's setters, and the controller's changed signal comes back into
 * refresh(), which rewrites the title, buttons, check boxes, markers and result lines from the
 * controller's state. The page makers fill m_fields and m_markers through fieldRow(), so they have
 * to run before the constructor connects the fields and before the first refresh(). The
 * WizardWindow methods at the end let the presenter read a field, move the focus or show an alert.
 */
#include "apfs/task-installer/views/TasksWindow.h"

#include "platform/core/Bundle.h"
#include "platform/core/Errors.h"
#include "platform/core/PropertyList.h"
#include "platform/services/workspace/Workspace.h"
#include "apfs/task-installer/views/UserNameValidator.h"
#include "apfs/apfs-common/widgets/MacAlert.h"

#include <QApplication>
#include <QCheckBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QStyle>
#include <QVBoxLayout>

namespace qsx::tasks {

namespace {

QString localizedText(const char* key)
{
    return QString::fromStdString(Bundle::main().localizedString(key));
}

// An absent value becomes an empty string, so a label set from it is cleared and does not keep its
// previous text.
QString text(const std::optional<std::string>& value)
{
    return value ? QString::fromStdString(*value) : QString();
}

// Reads Colors.plist again on each call. A missing file, a list that is no dictionary, a missing
// or non-string entry and a string that QColor cannot parse all end in the fallback, so a damaged
// resource costs only the tint.
QColor namedColor(const char* name, QColor fallback)
{
    if (auto path = Bundle::main().pathForResource("Colors", "plist")) {
        if (auto table = readPropertyListFile(*path); table && table->dictionary()) {
            const Value* value = table->find(name);
            if (value && value->string()) {
                QColor color(QString::fromStdString(*value->string()));
                if (color.isValid())
                    return color;
            }
        }
    }
    return fallback;
}

QLabel* wrappedLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    return label;
}

constexpr const char* kMarkedFieldStyle = "QLineEdit { border: 2px solid #D0021B; border-radius: 3px; }";

} // namespace

TasksWindow::TasksWindow(WizardSystem& system, const InstallerMaker& makeInstaller, QWidget* parent)
    : QMainWindow(parent)
{
    setObjectName("wizardWindow");
    setWindowTitle(QString::fromStdString(Bundle::main().stringForInfoDictionaryKey("CFBundleDisplayName")));

    QMenu* appMenu = menuBar()->addMenu(QString::fromStdString(Bundle::main().stringForInfoDictionaryKey("CFBundleName")));
    appMenu->setObjectName("applicationMenu");
    // m_showAbout is looked at when the action fires, because setAboutAction() can run only after
    // this constructor. Until then the action does nothing.
    QAction* about = appMenu->addAction(localizedText("About QuiescorTasks"), this, [this] {
        if (m_showAbout)
            m_showAbout();
    });
    about->setObjectName("aboutAction");
    appMenu->addSeparator();
    QAction* quit = appMenu->addAction(localizedText("Quit QuiescorTasks"), qApp, &QCoreApplication::quit);
    quit->setObjectName("quitAction");
    quit->setShortcut(QKeySequence::Quit);

    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    layout->setContentsMargins(20, 16, 20, 16);

    m_box = new QGroupBox(central);
    m_box->setObjectName("boxView");
    QPalette palette = m_box->palette();
    palette.setColor(QPalette::Window, namedColor("InstallViewBGColor", palette.color(QPalette::Window)));
    m_box->setPalette(palette);
    // Qt fills a child widget's background from the palette only when this is on; the colour set
    // above depends on it.
    m_box->setAutoFillBackground(true);
    auto* boxLayout = new QVBoxLayout(m_box);
    m_pages = new QStackedWidget(m_box);
    m_pages->setObjectName("pages");
    // The order of these pages matters: refresh() shows step n at index n - 1, and the empty page
    // added last, at index 4, serves any other step.
    m_pages->addWidget(makeIntroduction());
    m_pages->addWidget(makeAPFSPage());
    m_pages->addWidget(makeHFSPlusPage());
    m_pages->addWidget(makeDonePage());
    auto* none = new QWidget(m_pages);
    none->setObjectName("noView");
    m_pages->addWidget(none);
    boxLayout->addWidget(m_pages);
    layout->addWidget(m_box, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_back = new QPushButton(localizedText("Back"), central);
    m_back->setObjectName("backButton");
    m_continue = new QPushButton(central);
    m_continue->setObjectName("continueButton");
    m_continue->setDefault(true);
    buttons->addWidget(m_back);
    buttons->addWidget(m_continue);
    layout->addLayout(buttons);
    setCentralWidget(central);
    resize(600, 420);

    // The window is the controller's parent and so owns it. Without a maker the controller gets an
    // empty installer. It has to exist before the connections below, which use it as sender or
    // receiver.
    m_controller = new ViewController(*this, system, makeInstaller ? makeInstaller([this](const ErrorObject& error) { presentError(error); }) : nullptr, this);
    connect(m_controller, &ViewController::changed, this, &TasksWindow::refresh);
    connect(m_back, &QPushButton::clicked, m_controller, &ViewController::previous);
    connect(m_continue, &QPushButton::clicked, m_controller, &ViewController::next);
    connect(m_installAPFS, &QCheckBox::toggled, this, &TasksWindow::checkBoxesToggled);
    connect(m_installHFSPlus, &QCheckBox::toggled, this, &TasksWindow::checkBoxesToggled);
    connect(m_useQSPassword, &QCheckBox::toggled, m_controller, &ViewController::setUseQSPassword);
    // The two verify fields have no such connection: their text is not pushed to the controller
    // and can be read through fieldText().
    connect(m_fields[WizardField::PasswordForAPFS], &QLineEdit::textChanged, this,
        [this](const QString& value) { m_controller->setPasswordForApfs(value.toStdString()); });
    connect(m_fields[WizardField::UserNameForHFSP], &QLineEdit::textChanged, this,
        [this](const QString& value) { m_controller->setUsername(value.toStdString()); });
    connect(m_fields[WizardField::PasswordForHFSP], &QLineEdit::textChanged, this,
        [this](const QString& value) { m_controller->setPassword(value.toStdString()); });

    // Hands over the starting state of the check boxes, both off, before viewDidLoad(). The
    // connections are already made, so a changed signal from either call reaches refresh().
    m_controller->installCheckBoxSelected(m_installAPFS->isChecked(), m_installHFSPlus->isChecked());
    m_controller->viewDidLoad();
}

QWidget* TasksWindow::makeIntroduction()
{
    auto* page = new QWidget(m_pages);
    page->setObjectName("introductionView");
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(wrappedLabel(localizedText("This assistant adds the Quiescor tasks to Apple Remote Desktop, so that you can manage Quiescor on your client computers from the Remote Desktop administrator application. Choose the tasks to install."), page));
    layout->addSpacing(8);
    m_installAPFS = new QCheckBox(localizedText("Install Quiescor tasks for APFS"), page);
    m_installAPFS->setObjectName("installQSTasksForAPFSChkBox");
    m_installHFSPlus = new QCheckBox(localizedText("Install Quiescor tasks for HFS+"), page);
    m_installHFSPlus->setObjectName("installQSTasksForHFSPChkBox");
    layout->addWidget(m_installAPFS);
    layout->addWidget(m_installHFSPlus);
    layout->addStretch(1);

    auto* link = new QLabel(page);
    link->setObjectName("ardTextView");
    link->setTextFormat(Qt::RichText);
    // The translated text is escaped because the label reads rich text: a "<" or "&" in a
    // translation has to show as written.
    link->setText(QStringLiteral("<a href=\"%1\">%2</a>").arg(QString::fromLatin1(kARDInformationURL), localizedText("Learn more about Apple Remote Desktop.").toHtmlEscaped()));
    QFont small = link->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    link->setFont(small);
    link->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    // A label does not open external links by itself unless told to, so the click arrives here and
    // goes to the workspace service.
    connect(link, &QLabel::linkActivated, this, [](const QString& url) { workspace::openURL(Url { url.toStdString() }); });
    layout->addWidget(link);
    return page;
}

QWidget* TasksWindow::makeAPFSPage()
{
    auto* page = new QWidget(m_pages);
    page->setObjectName("passwordViewForAPFS");
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(wrappedLabel(localizedText("The APFS tasks can carry a Quiescor password, so that Remote Desktop can run them on computers that ask for one."), page));
    m_useQSPassword = new QCheckBox(localizedText("Use a Quiescor password in the tasks"), page);
    m_useQSPassword->setObjectName("useQSPasswordCheckBox");
    layout->addWidget(m_useQSPassword);
    auto* form = new QFormLayout;
    form->addRow(localizedText("Password:"), fieldRow(WizardField::PasswordForAPFS, "passwordForAPFS", true, page));
    form->addRow(localizedText("Verify:"), fieldRow(WizardField::VerifyForAPFS, "verifyForAPFS", true, page));
    layout->addLayout(form);
    layout->addStretch(1);
    return page;
}

QWidget* TasksWindow::makeHFSPlusPage()
{
    auto* page = new QWidget(m_pages);
    page->setObjectName("passwordView");
    auto* layout = new QVBoxLayout(page);
    layout->addWidget(wrappedLabel(localizedText("The HFS+ tasks run as the Quiescor Administrator. Enter the name and password of that administrator on your client computers."), page));
    auto* form = new QFormLayout;
    QWidget* name = fieldRow(WizardField::UserNameForHFSP, "userNameForHFSP", false, page);
    // fieldRow() has to run first, since it puts the field in the map. The field is the
    // validator's parent, so the two are deleted together.
    m_fields[WizardField::UserNameForHFSP]->setValidator(new UserNameValidator(m_fields[WizardField::UserNameForHFSP]));
    form->addRow(localizedText("Name:"), name);
    // Secret like every password field, although the legacy administrator's fields were plain text.
    form->addRow(localizedText("Password:"), fieldRow(WizardField::PasswordForHFSP, "passwordForHFSP", true, page));
    form->addRow(localizedText("Verify:"), fieldRow(WizardField::VerifyForHFSP, "verifyForHFSP", true, page));
    layout->addLayout(form);
    layout->addStretch(1);
    return page;
}

QWidget* TasksWindow::makeDonePage()
{
    auto* page = new QWidget(m_pages);
    page->setObjectName("doneView");
    auto* layout = new QVBoxLayout(page);
    // Both lines start empty; refresh() writes to them on each run, so they must exist before its
    // first one, whatever page is showing.
    m_installMessage = wrappedLabel(QString(), page);
    m_installMessage->setObjectName("installMessage");
    m_secondInstallMessage = wrappedLabel(QString(), page);
    m_secondInstallMessage->setObjectName("secondInstallMessage");
    layout->addWidget(m_installMessage);
    layout->addWidget(m_secondInstallMessage);
    layout->addStretch(1);
    return page;
}

// Makes a line edit and its warning icon and records both under `which`. refresh() looks up its
// five fields with at(), which throws for a missing entry, so each of them needs one call here
// while the pages are built.
QWidget* TasksWindow::fieldRow(WizardField which, const char* name, bool secret, QWidget* page)
{
    auto* field = new QLineEdit(page);
    field->setObjectName(name);
    if (secret)
        field->setEchoMode(QLineEdit::Password);
    m_fields[which] = field;

    auto* marker = new QLabel(page);
    marker->setObjectName(QString::fromLatin1(name) + "Marker");
    const int side = style()->pixelMetric(QStyle::PM_SmallIconSize);
    marker->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(side, side));
    marker->setFixedSize(side, side);
    // Keeps its room while hidden, so that the fields do not move when a marker comes and goes.
    QSizePolicy policy = marker->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    marker->setSizePolicy(policy);
    marker->hide();
    m_markers[which] = marker;

    auto* row = new QWidget(page);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(field, 1);
    layout->addWidget(marker);
    return row;
}

// Serves both check boxes: whichever was toggled, the controller is given the pair, so it needs no
// memory of the other one.
void TasksWindow::checkBoxesToggled()
{
    m_controller->installCheckBoxSelected(m_installAPFS->isChecked(), m_installHFSPlus->isChecked());
}

// Copies the controller's state into the widgets. It runs on each changed signal, so writing to an
// input here must not report back as a new change. The text of the fields is left alone, which
// keeps the cursor in place while the user types.
void TasksWindow::refresh()
{
    const ViewController& c = *m_controller;
    const int step = c.step();
    // The page and the focus change only with the step. Without this test, a refresh caused by
    // typing in the second field would throw the focus back to the first. m_shownStep starts at
    // -1, so that the first refresh picks a page.
    if (step != m_shownStep) {
        m_shownStep = step;
        // Step 1 gives index 0 and step 4 gives index 3; a step of 0 or 5 gives index 4, the empty
        // page.
        m_pages->setCurrentIndex(step >= 1 && step <= 4 ? step - 1 : 4);
        // The first control of the new page takes the focus.
        if (QWidget* page = m_pages->currentWidget()) {
            for (QWidget* child : page->findChildren<QWidget*>()) {
                // The policy is a set of bits. The StrongFocus of a line edit contains the tab bit
                // and so matches, while a plain label has no focus policy and is passed over.
                if (child->focusPolicy() & Qt::TabFocus) {
                    child->setFocus(Qt::OtherFocusReason);
                    break;
                }
            }
        }
    }
    m_box->setTitle(QString::fromStdString(c.stepTitle()));
    m_back->setEnabled(c.enablePrevious());
    m_continue->setText(QString::fromStdString(c.nextButtonTitle()));
    m_continue->setToolTip(QString::fromStdString(c.nextButtonHelpTag()));
    m_continue->setEnabled(c.continueEnabled());
    {
        // setChecked() would emit toggled and send half-updated values back. If the controller
        // went from APFS off and HFS+ on to the reverse, the first call would report both as on.
        // The blockers end with this scope, so the user's own clicks still get through.
        const QSignalBlocker a(m_installAPFS), h(m_installHFSPlus), u(m_useQSPassword);
        m_installAPFS->setChecked(c.installQSTasksForAPFS());
        m_installHFSPlus->setChecked(c.installQSTasksForHFSPlus());
        m_useQSPassword->setChecked(c.useQSPassword());
    }
    const std::map<WizardField, bool> marked {
        { WizardField::PasswordForAPFS, c.invalidPasswordForAPFS() },
        { WizardField::VerifyForAPFS, c.cantVerifyForAPFS() },
        { WizardField::UserNameForHFSP, c.invalidName() },
        { WizardField::PasswordForHFSP, c.invalidPasswordForHFSPlus() },
        { WizardField::VerifyForHFSP, c.cantVerifyForHFSPlus() },
    };
    // An empty style sheet takes the red frame away again. The "marked" property carries the same
    // flag, so that the state of a field can be read without parsing its style.
    for (const auto& [field, on] : marked) {
        m_markers.at(field)->setVisible(on);
        m_fields.at(field)->setProperty("marked", on);
        m_fields.at(field)->setStyleSheet(on ? kMarkedFieldStyle : "");
    }
    m_installMessage->setText(text(c.installMessage()));
    m_secondInstallMessage->setText(text(c.secondInstallMessage()));
}

bool TasksWindow::endEditing()
{
    // A line edit hands its text over as it changes: there is no edit to end, and none can refuse.
    return true;
}

// A field that is not in the map gives nullopt, while an empty field gives an empty string, so a
// caller can tell the two apart.
std::optional<std::string> TasksWindow::fieldText(WizardField field) const
{
    auto it = m_fields.find(field);
    if (it == m_fields.end() || !it->second)
        return std::nullopt;
    return it->second->text().toStdString();
}

// The whole text is selected so that the next keystroke replaces the entry. A field that is not in
// the map is ignored.
void TasksWindow::focusField(WizardField field)
{
    if (auto it = m_fields.find(field); it != m_fields.end()) {
        it->second->setFocus(Qt::OtherFocusReason);
        it->second->selectAll();
    }
}

// Shows the alert without blocking and answers later through `done`, with kAlertFirstButtonReturn
// plus the position of the button in the alert's list. With the titles "Install" and "Cancel", a
// click on "Cancel" answers kAlertFirstButtonReturn + 1. `done` may be empty, in which case the
// click only closes the box.
void TasksWindow::showAlert(const WizardAlert& alert, std::function<void(int response)> done)
{
    auto* box = new QMessageBox(this);
    box->setObjectName("alert");
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(QMessageBox::Warning);
    // Keeps markup characters in the message from being read as rich text.
    box->setTextFormat(Qt::PlainText);
    box->setText(QString::fromStdString(alert.message));
    box->setInformativeText(QString::fromStdString(alert.informativeText));
    std::vector<std::string> titles = alert.buttons;
    // An alert without titles gets one button, so that the user has something to close it with.
    if (titles.empty())
        titles.push_back(Bundle::main().localizedString("OK"));
    // Keeps the buttons in the order of the titles, so that the position of the clicked one gives
    // the response. The click handler shares the list, as it runs after this function has
    // returned.
    auto buttons = std::make_shared<std::vector<QAbstractButton*>>();
    for (std::size_t i = 0; i < titles.size(); ++i) {
        QPushButton* button = box->addButton(QString::fromStdString(titles[i]), i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole);
        buttons->push_back(button);
        if (i == 0)
            box->setDefaultButton(button);
    }
    // The Escape key presses the second button and so answers like a click on it, however many
    // buttons follow. A single button is taken as the escape button by Qt itself.
    if (titles.size() > 1)
        box->setEscapeButton((*buttons)[1]);
    connect(box, &QMessageBox::buttonClicked, this, [this, done = std::move(done), buttons](QAbstractButton* clicked) {
        for (std::size_t i = 0; i < buttons->size(); ++i) {
            if ((*buttons)[i] == clicked && done) {
                // From the event loop, once the sheet is gone, as a sheet's completion runs; a window closed
                // meanwhile takes the call with it (the completion reaches into its wizard).
                QMetaObject::invokeMethod(this, [done, response = kAlertFirstButtonReturn + static_cast<int>(i)] { done(response); },
                    Qt::QueuedConnection);
                return;
            }
        }
    });
    giveAlertMacShape(*box);
    // m_alert is a QPointer, which turns null when the box deletes itself on closing, so
    // currentAlert() does not hand out a dead box. A later alert replaces the pointer but does not
    // close the earlier box.
    m_alert = box;
    box->open();
}

// An error needs no answer, so it does not go through showAlert(), and currentAlert() does not
// report its box. open() returns at once, so the code that reports the error is not held up until
// the user closes the box.
void TasksWindow::presentError(const ErrorObject& error)
{
    auto* box = new QMessageBox(QMessageBox::Warning, QString(), QString::fromStdString(errorDescription(error)), QMessageBox::Ok, this);
    box->setObjectName("errorAlert");
    box->setAttribute(Qt::WA_DeleteOnClose);
    giveAlertMacShape(*box);
    box->open();
}

} // namespace qsx::tasks
