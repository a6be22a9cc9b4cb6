/*
 * Shows the outcome of an update check as a small dialog with the current version, the message as
 * HTML and an OK button. Clicked links go to the caller's callback.
 */
#include "hfsplus/legacy-admin-app/views/UpdateResultWindow.h"

#include "hfsplus/legacy-admin-app/core/Strings.h"

#include "platform/core/Bundle.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTextBrowser>
#include <QVBoxLayout>

namespace qsx::control {

UpdateResultWindow::UpdateResultWindow(UpdateMessage message, std::function<void(const std::string&)> openURL)
{
    setObjectName(QStringLiteral("updateResultWindow"));
    setWindowTitle(QString::fromStdString(localized("Check for Updates")));
    auto* layout = new QVBoxLayout(this);
    auto* version = new QLabel(QString::fromStdString(
        localized("Current Version: ") + Bundle::main().stringForInfoDictionaryKey("CFBundleVersion")));
    version->setObjectName(QStringLiteral("version"));
    layout->addWidget(version);
    auto* text = new QTextBrowser;
    text->setObjectName(QStringLiteral("messageText"));
    // Without this QTextBrowser would follow a clicked link itself and replace the message;
    // anchorClicked is emitted either way.
    text->setOpenLinks(false);
    text->setFrameShape(QFrame::NoFrame);
    text->setHtml(QString::fromStdString(updateMessageHtml(message)));
    // The margin counts towards the document's height, so it is set before the measuring below.
    text->document()->setDocumentMargin(0);
    text->setStyleSheet(QStringLiteral("background: transparent"));
    connect(text, &QTextBrowser::anchorClicked, this,
        [openURL = std::move(openURL)](const QUrl& url) { openURL(url.toString().toStdString()); });
    // The width must be fixed first, as the height depends on where lines wrap. A height of 51.6
    // is cut to 51, and the 4 added pixels make 55, which covers the lost fraction.
    text->document()->setTextWidth(380);
    text->setFixedSize(380, static_cast<int>(text->document()->size().height()) + 4);
    layout->addWidget(text);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    auto* ok = new QPushButton(QString::fromStdString(localized("OK")));
    ok->setObjectName(QStringLiteral("okButton"));
    ok->setDefault(true);
    buttons->addWidget(ok);
    layout->addLayout(buttons);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
}

} // namespace qsx::control
