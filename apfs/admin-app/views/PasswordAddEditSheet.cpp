/*
 * Lays out a dialog for one password and leaves the decisions to its presenter. Text typed in the
 * three fields goes to the presenter as it changes, and the buttons call its add() and cancel().
 * The presenter answers through three handlers: one redraws the warnings, one moves the focus to a
 * field, and one ends the sheet. The end handler passes the result to the caller and then closes
 * the dialog, so cancelling also goes through the presenter.
 */
#include "apfs/admin-app/views/PasswordAddEditSheet.h"

#include "apfs/admin-app/views/BundleResources.h"
#include "apfs/admin-app/core/HelpURL.h"
#include "apfs/admin-app/core/Strings.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace qsx::app {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

// The mark is a square with the style's small icon size as its side.
QLabel* warningMark(const char* name, QWidget* parent)
{
    auto* mark = new QLabel(parent);
    mark->setObjectName(QString::fromLatin1(name));
    const int size = parent->style()->pixelMetric(QStyle::PM_SmallIconSize);
    mark->setPixmap(parent->style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(size, size));
    mark->setFixedSize(size, size);
    // Hidden but keeping its place, so the fields do not move when it shows.
    QSizePolicy policy = mark->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    mark->setSizePolicy(policy);
    mark->hide();
    return mark;
}

} // namespace

// The setup moves into the presenter, so the titles and texts below are read from there. The
// system pointer is not owned and may be null.
PasswordAddEditSheet::PasswordAddEditSheet(PasswordSheetSetup setup, SystemActions* system, QWidget* window,
    std::function<void(PasswordSheetResult)> done)
    : QDialog(window)
    , m_presenter(std::move(setup), system)
    , m_system(system)
{
    setObjectName(QStringLiteral("passwordAddEditSheet"));
    // The dialog deletes itself once closed, so it has to be created with new, and the caller must
    // not use it after it has ended.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowModality(Qt::WindowModal);
    setWindowTitle(qs(m_presenter.defaultButtonTitle()));

    auto* message = new QLabel(qs(m_presenter.messageText()), this);
    message->setObjectName(QStringLiteral("messageText"));
    message->setWordWrap(true);
    QFont bold = message->font();
    bold.setBold(true);
    message->setFont(bold);

    m_descriptionField = new QLineEdit(qs(m_presenter.passwordDescription()), this);
    m_descriptionField->setObjectName(QStringLiteral("descriptionField"));
    m_passwordField = new QLineEdit(this);
    m_passwordField->setObjectName(QStringLiteral("passwordField"));
    m_passwordField->setEchoMode(QLineEdit::Password);
    m_verifyField = new QLineEdit(this);
    m_verifyField->setObjectName(QStringLiteral("verifyField"));
    m_verifyField->setEchoMode(QLineEdit::Password);
    m_invalidNameView = warningMark("invalidNameView", this);
    m_invalidPasswordView = warningMark("invalidPasswordView", this);

    m_errorMessage = new QLabel(this);
    m_errorMessage->setObjectName(QStringLiteral("errorMessage"));
    m_errorMessage->setStyleSheet(QStringLiteral("color: #C4302B;"));

    // The width is already valid before any layout has run, because warningMark() gives the label
    // a fixed size.
    const int markWidth = m_invalidNameView->width();
    auto withMark = [markWidth](QWidget* field, QLabel* mark) {
        auto* row = new QHBoxLayout;
        row->setSpacing(6);
        row->addWidget(field, 1);
        if (mark)
            row->addWidget(mark);
        else
            row->addSpacing(markWidth);
        return row;
    };
    auto* fields = new QFormLayout;
    fields->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
    fields->setHorizontalSpacing(10);
    fields->setVerticalSpacing(8);
    fields->addRow(qs(localized("Description:")), withMark(m_descriptionField, m_invalidNameView));
    fields->addRow(qs(localized("Password:")), withMark(m_passwordField, m_invalidPasswordView));
    // The verification field lines up with the password field above it.
    fields->addRow(qs(localized("Verify:")), withMark(m_verifyField, nullptr));

    auto* help = makeHelpButton(this);
    auto* cancel = new QPushButton(qs(m_presenter.cancelButtonTitle()), this);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    // With auto-default on, this button would become the default when it has the focus, and Return
    // would cancel instead of pressing the default button.
    cancel->setAutoDefault(false);
    auto* ok = new QPushButton(qs(m_presenter.defaultButtonTitle()), this);
    ok->setObjectName(QStringLiteral("defaultButton"));
    ok->setDefault(true);
    ok->setMinimumWidth(80);
    cancel->setMinimumWidth(80);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(help);
    buttons->addStretch(1);
    buttons->addWidget(cancel);
    buttons->addWidget(ok);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 20, 20, 16);
    layout->setSpacing(12);
    layout->addWidget(message);
    layout->addLayout(fields);
    layout->addWidget(m_errorMessage);
    layout->addLayout(buttons);
    setMinimumWidth(420);

    // textEdited reports only the user's edits, while textChanged below also reports text set by
    // code.
    for (QLineEdit* field : { m_descriptionField, m_passwordField, m_verifyField })
        connect(field, &QLineEdit::textEdited, this, [this] { m_presenter.editingBegan(); });
    // The field's first text came from the presenter and was set before this connection, so it is
    // not sent back.
    connect(m_descriptionField, &QLineEdit::textChanged, this,
        [this](const QString& text) { m_presenter.setPasswordDescription(text.toStdString()); });
    connect(m_passwordField, &QLineEdit::textChanged, this,
        [this](const QString& text) { m_presenter.setPassword(text.toStdString()); });
    connect(m_verifyField, &QLineEdit::textChanged, this,
        [this](const QString& text) { m_presenter.setVerify(text.toStdString()); });
    connect(ok, &QPushButton::clicked, this, [this] { m_presenter.add(); });
    connect(cancel, &QPushButton::clicked, this, [this] { m_presenter.cancel(); });
    connect(help, &QPushButton::clicked, this, [this] {
        // Nothing opens when there is no URL or no system object.
        if (auto url = qsxWebHelpRedirectorURL(); url && m_system)
            m_system->openURL(*url);
    });

    // The handlers are installed after the widgets exist, because they use them.
    m_presenter.setOnChange([this] { refresh(); });
    m_presenter.setOnFocusRequest([this](PasswordAddEditPresenter::Warning field) {
        // A warning other than Name leads to the password field, never to the verification field.
        // Selecting the whole text lets the next key replace it.
        QLineEdit* target = field == PasswordAddEditPresenter::Warning::Name ? m_descriptionField : m_passwordField;
        target->setFocus(Qt::OtherFocusReason);
        target->selectAll();
    });
    m_presenter.setOnEnd([this, done = std::move(done)](PasswordSheetResult result) {
        // The code is copied first because the result is moved into the callback before the dialog
        // closes.
        const int code = result.code;
        // An empty callback is allowed. The callback runs while the sheet is still open.
        if (done)
            done(std::move(result));
        // The class name is needed because the captured `done` hides the member function. Code 1
        // becomes Accepted and other codes become Rejected. QDialog::done() does not go through
        // reject(), so this does not lead back to cancel().
        QDialog::done(code == 1 ? QDialog::Accepted : QDialog::Rejected);
    });
    m_descriptionField->setFocus(Qt::OtherFocusReason);
}

// The base reject() is not called, since it would close the dialog without giving the caller a
// result. The dialog closes when the presenter runs the end handler.
void PasswordAddEditSheet::reject()
{
    // Escape and the window's close box are the cancel button.
    m_presenter.cancel();
}

// The presenter holds a single warning value, so at most one mark shows at a time. An empty
// message blanks the label, which keeps its place in the layout.
void PasswordAddEditSheet::refresh()
{
    m_invalidNameView->setVisible(m_presenter.warning() == PasswordAddEditPresenter::Warning::Name);
    m_invalidPasswordView->setVisible(m_presenter.warning() == PasswordAddEditPresenter::Warning::Password);
    m_errorMessage->setText(qs(m_presenter.errorMessage()));
}

} // namespace qsx::app
