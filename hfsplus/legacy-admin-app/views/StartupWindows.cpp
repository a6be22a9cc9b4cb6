/*
 * Builds the small windows shown before the settings window and turns their clicks and closings
 * into calls on callbacks or on the login presenter. The first-run and login windows report a
 * dismissal from closeEvent, so the title bar's close button and a call to close() take the same
 * path. A flag set beforehand, m_leaving or m_closingAfterLogin, tells closeEvent that the closing
 * is a step forward and needs no report. The driver search window only displays a busy bar and
 * handles no events of its own.
 */
#include "hfsplus/legacy-admin-app/views/StartupWindows.h"

#include "hfsplus/legacy-admin-app/core/Strings.h"

#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace qsx::control {

namespace {

// fromStdString reads its input as UTF-8, so localized() has to deliver UTF-8.
QString localizedText(const char* key) { return QString::fromStdString(localized(key)); }

} // namespace

DriverSearchWindow::DriverSearchWindow()
{
    setObjectName(QStringLiteral("driverSearchWindow"));
    setWindowTitle(QStringLiteral("QSXControl"));
    auto* layout = new QVBoxLayout(this);
    auto* label = new QLabel(localizedText("Searching for the Quiescor driver..."));
    label->setObjectName(QStringLiteral("searchLabel"));
    layout->addWidget(label);
    auto* bar = new QProgressBar;
    // An equal minimum and maximum switch QProgressBar to its busy animation, which shows no
    // percentage.
    bar->setRange(0, 0);
    layout->addWidget(bar);
    setFixedWidth(360);
}

// Both callbacks are called without a test, so neither may be empty: calling an empty
// std::function throws std::bad_function_call.
FirstRunWindow::FirstRunWindow(std::function<void()> createUser, std::function<void()> quit) : m_quit(std::move(quit))
{
    setObjectName(QStringLiteral("firstRunWindow"));
    setWindowTitle(localizedText("Welcome to Quiescor"));
    auto* layout = new QVBoxLayout(this);
    auto* title = new QLabel(QStringLiteral("<b>%1</b>").arg(localizedText("Welcome to Quiescor")));
    layout->addWidget(title);
    auto* text = new QLabel(localizedText("FIRSTRUNINFO"));
    text->setWordWrap(true);
    text->setObjectName(QStringLiteral("firstRunText"));
    layout->addWidget(text);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* quitButton = new QPushButton(localizedText("Quit"));
    quitButton->setObjectName(QStringLiteral("quitButton"));
    auto* create = new QPushButton(localizedText("Create User"));
    create->setObjectName(QStringLiteral("createUserButton"));
    create->setDefault(true);
    buttons->addWidget(quitButton);
    buttons->addWidget(create);
    layout->addLayout(buttons);
    // This neither closes the window nor sets m_leaving. If the callback itself closes the window,
    // closeEvent calls m_quit again, so it must bear a second call.
    connect(quitButton, &QPushButton::clicked, this, [this] { m_quit(); });
    connect(create, &QPushButton::clicked, this, [this, createUser = std::move(createUser)] {
        // Must come before createUser() and close(): closeEvent reads the flag, and a closing
        // while it is still false would quit the program instead of going on to the new user.
        m_leaving = true;
        createUser();
        close();
    });
    setFixedWidth(440);
}

void FirstRunWindow::closeEvent(QCloseEvent* event)
{
    // Closed without creating the first user: there is nothing else to do.
    if (!m_leaving)
        m_quit();
    event->accept();
}

// The presenter is kept by reference and must outlive the window.
LoginWindow::LoginWindow(LoginPresenter& presenter, std::function<void()> help) : m_presenter(presenter)
{
    setObjectName(QStringLiteral("loginWindow"));
    setWindowTitle(localizedText("Quiescor Login"));
    auto* layout = new QVBoxLayout(this);
    auto* intro = new QLabel(localizedText("Enter your Quiescor user name and password."));
    intro->setWordWrap(true);
    layout->addWidget(intro);
    auto* form = new QGridLayout;
    form->addWidget(new QLabel(localizedText("Name:")), 0, 0, Qt::AlignRight);
    m_user = new QLineEdit;
    m_user->setObjectName(QStringLiteral("usernameField"));
    form->addWidget(m_user, 0, 1);
    form->addWidget(new QLabel(localizedText("Password:")), 1, 0, Qt::AlignRight);
    m_password = new QLineEdit;
    m_password->setObjectName(QStringLiteral("passwordField"));
    m_password->setEchoMode(QLineEdit::Password);
    form->addWidget(m_password, 1, 1);
    layout->addLayout(form);
    auto* bottom = new QHBoxLayout;
    auto* helpButton = new QPushButton(QStringLiteral("?"));
    helpButton->setObjectName(QStringLiteral("helpButton"));
    helpButton->setFixedWidth(28);
    bottom->addWidget(helpButton);
    auto* version = new QLabel(QString::fromStdString(LoginPresenter::versionText()));
    version->setObjectName(QStringLiteral("versionLabel"));
    bottom->addWidget(version);
    bottom->addStretch();
    auto* cancel = new QPushButton(localizedText("Cancel"));
    cancel->setObjectName(QStringLiteral("cancelButton"));
    auto* okButton = new QPushButton(localizedText("OK"));
    okButton->setObjectName(QStringLiteral("okButton"));
    okButton->setDefault(true);
    okButton->setAutoDefault(true);
    bottom->addWidget(cancel);
    bottom->addWidget(okButton);
    layout->addLayout(bottom);
    connect(okButton, &QPushButton::clicked, this, [this] { ok(); });
    // A default button answers Enter only inside a QDialog, and this is a plain QWidget, so Enter
    // in the password field needs its own connection.
    connect(m_password, &QLineEdit::returnPressed, this, [this] { ok(); });
    connect(cancel, &QPushButton::clicked, this, [this] { close(); });
    connect(helpButton, &QPushButton::clicked, this, [help = std::move(help)] { help(); });
    // Runs once the widgets exist but before the window is shown.
    m_presenter.windowDidLoad();
    setFixedWidth(400);
}

// Hands both texts to the presenter, which decides. The fields are emptied only when it returns
// true; after a refusal the typed text stays for another try.
void LoginWindow::ok()
{
    const std::string user = m_user->text().toStdString();
    std::string password = m_password->text().toStdString();
    if (m_presenter.ok(user, std::move(password))) {
        m_user->clear();
        m_password->clear();
    }
}

void LoginWindow::closeAfterLogin()
{
    // Must precede close(), which runs closeEvent at once. Nothing here resets it, so later
    // closings of this object also bypass the presenter.
    m_closingAfterLogin = true;
    close();
}

// Cancel and the title bar both arrive here. The presenter is told, but the event is accepted in
// every case, so it cannot keep the window open from here.
void LoginWindow::closeEvent(QCloseEvent* event)
{
    if (!m_closingAfterLogin)
        m_presenter.windowShouldClose();
    event->accept();
}

// Puts the cursor in the name field on each showing, not just the first.
void LoginWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    m_user->setFocus();
}

} // namespace qsx::control
