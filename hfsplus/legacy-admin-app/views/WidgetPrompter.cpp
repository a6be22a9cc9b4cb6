#include "hfsplus/legacy-admin-app/views/WidgetPrompter.h"

#include "widgets/MacAlert.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>

namespace qsx::control {

void WidgetPrompter::showAlert(const Alert& alert, Modality modality, std::function<void(int)> done)
{
    m_pending.push_back({ alert, modality, std::move(done) });
    if (!m_showing)
        showNext();
}

void WidgetPrompter::showNext()
{
    if (m_pending.empty()) {
        m_showing = false;
        return;
    }
    m_showing = true;
    Pending next = std::move(m_pending.front());
    m_pending.pop_front();

    const bool sheet = next.modality == Modality::Sheet && m_window;
    auto* box = new QMessageBox(sheet ? m_window.data() : nullptr);
    box->setObjectName(QStringLiteral("alert"));
    box->setWindowModality(sheet ? Qt::WindowModal : Qt::ApplicationModal);
    box->setIcon(next.alert.style == AlertStyle::Critical ? QMessageBox::Critical
            : next.alert.style == AlertStyle::Warning     ? QMessageBox::Warning
                                                          : QMessageBox::Information);
    box->setText(QString::fromStdString(next.alert.message));
    if (!next.alert.informativeText.empty())
        box->setInformativeText(QString::fromStdString(next.alert.informativeText));
    std::vector<std::string> titles = next.alert.buttons;
    if (titles.empty())
        titles.push_back("OK");
    std::vector<QPushButton*> buttons;
    for (const std::string& title : titles)
        buttons.push_back(box->addButton(QString::fromStdString(title), QMessageBox::AcceptRole));
    box->setDefaultButton(buttons.front());
    for (std::size_t i = 0; i < titles.size(); ++i)
        if (titles[i] == "Cancel" || titles.size() == 1)
            box->setEscapeButton(buttons[i]);
    giveAlertMacShape(*box);

    auto done = std::move(next.done);
    QObject::connect(box, &QMessageBox::buttonClicked, box, [this, box, buttons, done](QAbstractButton* clicked) {
        int index = 0;
        for (std::size_t i = 0; i < buttons.size(); ++i)
            if (buttons[i] == clicked)
                index = static_cast<int>(i);
        // The completion may turn the event loop (a root task waits for its reply there): the box is
        // only hidden until it has returned, since deleting it inside its own signal would pull the
        // signal's emitter away under it (and with it the next alert).
        box->hide();
        if (done)
            done(index);
        box->deleteLater();
        showNext();
    });
    box->open();
}

} // namespace qsx::control
