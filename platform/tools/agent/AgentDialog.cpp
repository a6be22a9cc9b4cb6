/*
 * Shows the presenter's current request and turns the buttons into submit() or cancel(). The
 * dialog keeps no request itself: a button calls the presenter, whose requestChanged signal runs
 * refresh(), and that refills the window or hides it.
 */
#include "platform/tools/agent/AgentDialog.h"

#include "platform/tools/agent/AgentPresenter.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace qsx::authorization {

AgentDialog::AgentDialog(AgentPresenter& presenter, QWidget* parent)
    : QDialog(parent)
    , m_presenter(presenter)
    , m_prompt(new QLabel(this))
    , m_right(new QLabel(this))
    , m_message(new QLabel(this))
    , m_user(new QLineEdit(this))
    , m_password(new QLineEdit(this))
    , m_buttons(new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this))
{
    setWindowTitle(tr("Authorization"));
    setWindowFlag(Qt::WindowStaysOnTopHint);
    m_prompt->setWordWrap(true);
    m_right->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_message->setWordWrap(true);
    m_password->setEchoMode(QLineEdit::Password);

    auto* fields = new QFormLayout;
    fields->addRow(tr("User Name:"), m_user);
    fields->addRow(tr("Password:"), m_password);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_prompt);
    layout->addWidget(m_right);
    layout->addLayout(fields);
    layout->addWidget(m_message);
    layout->addWidget(m_buttons);

    connect(m_buttons, &QDialogButtonBox::accepted, this, &AgentDialog::accept);
    connect(m_buttons, &QDialogButtonBox::rejected, this, &AgentDialog::reject);
    connect(&m_presenter, &AgentPresenter::requestChanged, this, &AgentDialog::refresh);
    // A request may have arrived before the signal was connected, so the first state is read
    // directly.
    refresh();
}

QPushButton* AgentDialog::okButton() const
{
    return m_buttons->button(QDialogButtonBox::Ok);
}

QPushButton* AgentDialog::cancelButton() const
{
    return m_buttons->button(QDialogButtonBox::Cancel);
}

// Not QDialog's: the window stays up while requests wait, and refresh() hides it.
void AgentDialog::accept()
{
    // On success submit() has already emitted requestChanged, so refresh() has run by now. A
    // refusal emits nothing, so its message is fetched here and the typed text stays.
    if (!m_presenter.submit(m_user->text(), m_password->text()))
        m_message->setText(m_presenter.message());
}

void AgentDialog::reject()
{
    // cancel() returns false only when no request is left; no signal follows then, so the window
    // is hidden here.
    if (!m_presenter.cancel())
        hide();
}

void AgentDialog::refresh()
{
    // Cleared before the early return, so a password neither stays in the hidden window nor
    // carries over to the next request.
    m_password->clear();
    if (!m_presenter.hasRequest()) {
        hide();
        return;
    }
    m_prompt->setText(m_presenter.promptText().isEmpty() ? tr("An application wants to make changes.") : m_presenter.promptText());
    m_right->setText(tr("Right: %1").arg(m_presenter.rightName()));
    m_message->setText(m_presenter.message());
    // This replaces an edited name too, even on a retry. Focus then goes to the name field if it
    // is empty, otherwise to the password.
    m_user->setText(m_presenter.sessionUser());
    show();
    raise();
    activateWindow();
    (m_user->text().isEmpty() ? m_user : m_password)->setFocus();
}

} // namespace qsx::authorization
